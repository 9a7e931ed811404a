import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale, translator } from '@/i18n'
import { emptyPageRoutes } from '../../tests/empty-pages'
import { useAuthStore } from '@/stores/auth'
import { useStatusStore } from '@/stores/status'
import { useUpdateStore } from '@/stores/update'
import { installBridge, operationFixture, statusFixture } from '../../tests/unit-bridge'
import AppShell from './AppShell.vue'

const profile = (namespace: string, active: boolean) => ({
  namespace, active, subscriber_type: active ? 'user' : 'organization', subscriber_name: namespace, user_email: '', quota_bytes: 0,
})
const mounted: Array<{ unmount(): void }> = []

async function mountShell(path: string, profiles: unknown[] = [profile('Eva', true)]) {
  installBridge({ get_profiles: () => profiles })
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPageRoutes() })
  await router.push(path)
  const wrapper = mount(AppShell, { global: { plugins: [pinia, router, translator] }, attachTo: document.body })
  mounted.push(wrapper)
  await flushPromises()
  return { wrapper, router }
}

beforeEach(() => {
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
})

describe('application shell', () => {
  it.each([
    ['anna maria nováková', null, 'AM'],
    ['   ', null, ''],
    ['eva', 'Ōsaka 𝒜cme', 'Ō𝒜'],
  ])('name %j and organization %j give initials %j', async (name, org, initials) => {
    const { wrapper } = await mountShell('/')
    const auth = useAuthStore()
    auth.user = { id: 'u', email: 'e@x.cz', name }
    auth.organization = org ? { id: 'o', name: org, quota_bytes: 0 } : null
    await flushPromises()
    expect(wrapper.get('.avatar').text()).toBe(initials)
  })

  it('titles the toolbar only on the four areas and marks the current link', async () => {
    const { wrapper, router } = await mountShell('/backup-sets')
    expect(wrapper.get('.toolbar h1').text()).toBe('Backup Plans')
    expect(wrapper.get('[aria-current="page"]').text()).toBe('Backup Plans')
    await router.push('/elsewhere')
    await flushPromises()
    expect(wrapper.find('.toolbar h1').exists()).toBe(false)
  })

  it('shows the running operation with its rounded progress', async () => {
    const { wrapper } = await mountShell('/')
    useStatusStore().status = statusFixture({ current_operation: { ...operationFixture, backup_set_name: null, progress: 99.6 } }) as never
    await flushPromises()
    const card = wrapper.get('.opcard')
    expect(card.text()).toContain('Backup in progress')
    expect(card.text()).toContain('100 %')
    expect(card.text()).toContain('Working in the background')
  })

  it('lists profiles only when there are several, with the active one disabled', async () => {
    const single = await mountShell('/')
    await single.wrapper.get('.acct').trigger('click')
    expect(single.wrapper.findAll('.acct-popover button').map((b) => b.text())).toEqual(['Add another subscription'])
    const several = await mountShell('/', [profile('Eva', true), profile('Acme', false)])
    await several.wrapper.get('.acct').trigger('click')
    await flushPromises()
    const buttons = several.wrapper.findAll('.acct-popover button')
    expect(buttons.map((b) => [b.text(), b.attributes('disabled') !== undefined, b.attributes('aria-current')])).toEqual([
      ['EvaPersonal', true, 'true'],
      ['AcmeOrganization', false, undefined],
      ['Add another subscription', false, undefined],
    ])
    expect(document.activeElement?.textContent).toContain('Acme')
  })

  it('closes the popover on Escape, returns the focus and keeps the key from the window', async () => {
    const { wrapper } = await mountShell('/')
    const seen = vi.fn()
    window.addEventListener('keydown', seen)
    await wrapper.get('.acct').trigger('click')
    await flushPromises()
    ;(document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    window.removeEventListener('keydown', seen)
    expect(wrapper.find('.acct-popover').exists()).toBe(false)
    expect(document.activeElement).toBe(wrapper.get('.acct').element)
    expect(seen).not.toHaveBeenCalled()
  })

  it('suppresses F1 always and disables help while an update is available', async () => {
    const { wrapper } = await mountShell('/')
    const f1 = new KeyboardEvent('keydown', { key: 'F1', cancelable: true })
    window.dispatchEvent(f1)
    expect(f1.defaultPrevented).toBe(true)
    useUpdateStore().applyStatus({ available: true, current_version: '1', latest_version: '2', first_seen_at: null, auto_install_at: null, installing: false, error: null, manual_url: null })
    await flushPromises()
    expect(wrapper.get('[data-focus-id="help-open"]').attributes('disabled')).toBeDefined()
  })
})

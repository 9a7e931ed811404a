import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale, translator } from '@/i18n'
import { authGuard } from '@/router'
import { emptyPageRoutes } from '../tests/empty-pages'
import { installBridge, operationFixture, statusFixture } from '../tests/unit-bridge'
import App from './App.vue'

const guide = {
  schema_version: 1, wizard: 'done', tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false,
}
const noUpdate = {
  available: false, current_version: '1.0.2', latest_version: null, first_seen_at: null, auto_install_at: null,
  installing: false, error: null, manual_url: null,
}

let status: Record<string, unknown> = statusFixture()
const mounted: Array<{ unmount(): void }> = []

function setup(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const bridge = installBridge({
    get_status: () => status,
    sync_status: () => status,
    get_guide: () => guide,
    get_profiles: () => [],
    get_recent_activity: () => [],
    get_backup_sets: () => [],
    get_update_status: () => noUpdate,
    set_preferred_language: () => null,
    set_shell_locale: () => null,
    ...overrides,
  })
  const pinia = createPinia()
  setActivePinia(pinia)
  const emptyPages = emptyPageRoutes()
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPages })
  router.beforeEach(authGuard)
  return { bridge, pinia, router }
}

async function mountApp(path: string, parts: ReturnType<typeof setup>) {
  await parts.router.push(path)
  const wrapper = mount(App, { global: { plugins: [parts.pinia, parts.router, translator] }, attachTo: document.body })
  mounted.push(wrapper)
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse('2026-03-10T12:00:00Z') })
  setLocale('en')
  status = statusFixture()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('root component', () => {
  it('refreshes 250 ms after start, then 5000 ms or, while an operation runs, 2000 ms after each end', async () => {
    const parts = setup()
    const wrapper = await mountApp('/', parts)
    const reads = () => parts.bridge.count('get_status')
    const before = reads()
    await vi.advanceTimersByTimeAsync(249)
    expect(reads()).toBe(before)
    await vi.advanceTimersByTimeAsync(1)
    expect(reads()).toBe(before + 1)
    expect(parts.bridge.count('get_recent_activity')).toBe(1)
    expect(parts.bridge.calls.find((c) => c.name === 'get_recent_activity')?.args).toEqual({ limit: 10 })
    status = statusFixture({ current_operation: operationFixture })
    await vi.advanceTimersByTimeAsync(4999)
    expect(reads()).toBe(before + 1)
    await vi.advanceTimersByTimeAsync(1)
    expect(reads()).toBe(before + 2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(reads()).toBe(before + 3)
    status = statusFixture()
    await vi.advanceTimersByTimeAsync(2000)
    expect(reads()).toBe(before + 4)
    await vi.advanceTimersByTimeAsync(4999)
    expect(reads()).toBe(before + 4)
    mounted.splice(mounted.indexOf(wrapper), 1)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(20000)
    expect(reads()).toBe(before + 4)
  })

  it('arms the next refresh only when the current one has ended', async () => {
    let release: () => void = () => {}
    const parts = setup({ get_recent_activity: () => new Promise((resolve) => (release = () => resolve([]))) })
    await mountApp('/', parts)
    const before = parts.bridge.count('get_status')
    await vi.advanceTimersByTimeAsync(250 + 30000)
    expect(parts.bridge.count('get_status')).toBe(before + 1)
    release()
    await vi.advanceTimersByTimeAsync(5000)
    expect(parts.bridge.count('get_status')).toBe(before + 2)
  })

  it('syncs the account on focus at most every 15 s, never on sign-in or while signed out', async () => {
    const parts = setup()
    await mountApp('/', parts)
    const syncs = () => parts.bridge.count('sync_status')
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(syncs()).toBe(1)
    await vi.advanceTimersByTimeAsync(10000)
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(syncs()).toBe(1)
    await vi.advanceTimersByTimeAsync(5000)
    document.dispatchEvent(new Event('visibilitychange'))
    await flushPromises()
    expect(syncs()).toBe(2)
    await parts.router.push('/login?add=1')
    await vi.advanceTimersByTimeAsync(16000)
    window.dispatchEvent(new Event('focus'))
    await flushPromises()
    expect(syncs()).toBe(2)
  })

  it('sends a signed-out user to sign-in at the next refresh', async () => {
    const parts = setup()
    await mountApp('/settings', parts)
    await vi.advanceTimersByTimeAsync(250)
    expect(parts.router.currentRoute.value.path).toBe('/settings')
    status = statusFixture({ authenticated: false, connected: false, user: null })
    await vi.advanceTimersByTimeAsync(5000)
    expect(parts.router.currentRoute.value.path).toBe('/login')
  })

  it('hands the language over at start and after a switch, and shows a failure until dismissed', async () => {
    let failLanguage = true
    const parts = setup({
      set_preferred_language: () => (failLanguage ? Promise.reject('{"code":"connection_failed"}') : null),
    })
    const wrapper = await mountApp('/', parts)
    expect(parts.bridge.calls.filter((c) => c.name === 'set_shell_locale').map((c) => c.args)).toEqual([{ locale: 'en' }])
    const bar = () => wrapper.find('[role="alert"].error-bar')
    expect(bar().text()).toContain('Could not pass the selected language to the background service: Cannot connect')
    failLanguage = false
    setLocale('cs')
    await flushPromises()
    expect(bar().exists()).toBe(false)
    expect(parts.bridge.calls.filter((c) => c.name === 'set_preferred_language').at(-1)?.args).toEqual({ preferredLanguage: 'cs' })
    failLanguage = true
    setLocale('sk')
    await flushPromises()
    await bar().find('button').trigger('click')
    expect(bar().exists()).toBe(false)
  })

  it('shows the state-error view instead of any page and routes again once the error is gone', async () => {
    status = statusFixture({ state_error: 'Cannot open state.db', authenticated: false })
    const parts = setup()
    const wrapper = await mountApp('/settings', parts)
    await vi.advanceTimersByTimeAsync(250)
    expect(wrapper.text()).toContain('Ormavel cannot read its saved data')
    expect(wrapper.text()).toContain('Cannot open state.db')
    status = statusFixture({ authenticated: false, connected: false, user: null })
    await wrapper.find('.state-error-retry').trigger('click')
    await flushPromises()
    expect(wrapper.text()).not.toContain('Ormavel cannot read its saved data')
    expect(parts.router.currentRoute.value.path).toBe('/login')
  })
})

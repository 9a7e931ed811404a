import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t, translator } from '@/i18n'
import { useUpdateStore } from '@/stores/update'
import { installBridge } from '../../tests/unit-bridge'
import UpdateOverlay from './UpdateOverlay.vue'

const status = (extra: Record<string, unknown> = {}) => ({
  available: true, current_version: '1.0.2', latest_version: '1.1.0', first_seen_at: null,
  auto_install_at: new Date(Date.now() + 100 * 60000).toISOString(), installing: false, error: null, manual_url: null, ...extra,
})

function render(extra: Record<string, unknown> = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  useUpdateStore().applyStatus(status(extra))
  return mount(UpdateOverlay, { global: { plugins: [pinia, translator] } })
}

beforeEach(() => {
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('forced-update dialog', () => {
  it('shows the versions and the hours left', () => {
    const dialog = render()
    expect(dialog.get('[role="dialog"]').attributes('aria-labelledby')).toBe('update-title')
    expect(dialog.text()).toContain('1.0.2')
    expect(dialog.text()).toContain('If you take no action, the update will install automatically in 2 h.')
    expect(dialog.get('.dlg-foot button').text()).toBe('Update now')
  })

  it('while installing hides the hours and disables the button with a spinner', () => {
    const dialog = render({ installing: true })
    expect(dialog.text()).not.toContain('install automatically')
    const button = dialog.get('.dlg-foot button')
    expect(button.attributes('disabled')).toBeDefined()
    expect(button.find('.spin').exists()).toBe(true)
    expect(button.text()).toBe('Installing update…')
  })

  it('shows a refused manual link and clears it at the next attempt', async () => {
    let refuse = true
    installBridge({ 'plugin:shell|open': () => (refuse ? Promise.reject('Not allowed') : null) })
    const dialog = render({ manual_url: 'https://ormavel.example/download' })
    await dialog.get('.update-manual').trigger('click')
    await flushPromises()
    expect(dialog.text()).toContain(`Could not open the link: ${t('errors.requestFailed')}`)
    refuse = false
    await dialog.get('.update-manual').trigger('click')
    await flushPromises()
    expect(dialog.text()).not.toContain('Could not open the link')
  })

  it('is absent while no update is available', () => {
    expect(render({ available: false }).find('[role="dialog"]').exists()).toBe(false)
  })
})

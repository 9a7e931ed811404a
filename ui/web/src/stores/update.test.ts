import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { deferred, installBridge } from '../../tests/unit-bridge'
import { useUpdateStore } from './update'

const updateFixture = (extra: Record<string, unknown> = {}) => ({
  available: true, current_version: '1.0.2', latest_version: '1.1.0', first_seen_at: null, auto_install_at: null,
  installing: false, error: null, manual_url: null, ...extra,
})

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('update store', () => {
  it.each([
    [30 * 60000, 1], [90 * 60000, 2], [-60000, 0], [24 * 3600000, 24],
  ])('an automatic installation %d ms ahead reads %d h', (ahead, hours) => {
    vi.useFakeTimers({ now: Date.parse('2026-03-10T12:00:00Z') })
    const store = useUpdateStore()
    store.applyStatus(updateFixture({ auto_install_at: new Date(Date.now() + ahead).toISOString() }))
    expect(store.hoursUntilAutoInstall).toBe(hours)
  })

  it('reads no hours without a time and 0 for an unreadable one', () => {
    const store = useUpdateStore()
    store.applyStatus(updateFixture())
    expect(store.hoursUntilAutoInstall).toBeNull()
    store.applyStatus(updateFixture({ auto_install_at: 'soon' }))
    expect(store.hoursUntilAutoInstall).toBe(0)
  })

  it('sends one check for two quick calls and records the result', async () => {
    const answer = deferred<unknown>()
    const bridge = installBridge({ check_for_update_now: () => answer.promise })
    const store = useUpdateStore()
    const first = store.checkNow()
    await store.checkNow()
    answer.resolve(updateFixture({ available: false }))
    await first
    expect(bridge.count('check_for_update_now')).toBe(1)
    expect(store.lastCheckResult).toBe('up-to-date')
  })

  it('sends nothing to install while no update is available', async () => {
    const bridge = installBridge({ install_update: () => null })
    const store = useUpdateStore()
    await store.installNow()
    store.applyStatus(updateFixture({ available: false }))
    await store.installNow()
    expect(bridge.calls).toEqual([])
  })

  it('a changed release records the failure and checks again', async () => {
    const bridge = installBridge({
      install_update: () =>
        Promise.reject('{"code":"update_release_changed","message":"Release changed since update approval; check for updates again"}'),
      check_for_update_now: () => updateFixture({ latest_version: '1.2.0' }),
    })
    const store = useUpdateStore()
    store.applyStatus(updateFixture({ installing: true }))
    await store.installNow()
    expect(store.installError).toBe(t('errors.updateReleaseChanged'))
    expect(bridge.names()).toEqual(['install_update', 'check_for_update_now'])
    expect(store.status?.latest_version).toBe('1.2.0')
    expect(store.status?.installing).toBe(false)
  })

  it('a failed read keeps the last status and records its text', async () => {
    installBridge({ get_update_status: () => Promise.reject('{"code":"connection_failed"}') })
    const store = useUpdateStore()
    store.applyStatus(updateFixture())
    await store.refresh()
    expect(store.status?.available).toBe(true)
    expect(store.refreshError).toBe(`Could not read the update status: ${t('errors.connectionFailed')}`)
  })
})

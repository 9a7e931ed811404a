import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { deferred, installBridge } from '../../tests/unit-bridge'
import { useAuthStore } from './auth'
import { useGuideStore } from './guide'

const record = (wizard: string) => ({
  schema_version: 1, wizard, tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false,
})

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  window.localStorage.clear()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('guide store', () => {
  it('shares one load in flight, and a reset during it drops its answer', async () => {
    const answer = deferred<unknown>()
    const bridge = installBridge({ get_guide: () => answer.promise })
    const store = useGuideStore()
    const first = store.load()
    const second = store.load()
    expect(bridge.count('get_guide')).toBe(1)
    store.reset()
    answer.resolve(record('done'))
    await Promise.all([first, second])
    expect(store.record).toBeNull()
    expect(store.wizard).toBeNull()
  })

  it('a reset during a failing load leaves no failure behind', async () => {
    const answer = deferred<unknown>()
    installBridge({ get_guide: () => answer.promise })
    const store = useGuideStore()
    const loading = store.load()
    store.reset()
    answer.reject('{"code":"connection_failed"}')
    await loading
    expect([store.failed, store.error]).toEqual([false, null])
  })

  it('remembers a failed load until retry', async () => {
    let fail = true
    const bridge = installBridge({ get_guide: () => (fail ? Promise.reject('{"code":"connection_failed"}') : record('pending')) })
    const store = useGuideStore()
    await store.load()
    expect(store.failed).toBe(true)
    expect(store.error).toBe(`${t('errors.guideUnavailable')}: ${t('errors.connectionFailed')}`)
    await store.load()
    await store.refresh()
    expect(bridge.count('get_guide')).toBe(1)
    fail = false
    await store.retry()
    expect(store.wizard).toBe('pending')
  })

  it.each([
    ['pending', '1', 'done', ['get_guide', 'set_guide_wizard'], null],
    ['done', '1', 'done', ['get_guide'], '1'],
    ['pending', 'true', 'pending', ['get_guide'], 'true'],
  ])('wizard %s with legacy mark %j ends %s', async (wizard, mark, ends, commands, left) => {
    const bridge = installBridge({ get_guide: () => record(wizard), set_guide_wizard: () => record('done') })
    useAuthStore().user = { id: 'u1', email: 'eva@example.com', name: 'Eva' }
    window.localStorage.setItem('ormavel.onboarding.completed.eva@example.com', mark)
    const store = useGuideStore()
    await store.load()
    expect(store.wizard).toBe(ends)
    expect(bridge.names()).toEqual(commands)
    expect(window.localStorage.getItem('ormavel.onboarding.completed.eva@example.com')).toBe(left)
  })

  it('names the legacy mark by e-mail, then id, then anon', () => {
    const store = useGuideStore()
    const auth = useAuthStore()
    auth.user = { id: '', email: '', name: 'x' }
    expect(store.legacyOnboardingKey()).toBe('ormavel.onboarding.completed.anon')
    auth.user = { id: 'u7', email: '', name: 'x' }
    expect(store.legacyOnboardingKey()).toBe('ormavel.onboarding.completed.u7')
  })

  it('a failed change rejects and keeps the record', async () => {
    installBridge({ get_guide: () => record('pending'), set_guide_wizard: () => Promise.reject('{"status":500}') })
    const store = useGuideStore()
    await store.load()
    await expect(store.markWizard('skipped')).rejects.toMatchObject({ status: 500 })
    expect(store.wizard).toBe('pending')
    expect(store.error).toBeNull()
  })
})

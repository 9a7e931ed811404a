import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { deferred, installBridge } from '../../tests/unit-bridge'
import { useProfilesStore } from './profiles'

const profile = (namespace: string, extra: Record<string, unknown> = {}) => ({
  namespace, active: false, subscriber_type: 'user', subscriber_name: '', user_email: '', quota_bytes: 0, ...extra,
})

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('profiles store', () => {
  it('labels a profile by name, then e-mail, then namespace', () => {
    const store = useProfilesStore()
    expect(store.label(profile('ns', { subscriber_name: 'Acme', user_email: 'a@b.c' }))).toBe('Acme')
    expect(store.label(profile('ns', { user_email: 'a@b.c' }))).toBe('a@b.c')
    expect(store.label(profile('ns'))).toBe('ns')
  })

  it('answers false without a command while a switch is in flight', async () => {
    const answer = deferred<unknown>()
    const bridge = installBridge({ activate_profile: () => answer.promise, get_profiles: () => [profile('a'), profile('b')] })
    const store = useProfilesStore()
    const first = store.activate('b')
    expect(await store.activate('a')).toBe(false)
    answer.resolve(null)
    expect(await first).toBe(true)
    expect(bridge.names()).toEqual(['activate_profile', 'get_profiles'])
    expect(store.hasMultiple).toBe(true)
    expect(store.switching).toBe(false)
  })

  it('a switch that succeeds while the reload fails still answers true', async () => {
    installBridge({ activate_profile: () => null, get_profiles: () => Promise.reject('{"code":"connection_failed"}') })
    const store = useProfilesStore()
    expect(await store.activate('b')).toBe(true)
    expect(store.profiles).toEqual([])
    expect(store.error).toBe(`Could not load your subscriptions: ${t('errors.connectionFailed')}`)
  })

  it('a refused switch answers false with its text', async () => {
    installBridge({ activate_profile: () => Promise.reject('{"status":409,"code":"operation_busy","message":"x"}') })
    const store = useProfilesStore()
    expect(await store.activate('b')).toBe(false)
    expect(store.error).toBe(`Could not switch subscription: ${t('errors.operationBusy')}`)
  })
})

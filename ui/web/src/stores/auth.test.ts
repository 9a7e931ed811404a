import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale } from '@/i18n'
import { installBridge, statusFixture } from '../../tests/unit-bridge'
import { useAuthStore } from './auth'

const start = { device_code: 'dev-1', user_code: 'WXYZ-1234', verification_uri: 'https://id.ormavel.example:8443/device?code=WXYZ&callback_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb&lang=sk', expires_in: 600, interval: 5 }

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('auth store', () => {
  it('adopts a status answer and drops the user while not verified', async () => {
    installBridge({ get_status: () => statusFixture({ authenticated: false, reauth_required: 'yes', organization: { id: 'o', name: 'Acme', quota_bytes: 1 } }) })
    const store = useAuthStore()
    store.authError = 'login.errors.pollFailed'
    expect(await store.checkAuthStatus()).toBe(true)
    expect([store.isAuthenticated, store.hasCredentials, store.reauthRequired, store.user, store.organization?.name, store.authError])
      .toEqual([false, true, false, null, 'Acme', null])
  })

  it('keeps the start answer and derives the addresses', async () => {
    installBridge({ start_auth: () => start })
    const store = useAuthStore()
    await store.startAuth(true)
    expect(store.isAuthenticating).toBe(true)
    expect(store.pollInterval).toBe(5000)
    expect(store.displayVerificationUri).toBe('https://id.ormavel.example:8443/device?code=WXYZ&lang=sk')
    expect(store.verificationUri).toBe(start.verification_uri)
    expect(store.signupUrl).toBe('https://id.ormavel.example:8443/user/signup')
    store.verificationUri = 'not an address'
    expect([store.displayVerificationUri, store.signupUrl]).toEqual(['not an address', null])
  })

  it.each([
    ['{"status":409,"code":"request_failed","message":"Log out before signing in to a different account"}', 'login.errors.startAuthRefused'],
    ['{"code":"connection_failed"}', 'login.errors.startAuthFailed'],
  ])('a refused start %s sets %s', async (rejection, key) => {
    installBridge({ start_auth: () => Promise.reject(rejection) })
    const store = useAuthStore()
    await expect(store.startAuth()).rejects.toBeTruthy()
    expect(store.authError).toBe(key)
  })

  it.each([
    ['approved', null, true, false],
    ['denied', 'login.errors.denied', false, false],
    ['expired', 'login.errors.expired', false, false],
    ['error', 'login.errors.serverError', false, false],
    ['pending', null, false, true],
  ])('a poll answering %s', async (word, key, authenticated, stillHeld) => {
    installBridge({ start_auth: () => start, poll_auth: () => ({ status: word, access_token: null, user: null, organization: null, error: 'why' }) })
    const store = useAuthStore()
    await store.startAuth()
    await store.pollAuth()
    expect([store.authError, store.isAuthenticated, store.isAuthenticating]).toEqual([key, authenticated, stillHeld])
  })

  it('a failed poll keeps the flow, and polling without one fails plainly', async () => {
    installBridge({ start_auth: () => start, poll_auth: () => Promise.reject('{"code":"connection_failed"}') })
    const store = useAuthStore()
    await expect(store.pollAuth()).rejects.toThrow('No device code available')
    await store.startAuth()
    await expect(store.pollAuth()).rejects.toMatchObject({ code: 'connection_failed' })
    expect([store.authError, store.isAuthenticating]).toEqual(['login.errors.pollFailed', true])
  })

  it('reads up to 20 times, 500 ms apart, while the sign-in is not yet verified', async () => {
    vi.useFakeTimers()
    const bridge = installBridge({ get_status: () => statusFixture({ authenticated: false }) })
    const store = useAuthStore()
    let done = false
    void store.resolveAuthStatus().then(() => (done = true))
    await vi.advanceTimersByTimeAsync(500 * 19)
    expect(bridge.count('get_status')).toBe(20)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(500)
    expect(done).toBe(true)
    expect(bridge.count('get_status')).toBe(20)
  })

  it('stops reading at the first decisive answer', async () => {
    vi.useFakeTimers()
    let reads = 0
    installBridge({ get_status: () => (++reads < 3 ? Promise.reject('{"code":"connection_failed"}') : statusFixture({ connected: false, authenticated: false })) })
    const store = useAuthStore()
    const resolving = store.resolveAuthStatus()
    await vi.advanceTimersByTimeAsync(1000)
    await resolving
    expect(reads).toBe(3)
    expect(store.authError).toBeNull()
  })
})

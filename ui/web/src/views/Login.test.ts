import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale, t, translator } from '@/i18n'
import { page } from '@/lib/page'
import { installBridge, statusFixture, type Handler } from '../../tests/unit-bridge'
import Login from './Login.vue'
import { emptyPageRoutes } from '../../tests/empty-pages'

const emptyPages = emptyPageRoutes()

const start = (interval = 5) => ({
  device_code: 'dev-1', user_code: 'WXYZ-1234', verification_uri: 'https://id.ormavel.example/device?callback_uri=x',
  expires_in: 600, interval,
})
const poll = (status: string) => ({ status, access_token: null, user: null, organization: null, error: null })
const mounted: Array<{ unmount(): void }> = []

async function mountLogin(path: string, handlers: Record<string, Handler>) {
  const bridge = installBridge({ get_status: () => statusFixture({ authenticated: false, connected: false, user: null }), ...handlers })
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPages })
  await router.push(path)
  const wrapper = mount(Login, { global: { plugins: [pinia, router, translator] } })
  mounted.push(wrapper)
  await flushPromises()
  return { bridge, router, wrapper }
}

function button(wrapper: Awaited<ReturnType<typeof mountLogin>>['wrapper'], label: string) {
  const found = wrapper.findAll('button').find((b) => b.text() === label)
  if (!found) throw new Error(`no button ${label}`)
  return found
}

beforeEach(() => {
  vi.useFakeTimers()
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  vi.useRealTimers()
})

describe('sign-in view', () => {
  it.each([
    [5, 0, 4000], [5, 0.999999, 6000], [5, 0.5, 5000], [0, 0.5, 1000],
  ])('interval %d s with random %d polls after %d ms', async (interval, random, wait) => {
    vi.spyOn(Math, 'random').mockReturnValue(random)
    const { bridge, wrapper } = await mountLogin('/login', { start_auth: () => start(interval), poll_auth: () => poll('pending') })
    await button(wrapper, 'Connect Device').trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('WXYZ-1234')
    await vi.advanceTimersByTimeAsync(wait - 1)
    expect(bridge.count('poll_auth')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(bridge.count('poll_auth')).toBe(1)
  })

  it('gives up after three failed polls in a row, counting again after an answer', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5)
    const script = ['fail', 'fail', 'pending', 'fail', 'fail', 'fail']
    const { bridge, wrapper } = await mountLogin('/login', {
      start_auth: () => start(),
      poll_auth: () => (script.shift() === 'fail' ? Promise.reject('{"code":"connection_failed"}') : poll('pending')),
    })
    await button(wrapper, 'Connect Device').trigger('click')
    await flushPromises()
    await vi.advanceTimersByTimeAsync(5000 * 5)
    expect(wrapper.text()).toContain('WXYZ-1234')
    await vi.advanceTimersByTimeAsync(5000)
    expect(bridge.count('poll_auth')).toBe(6)
    expect(wrapper.text()).not.toContain('WXYZ-1234')
    expect(wrapper.text()).toContain(t('login.errors.pollFailed'))
    expect(button(wrapper, 'Try again').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(20000)
    expect(bridge.count('poll_auth')).toBe(6)
    expect(bridge.count('cancel_auth')).toBe(0)
  })

  it.each([
    ['/login?add=1', true, 1],
    ['/login', false, 0],
  ])('approval on %s goes to the dashboard (start with addProfile %s, %d reloads)', async (path, addProfile, reloads) => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5)
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => {})
    const { bridge, wrapper, router } = await mountLogin(path, { start_auth: () => start(), poll_auth: () => poll('approved') })
    if (!addProfile) await button(wrapper, 'Connect Device').trigger('click')
    await flushPromises()
    expect(bridge.calls.find((c) => c.name === 'start_auth')?.args).toEqual({ addProfile })
    await vi.advanceTimersByTimeAsync(5000)
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/'))
    expect(reload).toHaveBeenCalledTimes(reloads)
  })

  it('in add mode a refused start shows the refusal beside the way back', async () => {
    const { wrapper } = await mountLogin('/login?add=1', {
      start_auth: () => Promise.reject('{"status":409,"code":"request_failed","message":"Finish the active operation before signing in"}'),
    })
    expect(wrapper.text()).toContain(t('login.errors.startAuthRefused'))
    expect(button(wrapper, 'Back to the app').exists()).toBe(true)
  })

  it('a denied sign-in returns to the start form with its message', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5)
    const { wrapper } = await mountLogin('/login', { start_auth: () => start(), poll_auth: () => poll('denied') })
    await button(wrapper, 'Connect Device').trigger('click')
    await vi.advanceTimersByTimeAsync(5000)
    expect(wrapper.text()).toContain(t('login.errors.denied'))
    expect(button(wrapper, 'Connect Device').exists()).toBe(true)
  })
})

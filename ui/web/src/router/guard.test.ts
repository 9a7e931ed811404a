import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { installBridge, statusFixture } from '../../tests/unit-bridge'
import { useGuideStore } from '@/stores/guide'
import { authGuard } from './index'
import { emptyPageRoutes } from '../../tests/empty-pages'

const emptyPages = emptyPageRoutes()

const guide = (wizard: string) => ({
  schema_version: 1, wizard, tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false,
})

function routerWith(status: Record<string, unknown> | null, wizard: string | null) {
  const bridge = installBridge({
    get_status: () => (status ? statusFixture(status) : Promise.reject('{"code":"connection_failed"}')),
    get_guide: () => (wizard ? guide(wizard) : Promise.reject('{"code":"connection_failed"}')),
  })
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPages })
  router.beforeEach(authGuard)
  return { router, bridge }
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('navigation guard', () => {
  const signedIn = {}
  const signedOut = { connected: false, authenticated: false, user: null }
  const stateError = { state_error: 'Cannot open C:\\ProgramData\\Ormavel\\state.db', authenticated: false }
  it.each([
    ['signed out, a page', '/settings', '/login', signedOut, 'done'],
    ['signed out, sign-in', '/login', '/login', signedOut, 'done'],
    ['signed in, sign-in', '/login', '/', signedIn, 'done'],
    ['signed in, adding', '/login?add=1', '/login?add=1', signedIn, 'done'],
    ['signed in, wizard pending', '/settings', '/onboarding', signedIn, 'pending'],
    ['signed in, wizard done, onboarding', '/onboarding', '/', signedIn, 'done'],
    ['signed in, wizard skipped', '/restore', '/restore', signedIn, 'skipped'],
    ['signed in, guide unreadable', '/backup-sets', '/backup-sets', signedIn, null],
    ['signed in, guide unreadable, onboarding', '/onboarding', '/', signedIn, null],
    ['state error, a page', '/settings', '/settings', stateError, 'done'],
    ['state error, sign-in', '/login', '/login', stateError, 'done'],
    ['signed out, unknown path', '/elsewhere', '/elsewhere', signedOut, 'done'],
    ['signed in, unknown path', '/elsewhere', '/elsewhere', signedIn, 'pending'],
  ])('%s: %s lands on %s', async (_name, target, landing, status, wizard) => {
    const { router } = routerWith(status, wizard)
    await router.push(target)
    expect(router.currentRoute.value.fullPath).toBe(landing)
  })

  it('loads the guide once while moving between pages', async () => {
    const { router, bridge } = routerWith({}, 'done')
    await router.push('/')
    await router.push('/settings')
    await router.push('/restore')
    expect(bridge.count('get_guide')).toBe(1)
    expect(bridge.count('get_status')).toBe(1)
  })

  it('resets the guide while nobody is signed in', async () => {
    const { router } = routerWith({ connected: false, authenticated: false }, 'done')
    const store = useGuideStore()
    store.record = guide('done') as never
    await router.push('/login')
    expect(store.record).toBeNull()
  })

  it('with the daemon silent, settles on sign-in after 20 reads', async () => {
    vi.useFakeTimers()
    try {
      const { router, bridge } = routerWith(null, 'done')
      const navigation = router.push('/')
      await vi.advanceTimersByTimeAsync(20 * 500)
      await navigation
      expect(bridge.count('get_status')).toBe(20)
      expect(router.currentRoute.value.fullPath).toBe('/login')
    } finally {
      vi.useRealTimers()
    }
  })
})

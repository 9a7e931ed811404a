import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, nextTick } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { errorMessage } from '@/api/errors'
import type { GuideRecord } from '@/api/types'
import { setLocale, t } from '@/i18n'
import { closeTourHook, pendingTourHookWaiters, registerTourHook, unregisterTourHook, waitForTourHook } from '@/lib/tourHooks'
import { sampleFolderEntries, sampleRestorePointsFor } from '@/lib/tourSample'
import { installBridge, type Handler } from '../../tests/unit-bridge'
import { useAuthStore } from './auth'
import { useGuideStore } from './guide'
import { useStatusStore } from './status'
import { useTourStore } from './tour'
import { useUpdateStore } from './update'

const record = (wizard: string, tours: string[] = []) => ({
  schema_version: 1, wizard, tours_seen: tours, recovery_phrase_exported: false, restore_tried: false,
  checklist_dismissed: false,
})
const plan = { id: 'p1', name: 'Mine', paths: ['C:\\'], exclude_patterns: [], schedule_type: 'manual' }

const Blank = defineComponent({ render: () => null })

async function setup(handlers: Record<string, Handler> = {}, wizard = 'done', at = '/') {
  const seen: string[] = []
  const bridge = installBridge({
    get_backup_sets: () => [],
    get_other_device_sets: () => [],
    mark_guide_tour_seen: ({ tour }) => {
      seen.push(tour as string)
      return record('done', seen)
    },
    set_guide_wizard: ({ wizard: state }) => record(state as string),
    ...handlers,
  })
  const pinia = createPinia()
  const router: Router = createRouter({
    history: createMemoryHistory(),
    routes: ['/', '/onboarding', '/backup-sets', '/restore', '/settings'].map((path) => ({ path, component: Blank })),
  })
  const app = createApp(Blank)
  app.use(pinia)
  app.use(router)
  setActivePinia(pinia)
  await router.push(at)
  const guide = useGuideStore()
  guide.record = record(wizard) as GuideRecord
  const auth = useAuthStore()
  auth.isAuthenticated = true
  const tour = app.runWithContext(() => useTourStore())
  return { bridge, router, guide, tour, seen, app }
}

beforeEach(() => {
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
})

describe('tour store', () => {
  it('refuses a start while a tour runs; a task start replaces the tour and keeps the origin', async () => {
    const { tour, router } = await setup({}, 'done', '/settings?x=1')
    expect(await tour.start('settings')).toBe(true)
    expect(tour.step?.id).toBe('settingsOpen')
    expect(tour.demo).toBe(false)
    tour.startError = 'earlier'
    expect(await tour.start('plans')).toBe(false)
    expect(tour.startError).toBe('earlier')
    expect(tour.tourId).toBe('settings')

    await router.push('/restore')
    tour.next()
    expect(await tour.startTask('plans')).toBe(true)
    expect([tour.tourId, tour.index, tour.demo, tour.originRoute]).toEqual(['plans', 0, true, '/settings?x=1'])
    await tour.exit('close')
    expect(tour.active).toBe(false)
    expect(router.currentRoute.value.fullPath).toBe('/settings?x=1')
  })

  it('uses sample data for the main tour only when the account has no plans anywhere', async () => {
    const cases: Array<[string, unknown[], unknown[], boolean]> = [
      ['empty account', [], [], true],
      ['own plan', [plan], [], false],
      ['only another device', [], [{ id: 'o1', name: 'Other', paths: [], device_name: 'N', has_key: true }], false],
    ]
    for (const [name, own, other, sample] of cases) {
      const { tour } = await setup({ get_backup_sets: () => own, get_other_device_sets: () => other })
      expect(await tour.start(), name).toBe(true)
      expect(tour.demo, name).toBe(sample)
    }
  })

  it('refuses a start with the reason when plans or the guide progress cannot be had', async () => {
    const failing = await setup({ get_backup_sets: () => { throw 'daemon down' } })
    expect(await failing.tour.start('main')).toBe(false)
    expect([failing.tour.startError, failing.tour.active, failing.tour.starting]).toEqual([errorMessage('daemon down'), false, false])

    const unavailable = await setup()
    unavailable.guide.failed = true
    expect(unavailable.tour.available).toBe(false)
    expect(await unavailable.tour.start('settings')).toBe(false)
    expect(unavailable.tour.startError).toBe(t('errors.guideUnavailable'))
    expect(unavailable.bridge.calls).toEqual([])
  })

  it('records a pending wizard as done when started from the wizard and ends on the dashboard', async () => {
    const { tour, router, guide, bridge } = await setup({}, 'pending', '/onboarding')
    expect(await tour.start('restore')).toBe(true)
    expect(bridge.calls.filter((c) => c.name === 'set_guide_wizard')).toEqual([{ name: 'set_guide_wizard', args: { wizard: 'done' } }])
    expect(guide.wizard).toBe('done')
    expect(tour.originRoute).toBe('/')
    await tour.exit('skip')
    expect(router.currentRoute.value.fullPath).toBe('/')

    const refused = await setup({ set_guide_wizard: () => { throw 'not saved' } }, 'pending', '/onboarding')
    expect(await refused.tour.start('settings')).toBe(false)
    expect([refused.tour.startError, refused.tour.active]).toEqual([errorMessage('not saved'), false])
  })

  it('counts a tour as seen once per start when its last step is reached, even after going back', async () => {
    const { tour, seen } = await setup()
    await tour.start('settings')
    tour.next()
    tour.next()
    expect(seen).toEqual([])
    tour.next()
    expect(tour.isLast).toBe(true)
    tour.prev()
    tour.next()
    tour.next()
    await Promise.resolve()
    expect(seen).toEqual(['settings'])
    await tour.startTask('settings')
    for (let i = 0; i < 3; i += 1) tour.next()
    expect(seen).toEqual(['settings', 'settings'])
  })

  it('stops with a banner text only for route and interruption, and an available update interrupts', async () => {
    const { tour } = await setup()
    const cases: Array<[Parameters<typeof tour.stop>[0], string | null]> = [
      ['finish', null], ['close', null], ['skip', null], ['signedOut', null],
      ['route', t('tour.errors.routeMismatch')], ['interrupted', t('tour.errors.interrupted')],
    ]
    for (const [reason, message] of cases) {
      tour.dismissError()
      await tour.start('settings')
      tour.stop(reason)
      expect([tour.active, tour.demo, tour.index, tour.steps.length, tour.error], reason).toEqual([false, false, 0, 0, message])
    }

    await tour.start('plans')
    expect(tour.error).toBeNull()
    useUpdateStore().applyStatus({ available: true } as never)
    await nextTick()
    expect(tour.active).toBe(false)
    expect(tour.error).toBe(t('tour.errors.interrupted'))

    await tour.start('plans')
    useStatusStore().error = 'status failed'
    await nextTick()
    expect(tour.active).toBe(false)

    const later = await setup()
    await later.tour.start('settings')
    useAuthStore().isAuthenticated = false
    await nextTick()
    expect([later.tour.active, later.tour.error]).toEqual([false, null])
  })
})

describe('tour hooks', () => {
  it('hands a hook to its waiter, gives up at the time limit or on abort, and cleans up', async () => {
    vi.useFakeTimers()
    const hook = { open: vi.fn(), close: vi.fn() }

    const found = waitForTourHook('restoreStep2', 3000, new AbortController().signal)
    vi.advanceTimersByTime(2999)
    registerTourHook('restoreStep2', hook)
    await expect(found).resolves.toBe(hook)
    await expect(waitForTourHook('restoreStep2', 3000, new AbortController().signal)).resolves.toBe(hook)
    closeTourHook('restoreStep2')
    expect(hook.close).toHaveBeenCalledTimes(1)
    unregisterTourHook('restoreStep2', { open: vi.fn(), close: vi.fn() })
    await expect(waitForTourHook('restoreStep2', 0, new AbortController().signal)).resolves.toBe(hook)
    unregisterTourHook('restoreStep2', hook)

    const timedOut = waitForTourHook('restoreStep2', 3000, new AbortController().signal)
    vi.advanceTimersByTime(3000)
    await expect(timedOut).resolves.toBeNull()

    const controller = new AbortController()
    const aborted = waitForTourHook('restoreStep2', 3000, controller.signal)
    expect(pendingTourHookWaiters('restoreStep2')).toBe(1)
    controller.abort()
    await expect(aborted).resolves.toBeNull()
    expect(pendingTourHookWaiters('restoreStep2')).toBe(0)
    await expect(waitForTourHook('restoreStep2', 3000, controller.signal)).resolves.toBeNull()
    expect(vi.getTimerCount()).toBe(0)

    registerTourHook('restoreStep2', hook)
    expect(hook.open).not.toHaveBeenCalled()
    unregisterTourHook('restoreStep2', hook)
    expect(() => registerTourHook('restoreStep9', hook)).toThrow('Unknown tour hook "restoreStep9"')
    expect(() => waitForTourHook('nope', 1, controller.signal)).toThrow('Unknown tour hook "nope"')
  })
})

describe('sample data', () => {
  it('has only sample ids and the restore points and folders the restore tour walks', async () => {
    const { tour } = await setup()
    const data = tour.demoData
    const ids = [
      ...data.backupSets.map((p) => p.id), ...data.otherDeviceSets.map((p) => p.id), ...data.activities.map((a) => a.id),
      ...Object.values(data.snapshots).flat().map((s) => s.id),
    ]
    expect(ids.every((id) => id.startsWith('demo-'))).toBe(true)
    expect(data.backupSets.map((p) => p.total_size)).toEqual([4939212390, 33500744909, 2791728742])

    const documents = sampleRestorePointsFor(data, 'demo-documents')
    expect(documents).toHaveLength(12)
    expect(documents.slice(0, 3).map((p) => [p.status, p.total_size, p.file_count])).toEqual([
      ['completed', 4939212390, 12480], ['skipped', 4840428142, 12410], ['completed', 4840428142, 12410],
    ])
    expect(Date.parse(documents[0]!.created_at) - Date.parse(documents[1]!.created_at)).toBe(1440 * 60000)
    expect(() => sampleRestorePointsFor(data, 'demo-none')).toThrow('No sample restore points for demo-none')

    const invoices = ['/Faktúry/2025/', 'Faktúry//2025', 'Faktúry/2025'].map((path) =>
      sampleFolderEntries(data, path).map((e) => e.name))
    for (const names of invoices) expect(names).toEqual(['Faktúra 2025-007.pdf', 'Faktúra 2025-031.pdf', 'Faktúra 2025-052.pdf'])
    expect(sampleFolderEntries(data, '/Faktúry/2025')[0]!.path).toBe('/Faktúry/2025/Faktúra 2025-007.pdf')
    expect(sampleFolderEntries(data, '/')).toEqual(sampleFolderEntries(data, ''))
    expect(() => sampleFolderEntries(data, '/Faktúry/2026/')).toThrow('No sample files for "Faktúry/2026"')
  })
})

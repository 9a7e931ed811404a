import { defineStore } from 'pinia'
import { computed, ref, shallowRef, watch } from 'vue'
import { useRouter } from 'vue-router'
import { errorMessage, formatError } from '@/api/errors'
import { t, translator } from '@/i18n'
import { registerTourHook, unregisterTourHook, type TourHook } from '@/lib/tourHooks'
import { buildSampleData, sampleFolderEntries, sampleRestorePointsFor, sampleRestoreTarget } from '@/lib/tourSample'
import { isTourId, tourDefinitions, tourStopMessages, type TourId, type TourStep, type TourStopReason } from '@/lib/tours'
import { useAuthStore } from './auth'
import { useBackupStore } from './backup'
import { useGuideStore } from './guide'
import { useStatusStore } from './status'
import { useUpdateStore } from './update'

export type { TourHook } from '@/lib/tourHooks'
export type { TourSampleData } from '@/lib/tourSample'
export { sampleFolderEntries, sampleRestorePointsFor, sampleRestoreTarget }

// Where the focus goes back when a tour ends: the element itself, or, when it is gone,
// the element that carries the same focus id on the origin page.
export interface TourOpener { element: Element; focusId: string | null }

export function openerOf(element: Element | null): TourOpener | null {
  if (!element || element === document.body || element === document.documentElement) return null
  const marked = element.closest('[data-focus-id]')
  return { element, focusId: marked?.getAttribute('data-focus-id') ?? null }
}

export const useTourStore = defineStore('tour', () => {
  const router = useRouter()
  const guide = useGuideStore()
  const backup = useBackupStore()
  const auth = useAuthStore()
  const statusStore = useStatusStore()
  const update = useUpdateStore()

  const active = ref(false)
  const starting = ref(false)
  const startError = ref<string | null>(null)
  const error = ref<string | null>(null)
  const tourId = ref<TourId>('main')
  const index = ref(0)
  const demo = ref(false)
  const originRoute = ref('/')
  const steps = shallowRef<TourStep[]>([])
  let seenMarked = false
  let opener: TourOpener | null = null

  const available = computed(() => !guide.failed)
  const step = computed<TourStep | null>(() => (active.value ? steps.value[index.value] ?? null : null))
  const isFirst = computed(() => index.value === 0)
  const isLast = computed(() => index.value === steps.value.length - 1)
  // Rebuilt when the language changes: the sample names are translations.
  const demoData = computed(() => {
    void translator.global.locale.value
    return buildSampleData(new Date(), t)
  })

  async function sampleModeFor(rule: 'auto' | 'always' | 'never'): Promise<boolean> {
    if (rule !== 'auto') return rule === 'always'
    const [own, other] = await Promise.allSettled([backup.fetchBackupSets(), backup.fetchOtherDeviceSets()])
    if (own.status === 'rejected') throw own.reason
    if (other.status === 'rejected') throw other.reason
    return backup.backupSets.length === 0 && backup.otherDeviceSets.length === 0
  }

  async function start(id: string = 'main', restart = false): Promise<boolean> {
    if (!isTourId(id)) throw new Error(`Unknown tour "${id}"`)
    if (starting.value || (active.value && !restart)) return false
    error.value = null
    if (!available.value) {
      startError.value = t('errors.guideUnavailable')
      return false
    }
    const replacing = restart && active.value
    if (!replacing) opener = openerOf(document.activeElement)
    const definition = tourDefinitions[id]
    starting.value = true
    startError.value = null
    // Held until the wizard is recorded too, so a second click cannot start a second tour.
    try {
      let sample: boolean
      try {
        sample = await sampleModeFor(definition.demo)
      } catch (failure) {
        startError.value = errorMessage(failure)
        return false
      }
      if (guide.wizard === 'pending') {
        try {
          await guide.markWizard('done')
        } catch (failure) {
          startError.value = errorMessage(failure)
          return false
        }
      }
      if (!replacing) {
        const here = router.currentRoute.value.fullPath
        originRoute.value = here.startsWith('/onboarding') ? '/' : here
      }
      tourId.value = id
      demo.value = sample
      steps.value = definition.steps
      seenMarked = false
      index.value = 0
      active.value = true
      return true
    } finally {
      starting.value = false
    }
  }

  function startTask(id: string): Promise<boolean> {
    return start(id, true)
  }

  function takeOpener(): TourOpener | null {
    const taken = opener
    opener = null
    return taken
  }

  function next(): void {
    if (active.value && index.value < steps.value.length - 1) index.value += 1
  }

  function prev(): void {
    if (active.value && index.value > 0) index.value -= 1
  }

  function stop(reason: TourStopReason): void {
    if (!active.value) return
    active.value = false
    demo.value = false
    index.value = 0
    steps.value = []
    const key = tourStopMessages[reason]
    if (key) error.value = t(key)
  }

  async function exit(reason: TourStopReason): Promise<void> {
    const origin = originRoute.value
    stop(reason)
    window.scrollTo(0, 0)
    if (router.currentRoute.value.fullPath !== origin) await router.push(origin)
  }

  function dismissError(): void {
    error.value = null
  }

  watch([active, index], () => {
    if (!active.value || seenMarked || index.value !== steps.value.length - 1) return
    seenMarked = true
    guide.markTourSeen(tourId.value).catch((failure: unknown) => {
      guide.error = formatError('errors.guideSaveFailed', failure)
    })
  }, { flush: 'sync' })

  watch(
    () => [auth.stateError, statusStore.error, update.status?.available === true] as const,
    ([stateError, statusError, updateAvailable]) => {
      if (stateError !== null || statusError !== null || updateAvailable) stop('interrupted')
    },
  )
  watch(() => auth.isAuthenticated, (signedIn) => {
    if (!signedIn) stop('signedOut')
  })

  // The names the views call while they are shown.
  function registerHook(name: string, hook: TourHook): void {
    registerTourHook(name, hook)
  }
  function unregisterHook(name: string, hook: TourHook): void {
    unregisterTourHook(name, hook)
  }

  return {
    active, starting, startError, error, tourId, index, demo, originRoute, steps, available, step, isFirst, isLast,
    demoData, start, startTask, takeOpener, next, prev, stop, exit, dismissError, registerHook, unregisterHook,
  }
})

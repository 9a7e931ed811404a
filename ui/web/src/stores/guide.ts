import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { formatError } from '@/api/errors'
import type { GuideRecord } from '@/api/types'
import { useAuthStore } from './auth'

export const useGuideStore = defineStore('guide', () => {
  const record = ref<GuideRecord | null>(null)
  const failed = ref(false)
  const error = ref<string | null>(null)
  let inFlight: Promise<void> | null = null
  // Bumped by reset, so the answer of a load started before it is dropped: a signed-out
  // or switched profile never shows another profile's progress.
  let generation = 0

  const wizard = computed(() => record.value?.wizard ?? null)

  function legacyOnboardingKey(): string {
    const user = useAuthStore().user
    const who = user?.email ? user.email : user?.id ? user.id : 'anon'
    return `ormavel.onboarding.completed.${who}`
  }

  async function fetchWithCarryOver(): Promise<GuideRecord> {
    const answer = await api.getGuide()
    const key = legacyOnboardingKey()
    let legacy: string | null = null
    try {
      legacy = window.localStorage.getItem(key)
    } catch {
      legacy = null
    }
    if (answer.wizard !== 'pending' || legacy !== '1') return answer
    const done = await api.setGuideWizard('done')
    try {
      window.localStorage.removeItem(key)
    } catch {
      // Nothing to clean up without storage.
    }
    return done
  }

  function load(): Promise<void> {
    if (record.value !== null || failed.value) return Promise.resolve()
    if (inFlight) return inFlight
    const mine = generation
    const pending = fetchWithCarryOver()
      .then((answer) => {
        if (mine === generation) record.value = answer
      })
      .catch((failure: unknown) => {
        if (mine === generation) {
          failed.value = true
          error.value = formatError('errors.guideUnavailable', failure)
        }
      })
      .finally(() => {
        if (inFlight === pending) inFlight = null
      })
    inFlight = pending
    return pending
  }

  async function refresh(): Promise<void> {
    if (record.value === null) return
    const mine = generation
    try {
      const answer = await api.getGuide()
      if (mine === generation) record.value = answer
    } catch (failure) {
      if (mine === generation) error.value = formatError('errors.guideUnavailable', failure)
    }
  }

  function retry(): Promise<void> {
    failed.value = false
    error.value = null
    return load()
  }

  function reset(): void {
    generation += 1
    inFlight = null
    record.value = null
    failed.value = false
    error.value = null
  }

  function dismissError(): void {
    error.value = null
  }

  async function markWizard(state: 'done' | 'skipped'): Promise<void> {
    record.value = await api.setGuideWizard(state)
  }

  async function markTourSeen(tour: string): Promise<void> {
    record.value = await api.markGuideTourSeen(tour)
  }

  async function setChecklistDismissed(dismissed: boolean): Promise<void> {
    record.value = await api.setGuideChecklistDismissed(dismissed)
  }

  return {
    record, failed, error, wizard, load, refresh, retry, reset, dismissError, markWizard, markTourSeen,
    setChecklistDismissed, legacyOnboardingKey,
  }
})

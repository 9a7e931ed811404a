import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import type { Activity, BackupSet, StatusResponse } from '@/api/types'

export interface TourHook { open(): void; close(): void }

export interface TourSampleData { backupSets: BackupSet[]; status: StatusResponse | null; activities: Activity[] }

// The guided tours' store as the pages see it. The tours themselves arrive with their own
// work; until then no tour starts, sample mode stays off and the hooks are only kept.
export const useTourStore = defineStore('tour', () => {
  const demo = ref(false)
  const demoData = shallowRef<TourSampleData>({ backupSets: [], status: null, activities: [] })
  const active = ref(false)
  const starting = ref(false)
  const available = ref(false)
  const startError = ref<string | null>(null)
  const hooks = new Map<string, TourHook>()

  async function start(_tour: string): Promise<boolean> {
    return false
  }

  function registerHook(name: string, hook: TourHook): void {
    hooks.set(name, hook)
  }

  function unregisterHook(name: string, hook: TourHook): void {
    if (hooks.get(name) === hook) hooks.delete(name)
  }

  return { demo, demoData, active, starting, available, startError, start, registerHook, unregisterHook }
})

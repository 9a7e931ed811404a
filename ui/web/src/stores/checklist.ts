import { defineStore } from 'pinia'
import { computed } from 'vue'
import type { RouteLocationRaw } from 'vue-router'
import { useBackupStore } from './backup'
import { useGuideStore } from './guide'

export type ChecklistState = 'unavailable' | 'loading' | 'hidden' | 'ready'
export type ChecklistItemId = 'firstPlan' | 'firstBackup' | 'recoveryPhrase' | 'firstRestore'

export interface ChecklistItem {
  id: ChecklistItemId
  done: boolean
  to: RouteLocationRaw
  tour: 'createPlan' | 'plans' | 'settings' | 'restore'
}

// Nothing is stored here: what is done follows from the real plans and the guide record.
export const useChecklistStore = defineStore('checklist', () => {
  const backup = useBackupStore()
  const guide = useGuideStore()

  const state = computed<ChecklistState>(() => {
    if (guide.failed || (!backup.backupSetsLoaded && backup.error !== null)) return 'unavailable'
    if (guide.record === null || !backup.backupSetsLoaded) return 'loading'
    if (guide.record.checklist_dismissed) return 'hidden'
    return 'ready'
  })

  const items = computed<ChecklistItem[]>(() => {
    const plans = backup.backupSets
    const record = guide.record
    return [
      { id: 'firstPlan', done: plans.length > 0, to: { path: '/backup-sets', query: { create: '1' } }, tour: 'createPlan' },
      { id: 'firstBackup', done: plans.some((plan) => plan.last_backup !== null), to: '/backup-sets', tour: 'plans' },
      { id: 'recoveryPhrase', done: record?.recovery_phrase_exported ?? false, to: '/settings', tour: 'settings' },
      { id: 'firstRestore', done: record?.restore_tried ?? false, to: '/restore', tour: 'restore' },
    ]
  })

  const allDone = computed(() => items.value.every((item) => item.done))

  return { state, items, allDone }
})

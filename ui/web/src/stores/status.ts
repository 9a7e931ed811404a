import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { formatError } from '@/api/errors'
import type { Activity, StatusResponse } from '@/api/types'
import { useBackupStore } from './backup'

export const useStatusStore = defineStore('status', () => {
  const status = ref<StatusResponse | null>(null)
  const activities = ref<Activity[]>([])
  const error = ref<string | null>(null)
  const activitiesError = ref<string | null>(null)
  const statusLoading = ref(false)
  const activitiesLoading = ref(false)
  let statusRequest: Promise<void> | null = null

  const loading = computed(() => statusLoading.value || activitiesLoading.value)

  async function runStatusFetch(): Promise<void> {
    const backup = useBackupStore()
    statusLoading.value = true
    error.value = null
    try {
      const answer = await api.getStatus()
      status.value = answer
      backup.updateCurrentOperation(answer.current_operation)
    } catch (failure) {
      error.value = formatError('errors.statusFetchFailed', failure)
      status.value = null
      backup.updateCurrentOperation(null)
    } finally {
      statusLoading.value = false
      statusRequest = null
    }
  }

  function fetchStatus(): Promise<void> {
    if (statusRequest) return statusRequest
    statusRequest = runStatusFetch()
    return statusRequest
  }

  async function fetchActivities(limit: number): Promise<void> {
    if (activitiesLoading.value) return
    activitiesLoading.value = true
    activitiesError.value = null
    try {
      activities.value = await api.getRecentActivity(limit)
    } catch (failure) {
      activitiesError.value = formatError('errors.activitiesFetchFailed', failure)
      activities.value = []
    } finally {
      activitiesLoading.value = false
    }
  }

  return { status, activities, error, activitiesError, loading, fetchStatus, fetchActivities }
})

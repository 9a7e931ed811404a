import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { errorMessage, formatError, toApiError } from '@/api/errors'
import type { UpdateStatus } from '@/api/types'

export const useUpdateStore = defineStore('update', () => {
  const status = ref<UpdateStatus | null>(null)
  const refreshing = ref(false)
  const refreshError = ref<string | null>(null)
  const checking = ref(false)
  const lastCheckResult = ref<'available' | 'up-to-date' | 'error' | null>(null)
  const checkError = ref<string | null>(null)
  const installError = ref<string | null>(null)

  // Worked out again when the status changes, not on a clock.
  const hoursUntilAutoInstall = computed<number | null>(() => {
    const at = status.value?.auto_install_at
    if (at === null || at === undefined) return null
    const ms = Date.parse(at) - Date.now()
    if (Number.isNaN(ms) || ms <= 0) return 0
    return Math.max(1, Math.round(ms / 3600000))
  })

  function applyStatus(next: UpdateStatus): void {
    status.value = next
  }

  async function refresh(): Promise<void> {
    if (refreshing.value) return
    refreshing.value = true
    try {
      status.value = await api.getUpdateStatus()
      refreshError.value = null
    } catch (failure) {
      refreshError.value = formatError('errors.updateStatusFailed', failure)
    } finally {
      refreshing.value = false
    }
  }

  async function checkNow(): Promise<void> {
    if (checking.value) return
    checking.value = true
    checkError.value = null
    try {
      const answer = await api.checkForUpdateNow()
      status.value = answer
      lastCheckResult.value = answer.available ? 'available' : 'up-to-date'
    } catch (failure) {
      console.error('update check failed', failure)
      checkError.value = errorMessage(failure)
      lastCheckResult.value = 'error'
    } finally {
      checking.value = false
    }
  }

  async function installNow(): Promise<void> {
    if (!status.value?.available) return
    installError.value = null
    try {
      await api.installUpdate()
      if (status.value) status.value = { ...status.value, installing: true }
    } catch (failure) {
      console.error('update install failed', failure)
      installError.value = errorMessage(failure)
      if (status.value) status.value = { ...status.value, installing: false }
      if (toApiError(failure).code === 'update_release_changed') await checkNow()
    }
  }

  return {
    status, refreshing, refreshError, checking, lastCheckResult, checkError, installError, hoursUntilAutoInstall,
    applyStatus, refresh, checkNow, installNow,
  }
})

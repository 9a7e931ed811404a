import { defineStore } from 'pinia'
import { ref } from 'vue'
import { api } from '@/api'
import { formatError } from '@/api/errors'
import type { Settings } from '@/api/types'

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref<Settings | null>(null)
  const loading = ref(false)
  const error = ref<string | null>(null)

  async function fetchSettings(): Promise<void> {
    loading.value = true
    error.value = null
    try {
      settings.value = await api.getSettings()
    } catch (failure) {
      error.value = formatError('settings.loadSettingsFailed', failure)
      throw failure
    } finally {
      loading.value = false
    }
  }

  // The record sent is the one kept; the daemon is not asked again.
  async function updateSettings(record: Settings): Promise<void> {
    loading.value = true
    error.value = null
    const sent = { ...record }
    try {
      await api.updateSettings(sent)
      settings.value = sent
    } catch (failure) {
      error.value = formatError('settings.saveSettingsFailed', failure)
      throw failure
    } finally {
      loading.value = false
    }
  }

  function clearError(): void {
    error.value = null
  }

  return { settings, loading, error, fetchSettings, updateSettings, clearError }
})

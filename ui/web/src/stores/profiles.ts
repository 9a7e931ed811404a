import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { formatError } from '@/api/errors'
import type { SubscriberProfile } from '@/api/types'

export const useProfilesStore = defineStore('profiles', () => {
  const profiles = ref<SubscriberProfile[]>([])
  const switching = ref(false)
  const error = ref<string | null>(null)

  const active = computed(() => profiles.value.find((p) => p.active) ?? null)
  const hasMultiple = computed(() => profiles.value.length > 1)

  function label(profile: SubscriberProfile): string {
    if (profile.subscriber_name !== '') return profile.subscriber_name
    if (profile.user_email !== '') return profile.user_email
    return profile.namespace
  }

  async function fetchProfiles(): Promise<void> {
    try {
      profiles.value = await api.getProfiles()
      error.value = null
    } catch (failure) {
      profiles.value = []
      error.value = formatError('errors.profilesFetchFailed', failure)
    }
  }

  async function activate(namespace: string): Promise<boolean> {
    if (switching.value) return false
    switching.value = true
    error.value = null
    try {
      await api.activateProfile(namespace)
      await fetchProfiles()
      return true
    } catch (failure) {
      error.value = formatError('errors.profileSwitchFailed', failure)
      return false
    } finally {
      switching.value = false
    }
  }

  return { profiles, switching, error, active, hasMultiple, label, fetchProfiles, activate }
})

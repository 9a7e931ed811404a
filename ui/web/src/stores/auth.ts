import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { ApiError } from '@/api/errors'
import type { AuthPollResponse, AuthStartResponse, Organization, StatusResponse, User } from '@/api/types'

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

export const useAuthStore = defineStore('auth', () => {
  const isAuthenticated = ref(false)
  const hasCredentials = ref(false)
  const reauthRequired = ref(false)
  const stateError = ref<string | null>(null)
  const deviceCode = ref<string | null>(null)
  const userCode = ref<string | null>(null)
  const verificationUri = ref<string | null>(null)
  const user = ref<User | null>(null)
  const organization = ref<Organization | null>(null)
  const pollInterval = ref(5000)
  const authError = ref<string | null>(null)

  const isAuthenticating = computed(() => deviceCode.value !== null)

  const parsedUri = computed(() => {
    if (verificationUri.value === null) return null
    try {
      return new URL(verificationUri.value)
    } catch {
      return null
    }
  })
  const baseUrl = computed(() => (parsedUri.value ? `${parsedUri.value.protocol}//${parsedUri.value.host}` : null))
  const displayVerificationUri = computed(() => {
    if (verificationUri.value === null) return null
    if (!parsedUri.value) return verificationUri.value
    const shown = new URL(parsedUri.value.href)
    shown.searchParams.delete('callback_uri')
    return shown.toString()
  })
  const signupUrl = computed(() => (baseUrl.value === null ? null : `${baseUrl.value}/user/signup`))

  function forgetFlow(): void {
    deviceCode.value = null
    userCode.value = null
    verificationUri.value = null
  }

  function adoptStatus(status: StatusResponse): void {
    authError.value = null
    hasCredentials.value = status.connected
    reauthRequired.value = status.reauth_required === true
    stateError.value = status.state_error ?? null
    isAuthenticated.value = status.authenticated
    user.value = status.user ?? null
    organization.value = status.organization ?? null
    if (!status.authenticated) user.value = null
  }

  async function startAuth(addProfile = false): Promise<AuthStartResponse> {
    authError.value = null
    try {
      const answer = await api.startAuth(addProfile)
      deviceCode.value = answer.device_code
      userCode.value = answer.user_code
      verificationUri.value = answer.verification_uri
      pollInterval.value = answer.interval * 1000
      return answer
    } catch (error) {
      console.error('Failed to start authentication:', error)
      authError.value =
        error instanceof ApiError && error.status === 409 ? 'login.errors.startAuthRefused' : 'login.errors.startAuthFailed'
      throw error
    }
  }

  async function pollAuth(): Promise<AuthPollResponse> {
    if (deviceCode.value === null) throw new Error('No device code available')
    let answer: AuthPollResponse
    try {
      answer = await api.pollAuth(deviceCode.value)
    } catch (error) {
      console.error('Failed to poll authentication:', error)
      authError.value = 'login.errors.pollFailed'
      throw error
    }
    const outcomes: Record<string, string> = {
      denied: 'login.errors.denied',
      expired: 'login.errors.expired',
      error: 'login.errors.serverError',
    }
    if (answer.status === 'approved') {
      isAuthenticated.value = true
      user.value = answer.user ?? null
      organization.value = answer.organization ?? null
      forgetFlow()
    } else if (Object.hasOwn(outcomes, answer.status)) {
      if (typeof answer.error === 'string') console.error(`Auth poll returned ${answer.status}: ${answer.error}`)
      authError.value = outcomes[answer.status]
      forgetFlow()
    }
    return answer
  }

  function abandonAuth(): void {
    forgetFlow()
  }

  async function cancelAuth(): Promise<void> {
    await api.cancelAuth()
    forgetFlow()
    authError.value = null
  }

  async function logout(): Promise<void> {
    await api.logout()
    isAuthenticated.value = false
    user.value = null
    organization.value = null
    forgetFlow()
    authError.value = null
  }

  async function checkAuthStatus(): Promise<boolean> {
    try {
      adoptStatus(await api.getStatus())
      return true
    } catch (error) {
      console.error('Failed to read auth status:', error)
      authError.value = 'login.errors.statusUnavailable'
      return false
    }
  }

  async function syncAuthStatus(): Promise<void> {
    adoptStatus(await api.syncStatus())
  }

  function settled(): boolean {
    return stateError.value !== null || isAuthenticated.value || !hasCredentials.value || reauthRequired.value
  }

  async function resolveAuthStatus(attempts = 20, delayMs = 500): Promise<void> {
    for (let i = 0; i < attempts; i += 1) {
      if ((await checkAuthStatus()) && settled()) return
      await delay(delayMs)
    }
  }

  return {
    isAuthenticated, hasCredentials, reauthRequired, stateError, deviceCode, userCode, verificationUri, user,
    organization, pollInterval, authError, isAuthenticating, baseUrl, displayVerificationUri, signupUrl,
    startAuth, pollAuth, abandonAuth, cancelAuth, logout, checkAuthStatus, syncAuthStatus, resolveAuthStatus,
  }
})

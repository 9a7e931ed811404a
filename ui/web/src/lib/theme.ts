import { readonly, ref } from 'vue'
import { shellInvoke } from './bridge'

export type ThemeOption = 'system' | 'light' | 'dark'
export const themeOptions: readonly ThemeOption[] = ['system', 'light', 'dark']
const themeStorageKey = 'ormavel-theme'
const darkQuery = '(prefers-color-scheme: dark)'

function storedPreference(): ThemeOption {
  try {
    const value = window.localStorage.getItem(themeStorageKey)
    if (value === 'system' || value === 'light' || value === 'dark') return value
  } catch {
    // No storage: the system decides.
  }
  return 'system'
}

const preference = ref<ThemeOption>(storedPreference())
const syncError = ref<unknown>(null)
export const themePreference = readonly(preference)
export const themeSyncError = readonly(syncError)

function systemDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(darkQuery).matches
}

function applyDarkClass(): void {
  const dark = preference.value === 'dark' || (preference.value === 'system' && systemDark())
  document.documentElement.classList.toggle('dark', dark)
}

export async function syncWindowTheme(): Promise<void> {
  const value = preference.value === 'system' ? null : preference.value
  try {
    await shellInvoke('plugin:window|set_theme', { label: 'main', value })
    syncError.value = null
  } catch (error) {
    syncError.value = error
    throw error
  }
}

export function initTheme(): void {
  applyDarkClass()
  if (typeof window.matchMedia === 'function') {
    window.matchMedia(darkQuery).addEventListener('change', applyDarkClass)
  }
  syncWindowTheme().catch((error: unknown) => console.error('theme.syncWindowTheme', error))
}

export async function setThemePreference(option: ThemeOption): Promise<void> {
  try {
    window.localStorage.setItem(themeStorageKey, option)
  } catch {
    // Kept for this run only.
  }
  preference.value = option
  applyDarkClass()
  await syncWindowTheme()
}

import { createI18n } from 'vue-i18n'
import en from '@/translations/en.json'
import sk from '@/translations/sk.json'
import cs from '@/translations/cs.json'

export type LanguageCode = 'en' | 'sk' | 'cs'

export const supportedLanguages: ReadonlyArray<{ code: LanguageCode; name: string }> = [
  { code: 'en', name: 'English' },
  { code: 'sk', name: 'Slovenčina' },
  { code: 'cs', name: 'Čeština' },
]

export const languageStorageKey = 'ormavel-language'
export const languageChangedEvent = 'ormavel-language-changed'

function isLanguageCode(value: unknown): value is LanguageCode {
  return value === 'en' || value === 'sk' || value === 'cs'
}

export function detectLocale(): LanguageCode {
  let stored: string | null = null
  try {
    stored = window.localStorage.getItem(languageStorageKey)
  } catch {
    stored = null
  }
  if (isLanguageCode(stored)) return stored
  const head = (window.navigator.language ?? '').split('-')[0]
  if (head === 'sk' || head === 'cs') return head
  return 'en'
}

// One; two to four; other. With fewer than three forms: one; other.
export function skCsPluralRule(choice: number, choicesLength: number): number {
  const n = Math.abs(choice)
  if (choicesLength < 3) return n === 1 ? 0 : 1
  if (n === 1) return 0
  if (n === 2 || n === 3 || n === 4) return 1
  return 2
}

function englishPluralRule(choice: number, choicesLength: number): number {
  if (choicesLength < 2) return 0
  return choice === 1 ? 0 : 1
}

const startLocale = detectLocale()

export const translator = createI18n({
  legacy: false,
  globalInjection: false,
  locale: startLocale,
  fallbackLocale: startLocale,
  messages: { en, sk, cs },
  pluralRules: { sk: skCsPluralRule, cs: skCsPluralRule, en: englishPluralRule },
  missingWarn: false,
  fallbackWarn: false,
})

type Named = Record<string, unknown>

export function t(key: string, named?: Named, count?: number): string {
  const translate = translator.global.t as (k: string, ...rest: unknown[]) => string
  if (count !== undefined) return translate(key, named ?? {}, count)
  if (named !== undefined) return translate(key, named)
  return translate(key)
}

export function currentLocale(): LanguageCode {
  return translator.global.locale.value as LanguageCode
}

export function setLocale(code: string): void {
  if (!isLanguageCode(code)) return
  translator.global.locale.value = code
  try {
    window.localStorage.setItem(languageStorageKey, code)
  } catch {
    // A page without storage still switches for this run.
  }
  window.dispatchEvent(new CustomEvent(languageChangedEvent, { detail: code }))
}

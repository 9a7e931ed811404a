import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { detectLocale, languageChangedEvent, setLocale, skCsPluralRule, t, type LanguageCode } from '@/i18n'

type Tree = { [key: string]: string | Tree }
const root = join(__dirname, '..')
const languages: LanguageCode[] = ['en', 'sk', 'cs']
const raw = Object.fromEntries(
  languages.map((code) => [code, JSON.parse(readFileSync(join(root, 'translations', `${code}.json`), 'utf8')) as Tree]),
) as Record<LanguageCode, Tree>
const siteUrl = process.env.ORMAVEL_SITE_URL || 'https://ormavel.example'

function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key
    if (typeof value === 'string') out.set(path, value)
    else for (const [k, v] of leaves(value, path)) out.set(k, v)
  }
  return out
}

const allowedPlaceholders = new Set(
  ('bytes code count created current date days done error files h hours item kind m max min n name operation path ' +
    'paths percent plan reason retention schedule skipped target term time total used value version').split(' '),
)

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort()
}

const catalogues = Object.fromEntries(languages.map((code) => [code, leaves(raw[code])])) as Record<
  LanguageCode,
  Map<string, string>
>

beforeEach(() => {
  setLocale('en')
  window.localStorage.clear()
})

const pluralKeys = [
  'dashboard.runningSummary', 'dashboard.protectedSummary', 'dashboard.attentionPlans', 'dashboard.planMorePaths',
  'dashboard.planFiles', 'backupSets.everyNMinutes', 'backupSets.retentionDays', 'restore.files', 'restore.restoringItems',
  'restore.outcome.completed', 'restore.restoreEverythingSummary', 'restore.showMore', 'onboarding.summaryPathsMany',
  'onboarding.summaryRetention', 'time.minutesAgo', 'time.hoursAgo',
]

const groups = (
  'app common nav shell login stateError dashboard activity backupSets restore settings onboarding tour help glossary ' +
  'emptyStates checklist units progress errors time updates profiles'
).split(' ')

describe('catalogues', () => {
  it('hold the 708 keys of the 23 groups in every language', () => {
    for (const code of languages) {
      expect([code, Object.keys(raw[code])]).toEqual([code, groups])
      expect([code, catalogues[code].size]).toEqual([code, 708])
    }
  })

  it('hold plural texts exactly under the plural keys, with two English and three Slovak and Czech forms', () => {
    for (const code of languages) {
      const plural = [...catalogues[code]].filter(([, text]) => text.includes(' | ')).map(([key]) => key).sort()
      const expected = code === 'en' ? pluralKeys.filter((key) => key !== 'restore.showMore') : pluralKeys
      expect([code, plural]).toEqual([code, [...expected].sort()])
      for (const key of pluralKeys) {
        const forms = catalogues[code].get(key)!.split(' | ')
        const count = code !== 'en' ? 3 : key === 'restore.showMore' ? 1 : 2
        expect([code, key, forms.length]).toEqual([code, key, count])
      }
    }
  })

  it('hold a text for every value of the keys built at run time', () => {
    const families: Array<[string, string[], string[]]> = [
      ['glossary', ('backupSet scheduleDaily scheduleContinuous scheduleInterval scheduleManual runMissed excludePatterns ' +
        'retention snapshot encryption recoveryPhrase reinstall quota otherDeviceSets paused statuses activity updateFlow ' +
        'background operationCard').split(' '), ['title', 'body']],
      ['help.page', ['dashboard', 'plans', 'restore', 'settings'], ['']],
      ['tour.ui.task', ['createPlan', 'plans', 'restore', 'settings'], ['']],
      ['checklist.items', ['firstPlan', 'firstBackup', 'recoveryPhrase', 'firstRestore'], ['title', 'action']],
    ]
    for (const code of languages) {
      for (const [prefix, values, leavesOf] of families) {
        for (const value of values) {
          for (const leaf of leavesOf) {
            const key = [prefix, value, leaf].filter(Boolean).join('.')
            expect([code, key, catalogues[code].has(key)]).toEqual([code, key, true])
          }
        }
      }
      const steps = [...catalogues[code].keys()].filter((key) => key.startsWith('tour.steps.'))
      const ids = new Set(steps.map((key) => key.split('.')[2]))
      const usages = steps.filter((key) => key.endsWith('.usage')).map((key) => key.split('.')[2]).sort()
      expect([code, ids.size, steps.length]).toEqual([code, 29, 29 * 2 + 8])
      expect([code, usages]).toEqual([
        code,
        ['account', 'background', 'dashboardActivity', 'dashboardHero', 'planSchedule', 'restoreSnapshots', 'settingsBackup', 'settingsOpen'],
      ])
    }
  })

  it('hold the same keys and placeholder names in all three languages', () => {
    const keys = [...catalogues.en.keys()].sort()
    for (const code of languages) {
      expect([...catalogues[code].keys()].sort()).toEqual(keys)
      for (const key of keys) {
        expect([code, key, placeholders(catalogues[code].get(key)!)]).toEqual([code, key, placeholders(catalogues.en.get(key)!)])
      }
    }
  })

  it('use only the known placeholder names and plain braces', () => {
    for (const code of languages) {
      for (const [key, text] of catalogues[code]) {
        for (const name of placeholders(text)) expect([key, allowedPlaceholders.has(name)]).toEqual([key, true])
        expect([key, text.replace(/\{\w+\}/g, '').match(/[{}]/)]).toEqual([key, null])
      }
    }
  })

  it('render every text as plain text with only its placeholders filled', () => {
    for (const code of languages) {
      setLocale(code)
      for (const [key, text] of catalogues[code]) {
        const names = placeholders(text)
        const named = Object.fromEntries(names.map((n) => [n, `<${n}:${code}>`]))
        const forms = text.split(' | ')
        const count = 5
        const form = forms.length === 1 ? forms[0] : code === 'en' ? forms[1] : forms[skCsPluralRule(count, forms.length)]
        const expected = form.replaceAll('ORMAVEL_SITE', siteUrl).replace(/\{(\w+)\}/g, (_m, n: string) => named[n])
        const rendered = forms.length > 1 ? t(key, named, count) : t(key, named)
        expect([code, key, rendered]).toEqual([code, key, expected])
      }
    }
  })
})

describe('plural forms', () => {
  it.each([
    [1, 0], [2, 1], [4, 1], [5, 2], [0, 2], [21, 2], [22, 2], [1.5, 2],
  ])('Slovak and Czech count %d takes form %d of three', (count, form) => {
    expect(skCsPluralRule(count, 3)).toBe(form)
    for (const code of ['sk', 'cs'] as const) {
      setLocale(code)
      const forms = catalogues[code].get('time.minutesAgo')!.split(' | ')
      expect(t('time.minutesAgo', {}, count)).toBe(forms[form].replace('{count}', String(count)))
    }
  })

  it('English takes the first form for 1 and the second for 0 and more', () => {
    expect(t('time.minutesAgo', {}, 1)).toBe('1 minute ago')
    expect(t('time.minutesAgo', {}, 0)).toBe('0 minutes ago')
    expect(t('time.hoursAgo', {}, 3)).toBe('3 hours ago')
  })

  it('shows a named count that is already a display text while the third argument picks the form', () => {
    setLocale('sk')
    expect(t('time.minutesAgo', { count: '1 234' }, 1234)).toBe('pred 1 234 minútami')
  })
})

describe('language choice', () => {
  function withNavigator(language: string, run: () => void): void {
    const spy = vi.spyOn(window.navigator, 'language', 'get').mockReturnValue(language)
    try {
      run()
    } finally {
      spy.mockRestore()
    }
  }

  it.each([
    [null, 'cs-CZ', 'cs'], ['de', 'cs-CZ', 'cs'], [null, 'sk', 'sk'], [null, 'sk-SK', 'sk'], [null, 'en-GB', 'en'],
    [null, 'pl', 'en'], [null, 'de-AT', 'en'], ['sk', 'cs', 'sk'], ['SK', 'en', 'en'],
  ])('stored %j with navigator %s starts in %s', (stored, navigatorLanguage, expected) => {
    if (stored !== null) window.localStorage.setItem('ormavel-language', stored)
    withNavigator(navigatorLanguage, () => expect(detectLocale()).toBe(expected))
    expect(window.localStorage.getItem('ormavel-language')).toBe(stored)
  })

  it('switches, stores and announces a known code and ignores any other', () => {
    const seen: string[] = []
    const listener = (event: Event) => seen.push((event as CustomEvent<string>).detail)
    window.addEventListener(languageChangedEvent, listener)
    window.localStorage.clear()
    setLocale('SK')
    setLocale('de')
    expect(window.localStorage.getItem('ormavel-language')).toBeNull()
    setLocale('cs')
    window.removeEventListener(languageChangedEvent, listener)
    expect(seen).toEqual(['cs'])
    expect(window.localStorage.getItem('ormavel-language')).toBe('cs')
    expect(t('nav.settings')).toBe('Nastavení')
  })

  it('shows a key that no catalogue holds as its dotted path', () => {
    expect(t('nav.nothingHere')).toBe('nav.nothingHere')
  })
})

describe('sources', () => {
  function files(dir: string): string[] {
    return readdirSync(dir).flatMap((name) => {
      const path = join(dir, name)
      return statSync(path).isDirectory() ? files(path) : [path]
    })
  }

  it('never render markup from a text', () => {
    const offenders = files(root)
      .filter((path) => /\.(vue|ts)$/.test(path) && !path.endsWith('.test.ts'))
      .filter((path) => /v-html|innerHTML|outerHTML|insertAdjacentHTML/.test(readFileSync(path, 'utf8')))
    expect(offenders).toEqual([])
  })
})

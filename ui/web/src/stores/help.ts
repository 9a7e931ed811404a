import { defineStore } from 'pinia'
import { ref } from 'vue'

export const helpTours = [
  { tour: 'main', key: 'help.startMain' },
  { tour: 'plans', key: 'help.startPlans' },
  { tour: 'createPlan', key: 'help.startCreatePlan' },
  { tour: 'restore', key: 'help.startRestore' },
  { tour: 'settings', key: 'help.startSettings' },
] as const

export type HelpTourId = (typeof helpTours)[number]['tour']

export const glossaryTerms = [
  'backupSet', 'scheduleDaily', 'scheduleContinuous', 'scheduleInterval', 'scheduleManual', 'runMissed', 'excludePatterns',
  'retention', 'snapshot', 'encryption', 'recoveryPhrase', 'reinstall', 'quota', 'otherDeviceSets', 'paused', 'statuses',
  'activity', 'updateFlow', 'background', 'operationCard',
] as const

export type GlossaryTerm = (typeof glossaryTerms)[number]

const pageHelp: Record<string, string> = {
  '/': 'help.page.dashboard',
  '/backup-sets': 'help.page.plans',
  '/restore': 'help.page.restore',
  '/settings': 'help.page.settings',
}

// The catalogue key of the page text for a route path, or null where no page text exists.
export function pageHelpKey(path: string): string | null {
  return pageHelp[path] ?? null
}

export const useHelpStore = defineStore('help', () => {
  const open = ref(false)
  const term = ref<string | null>(null)

  function show(glossaryTerm?: string): void {
    term.value = glossaryTerm ?? null
    open.value = true
  }

  function hide(): void {
    open.value = false
    term.value = null
  }

  function toggle(): void {
    if (open.value) hide()
    else show()
  }

  return { open, term, show, hide, toggle }
})

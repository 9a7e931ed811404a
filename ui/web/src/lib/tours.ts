// The guided tours: which page each step shows, what it points at and what plays before it.

export type TourId = 'main' | 'plans' | 'createPlan' | 'restore' | 'settings'
export type TourHookName = 'createModal' | 'restoreStep1' | 'restoreStep2' | 'restoreStep3' | 'restoreStep4'
export type DemoRule = 'auto' | 'always' | 'never'

export interface TourBeat { target: string; labelKey: string; click: 'real' | 'visual' }

export interface TourStep {
  id: string
  route: string
  target: string | null
  beats?: TourBeat[]
  before?: TourHookName
  after?: TourHookName
}

export interface TourDefinition { id: TourId; demo: DemoRule; steps: TourStep[] }

export const tourIds: readonly TourId[] = ['main', 'plans', 'createPlan', 'restore', 'settings']
export const tourHookNames: readonly TourHookName[] = [
  'createModal', 'restoreStep1', 'restoreStep2', 'restoreStep3', 'restoreStep4',
]

const beatLabels: Record<string, string> = {
  'nav-dashboard': 'nav.dashboard',
  'nav-backup-sets': 'nav.backupSets',
  'nav-restore': 'nav.restore',
  'nav-settings': 'nav.settings',
  'sets-add': 'backupSets.addBackupSet',
  'sets-card-run': 'backupSets.runNow',
  'plan-save': 'backupSets.create',
  'restore-next': 'restore.next',
  'restore-start': 'restore.startRestore',
}

function beats(click: 'real' | 'visual', ...targets: string[]): TourBeat[] {
  return targets.map((target) => ({ target, labelKey: beatLabels[target]!, click }))
}

const mainSteps: TourStep[] = [
  { id: 'intro', route: '/', target: null },
  { id: 'concepts', route: '/', target: null },
  { id: 'dashboardHero', route: '/', target: 'dashboard-hero' },
  { id: 'dashboardSets', route: '/', target: 'dashboard-sets' },
  { id: 'dashboardActivity', route: '/', target: 'dashboard-activity' },
  { id: 'nav', route: '/', target: 'nav', beats: beats('visual', 'nav-dashboard', 'nav-backup-sets', 'nav-restore', 'nav-settings') },
  { id: 'account', route: '/', target: 'account' },
  { id: 'outro', route: '/', target: null },
]

const plansSteps: TourStep[] = [
  { id: 'runFindPlan', route: '/backup-sets', target: 'sets-card', beats: beats('real', 'nav-backup-sets') },
  { id: 'runStart', route: '/backup-sets', target: 'sets-card-run', beats: beats('visual', 'sets-card-run') },
  { id: 'runResultPlan', route: '/backup-sets', target: 'sets-card-facts' },
  { id: 'runResultActivity', route: '/', target: 'dashboard-activity', beats: beats('real', 'nav-dashboard') },
]

const planStep = (id: string, target: string, extra: Partial<TourStep> = {}): TourStep =>
  ({ id, route: '/backup-sets', target, before: 'createModal', ...extra })

const createPlanSteps: TourStep[] = [
  { id: 'createPlanOpen', route: '/backup-sets', target: 'plan-dialog', beats: beats('real', 'nav-backup-sets', 'sets-add'), after: 'createModal' },
  planStep('planName', 'plan-name'),
  planStep('planPaths', 'plan-paths'),
  planStep('planExclude', 'plan-exclude'),
  planStep('planSchedule', 'plan-schedule'),
  planStep('planRetention', 'plan-retention'),
  planStep('planSave', 'plan-save', { beats: beats('visual', 'plan-save') }),
]

const restoreSteps: TourStep[] = [
  { id: 'restoreOpen', route: '/restore', target: 'restore-steps', beats: beats('real', 'nav-restore'), before: 'restoreStep1' },
  { id: 'restorePlan', route: '/restore', target: 'restore-plan', before: 'restoreStep1' },
  { id: 'restoreSnapshots', route: '/restore', target: 'restore-snapshots', beats: beats('visual', 'restore-next'), before: 'restoreStep2' },
  { id: 'restoreMode', route: '/restore', target: 'restore-mode', beats: beats('visual', 'restore-next'), before: 'restoreStep3' },
  { id: 'restoreDestination', route: '/restore', target: 'restore-destination', beats: beats('visual', 'restore-next'), before: 'restoreStep4' },
  { id: 'restoreStart', route: '/restore', target: 'restore-summary', beats: beats('visual', 'restore-start'), before: 'restoreStep4' },
]

const settingsSteps: TourStep[] = [
  { id: 'settingsOpen', route: '/settings', target: 'settings-security', beats: beats('real', 'nav-settings') },
  { id: 'settingsRecoveryImport', route: '/settings', target: 'settings-recovery-import' },
  { id: 'settingsBackup', route: '/settings', target: 'settings-backup' },
  { id: 'background', route: '/settings', target: null },
]

export const tourDefinitions: Readonly<Record<TourId, TourDefinition>> = {
  main: { id: 'main', demo: 'auto', steps: mainSteps },
  plans: { id: 'plans', demo: 'always', steps: plansSteps },
  createPlan: { id: 'createPlan', demo: 'always', steps: createPlanSteps },
  restore: { id: 'restore', demo: 'always', steps: restoreSteps },
  settings: { id: 'settings', demo: 'never', steps: settingsSteps },
}

export const stepsWithUsage: ReadonlySet<string> = new Set([
  'dashboardHero', 'dashboardActivity', 'account', 'planSchedule', 'restoreSnapshots', 'settingsOpen', 'settingsBackup',
  'background',
])

export type TourStopReason = 'finish' | 'close' | 'skip' | 'signedOut' | 'route' | 'interrupted'

export const tourStopMessages: Partial<Record<TourStopReason, string>> = {
  route: 'tour.errors.routeMismatch',
  interrupted: 'tour.errors.interrupted',
}

export function isTourId(value: string): value is TourId {
  return (tourIds as readonly string[]).includes(value)
}

import { t } from '@/i18n'
import type { Activity, BackupSet, OperationStatus, StatusResponse } from '@/api/types'
import { displayLocale, effectiveStatus, formatBytes, isPlanActive } from './format'

export const storageWarnRatio = 0.9
export const longMessageChars = 320

export interface StorageFacts {
  known: boolean
  usedRatio: number
  percentText: string
  barValue: number
  quotaFull: boolean
  warning: boolean
}

const percentFormat = new Intl.NumberFormat(displayLocale, { maximumFractionDigits: 1 })

function newestBackupOutcome(activities: Activity[]): Activity | undefined {
  return activities.find((a) => a.activity_type === 'backup_completed' || a.activity_type === 'backup_failed')
}

export function storageFacts(status: StatusResponse | null, activities: Activity[]): StorageFacts {
  const known = status !== null && status.quota_total > 0
  const usedRatio = known && status ? status.quota_used / status.quota_total : 0
  const quotaFull = (known && usedRatio >= 1) || newestBackupOutcome(activities)?.error_code === 'quota_exceeded'
  return {
    known,
    usedRatio,
    percentText: t('dashboard.storagePercent', { value: percentFormat.format(usedRatio * 100) }),
    barValue: Math.round(Math.min(100, usedRatio * 100) * 10) / 10,
    quotaFull,
    warning: known && usedRatio >= storageWarnRatio && !quotaFull,
  }
}

export type Tone = 'ok' | 'warn' | 'run' | 'plain'

export interface AttentionItem {
  id: string
  tone: 'err' | 'warn'
  heading?: string
  text: string
  plan?: BackupSet
  action?: 'run' | 'settings'
}

const tagShape = /<[a-z][^>]*>/i

// Activity messages are shown as text, never as markup; markup in them is reduced to its words.
export function plainActivityText(text: string): string {
  if (!tagShape.test(text)) return text
  const reduced = text
    .replace(/<style\b[\s\S]*?<\/style\s*>/gi, ' ')
    .replace(/<script\b[\s\S]*?<\/script\s*>/gi, ' ')
    .replace(/<\/?[a-z][^>]*>/gi, ' ')
    .replace(/&nbsp;/gi, ' ')
    .replace(/\s+/g, ' ')
    .trim()
  return reduced === '' ? t('dashboard.activityMessageUnreadable') : reduced
}

const dateTimeFormat = new Intl.DateTimeFormat(displayLocale, {
  day: 'numeric', month: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit',
})
const timeFormat = new Intl.DateTimeFormat(displayLocale, { hour: '2-digit', minute: '2-digit' })

function formatParam(name: string, value: unknown): unknown {
  if (name === 'bytes') return formatBytes(Number(value))
  if (name === 'created') return dateTimeFormat.format(new Date(String(value)))
  if (name === 'reason') return t(`activity.reason.${String(value)}`)
  if (name === 'error') return plainActivityText(String(value))
  return value
}

export function activityText(activity: Activity): string {
  const params = activity.params
  if (params === null || params === undefined || typeof params !== 'object' || Array.isArray(params)) {
    if (activity.error_code === 'subscription_required') return t('errors.subscriptionRequired')
    return plainActivityText(activity.message)
  }
  const named: Record<string, unknown> = {}
  for (const [name, value] of Object.entries(params)) named[name] = formatParam(name, value)
  const legacy = 'snapshot' in params ? 'legacy.' : ''
  return t(`activity.${legacy}${activity.activity_type}`, named)
}

export function activityTone(type: string): 'st-err' | 'st-ok' | null {
  const lower = type.toLowerCase()
  if (lower.includes('error') || lower.includes('fail')) return 'st-err'
  if (lower.includes('complete')) return 'st-ok'
  return null
}

function localMidnight(ms: number): number {
  const day = new Date(ms)
  day.setHours(0, 0, 0, 0)
  return day.getTime()
}

export function activityTimeLabel(timestamp: string, nowMs: number): string {
  const stamp = Date.parse(timestamp)
  const days = Math.round((localMidnight(nowMs) - localMidnight(stamp)) / 86400000)
  const time = timeFormat.format(new Date(stamp))
  if (days === 0) return t('time.todayAt', { time })
  if (days === 1) return t('time.yesterdayAt', { time })
  return dateTimeFormat.format(new Date(stamp))
}

export function isLongText(text: string): boolean {
  return text.length > longMessageChars || text.includes('\n') || tagShape.test(text)
}

export function planFailureText(plan: BackupSet, activities: Activity[]): string {
  const failure = activities.find((a) => a.activity_type === 'backup_failed' && a.backup_set_name === plan.name)
  return failure ? activityText(failure) : t('dashboard.planFailed', { plan: plan.name })
}

export function attentionItems(plans: BackupSet[], activities: Activity[], storage: StorageFacts): AttentionItem[] {
  const items: AttentionItem[] = []
  for (const plan of plans) {
    const shown = effectiveStatus(plan)
    if (shown === 'error') {
      items.push({ id: `error-${plan.id}`, tone: 'err', text: planFailureText(plan, activities), plan, action: 'run' })
    } else if (shown === 'needs_recovery_key') {
      items.push({
        id: `key-${plan.id}`, tone: 'warn', heading: plan.name, text: t('backupSets.statusHelp.needs_recovery_key'),
        plan, action: 'settings',
      })
    }
  }
  if (storage.quotaFull) items.push({ id: 'quota', tone: 'err', text: t('errors.quotaExceeded') })
  else if (storage.warning) {
    items.push({ id: 'storage', tone: 'warn', text: t('dashboard.storageNearlyFull', { percent: storage.percentText }) })
  }
  return items
}

export interface HeroInput {
  status: StatusResponse | null
  statusError: string | null
  plans: BackupSet[]
  plansLoaded: boolean
  plansError: string | null
  attention: AttentionItem[]
}

export interface HeroState {
  tone: Tone
  title: string
  subtitle?: string
  progress?: number
  action?: 'restore' | 'create' | 'retry' | 'reconnect'
}

export function heroState(input: HeroInput): HeroState {
  const { status, plans } = input
  if (status === null) {
    if (input.statusError) {
      return { tone: 'plain', title: t('dashboard.stateUnavailable'), subtitle: input.statusError, action: 'retry' }
    }
    return { tone: 'plain', title: t('common.loading') }
  }
  if (!input.plansLoaded) {
    if (input.plansError) {
      return { tone: 'plain', title: t('dashboard.stateUnavailable'), subtitle: input.plansError, action: 'retry' }
    }
    return { tone: 'plain', title: t('common.loading') }
  }
  if (!status.connected || input.attention.length > 0) {
    const planIssues = input.attention.filter((item) => item.plan !== undefined).length
    let subtitle: string
    if (!status.connected) subtitle = t('dashboard.disconnectedHint')
    else if (planIssues > 0) subtitle = t('dashboard.attentionPlans', { count: planIssues }, planIssues)
    else subtitle = t('dashboard.attentionBelow')
    return {
      tone: 'warn', title: t('dashboard.stateAttention'), subtitle, action: status.connected ? 'restore' : 'reconnect',
    }
  }
  if (plans.length === 0) {
    return {
      tone: 'plain', title: t('dashboard.noBackupSets'), subtitle: t('dashboard.createBackupSetPrompt'), action: 'create',
    }
  }
  const operation: OperationStatus | null = status.current_operation
  if (operation) {
    const type = operation.operation_type
    const title = type === 'backup' ? t('dashboard.stateRunning')
      : type === 'restore' ? t('shell.activeRestore') : t('shell.activeOperation')
    const subtitle = type === 'backup' ? t('dashboard.runningSummary', { count: 1 }, 1) : (operation.backup_set_name ?? '')
    return { tone: 'run', title, subtitle, progress: operation.progress, action: 'restore' }
  }
  const active = plans.filter(isPlanActive).length
  if (active === 0) {
    return { tone: 'plain', title: t('dashboard.statePaused'), subtitle: t('dashboard.statePausedHint'), action: 'restore' }
  }
  if (status.last_backup) {
    return {
      tone: 'ok', title: t('dashboard.stateProtected'),
      subtitle: t('dashboard.protectedSummary', { count: active }, active), action: 'restore',
    }
  }
  return { tone: 'plain', title: t('dashboard.stateFirstBackup'), subtitle: t('dashboard.stateFirstBackupHint') }
}

export function planPathsText(plan: BackupSet): string {
  if (plan.paths.length === 0) return t('backupSets.noPaths')
  if (plan.paths.length === 1) return plan.paths[0]
  const others = plan.paths.length - 1
  return t('dashboard.planMorePaths', { path: plan.paths[0], count: others }, others)
}

export function planProgress(plan: BackupSet, operation: OperationStatus | null): number | null {
  if (operation === null || operation.operation_type !== 'backup' || operation.backup_set_name !== plan.name) return null
  return Math.round(Math.min(100, Math.max(0, operation.progress)))
}

import { t } from '@/i18n'
import type { Activity, CreateBackupSetData, StatusResponse } from '@/api/types'

export type WizardSchedule = 'daily' | 'continuous' | 'manual'

export const retentionChoices = [
  { days: 7, label: 'backupSets.retentionLowLabel', description: 'backupSets.retentionLowDescription' },
  { days: 30, label: 'backupSets.retentionBalancedLabel', description: 'backupSets.retentionBalancedDescription' },
  { days: 90, label: 'backupSets.retentionLongLabel', description: 'backupSets.retentionLongDescription' },
] as const

export type RetentionChoice = (typeof retentionChoices)[number]

export function wizardBounds(status: StatusResponse | null): { min: number; max: number } {
  return {
    min: status?.subscription?.retention_days_min ?? 1,
    max: status?.subscription?.retention_days_max ?? 3650,
  }
}

export function offeredRetentions(status: StatusResponse | null): RetentionChoice[] {
  if (status === null) return []
  const { min, max } = wizardBounds(status)
  return retentionChoices.filter((choice) => choice.days >= min && choice.days <= max)
}

// The nearest offered choice; on equal distance the earlier one. Nothing offered: the lower bound.
export function fitRetention(days: number, status: StatusResponse | null): number {
  const offered = offeredRetentions(status)
  if (offered.length === 0) return wizardBounds(status).min
  if (offered.some((choice) => choice.days === days)) return days
  let best = offered[0].days
  for (const choice of offered) {
    if (Math.abs(choice.days - days) < Math.abs(best - days)) best = choice.days
  }
  return best
}

export function defaultPlanName(userName: string): string {
  return userName !== '' ? t('onboarding.planDefaultName', { name: userName }) : t('onboarding.planDefaultNameFallback')
}

export function wizardPlan(
  name: string, paths: string[], schedule: WizardSchedule, time: string, retentionDays: number,
): CreateBackupSetData {
  const daily = schedule === 'daily'
  return {
    name,
    paths: [...paths],
    exclude_patterns: [],
    schedule_type: schedule,
    schedule_interval_minutes: null,
    schedule_time: daily ? time : null,
    run_missed_schedule: daily,
    retention_days: retentionDays,
  }
}

export function summaryLine(paths: number, schedule: WizardSchedule, time: string, days: number): string {
  const pathsText = paths === 1 ? t('onboarding.summaryPathsOne') : t('onboarding.summaryPathsMany', { n: paths }, paths)
  const scheduleText = schedule === 'daily'
    ? t('onboarding.summarySchedule.daily', { time })
    : t(`onboarding.summarySchedule.${schedule}`)
  return t('onboarding.summaryLine', {
    paths: pathsText,
    schedule: scheduleText,
    retention: t('onboarding.summaryRetention', { days }, days),
  })
}

const runEndings = ['backup_completed', 'backup_failed', 'backup_cancelled', 'backup_skipped', 'backup_waiting_for_connection']

// Whether the log holds an end of the plan's run that is not older than the request at `since` (ms).
export function runEndedSince(activities: readonly Activity[], planName: string, since: number): boolean {
  return activities.some((activity) =>
    runEndings.includes(activity.activity_type) && activity.backup_set_name === planName &&
    Date.parse(activity.timestamp) >= since)
}

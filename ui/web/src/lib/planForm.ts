import { t } from '@/i18n'
import type { BackupSet, CreateBackupSetData } from '@/api/types'

export const maxIntervalMinutes = 20160

export interface RetentionBounds { min: number; max: number }

export type PlanFormErrors = Partial<Record<'name' | 'paths' | 'interval' | 'time' | 'retention', string>>

export function newPlanForm(): CreateBackupSetData {
  return {
    name: '',
    paths: [],
    exclude_patterns: [],
    schedule_type: 'daily',
    schedule_interval_minutes: 60,
    schedule_time: '02:00',
    run_missed_schedule: true,
    retention_days: 30,
  }
}

export function planToForm(plan: BackupSet): CreateBackupSetData {
  return {
    name: plan.name,
    paths: [...plan.paths],
    exclude_patterns: [...plan.exclude_patterns],
    schedule_type: plan.schedule_type === 'periodic' ? 'interval' : plan.schedule_type,
    schedule_interval_minutes: plan.schedule_interval_minutes ?? null,
    schedule_time: plan.schedule_time ?? null,
    run_missed_schedule: plan.run_missed_schedule,
    retention_days: plan.retention_days,
  }
}

function isWholeNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value)
}

export function validatePlanForm(form: CreateBackupSetData, bounds: RetentionBounds): PlanFormErrors {
  const errors: PlanFormErrors = {}
  if (form.name.trim() === '') errors.name = t('backupSets.validationName')
  if (form.paths.length === 0) errors.paths = t('backupSets.validationPaths')
  if (form.schedule_type === 'interval') {
    const minutes: unknown = form.schedule_interval_minutes
    if (!isWholeNumber(minutes) || minutes < 1 || minutes > maxIntervalMinutes) {
      errors.interval = t('backupSets.validationInterval')
    }
  }
  if (form.schedule_type === 'daily' && (form.schedule_time === null || form.schedule_time === '')) {
    errors.time = t('backupSets.validationTime')
  }
  const days: unknown = form.retention_days
  if (!isWholeNumber(days) || days < bounds.min || days > bounds.max) {
    errors.retention = t('backupSets.validationRetention', { min: bounds.min, max: bounds.max })
  }
  return errors
}

type Schedule = Pick<CreateBackupSetData, 'schedule_type'> &
  Partial<Pick<CreateBackupSetData, 'schedule_interval_minutes' | 'schedule_time'>>

export function scheduleLabel(plan: Schedule): string {
  switch (plan.schedule_type) {
    case 'interval':
    case 'periodic': {
      const minutes = plan.schedule_interval_minutes
      if (minutes === null || minutes === undefined) return t('backupSets.scheduleNotSet')
      return t('backupSets.everyNMinutes', { count: minutes }, minutes)
    }
    case 'daily':
      return plan.schedule_time ? t('backupSets.dailyAt', { time: plan.schedule_time }) : t('backupSets.scheduleNotSet')
    case 'manual':
      return t('backupSets.manual')
    case 'continuous':
      return t('backupSets.continuous')
    default:
      return ''
  }
}

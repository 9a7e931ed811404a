import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '@/i18n'
import type { BackupSet, CreateBackupSetData } from '@/api/types'
import { newPlanForm, planToForm, scheduleLabel, validatePlanForm } from './planForm'

function validForm(changes: Partial<CreateBackupSetData> = {}): CreateBackupSetData {
  return { ...newPlanForm(), name: 'Docs', paths: ['C:\\Users\\eva\\Documents'], ...changes }
}

const bounds = { min: 7, max: 3650 }

function storedPlan(changes: Partial<BackupSet> = {}): BackupSet {
  return {
    id: 'p1', name: 'Photos', paths: ['/home/eva/Pictures'], exclude_patterns: ['*.tmp'], schedule_type: 'daily',
    schedule_interval_minutes: null, schedule_time: '02:00', run_missed_schedule: true, retention_days: 30,
    last_backup: null, status: 'idle', paused: false, total_size: 0, file_count: 0, is_org_mandated: false,
    ...changes,
  }
}

afterEach(() => setLocale('en'))

describe('validatePlanForm', () => {
  it.each([
    ['a valid form', {}, []],
    ['blanks only as name', { name: '   ' }, ['name']],
    ['blanks around a name', { name: '  Docs  ' }, []],
    ['no paths', { paths: [] }, ['paths']],
    ['interval 20160', { schedule_type: 'interval', schedule_interval_minutes: 20160 }, []],
    ['interval 1', { schedule_type: 'interval', schedule_interval_minutes: 1 }, []],
    ['interval 20161', { schedule_type: 'interval', schedule_interval_minutes: 20161 }, ['interval']],
    ['interval 0', { schedule_type: 'interval', schedule_interval_minutes: 0 }, ['interval']],
    ['interval 1.5', { schedule_type: 'interval', schedule_interval_minutes: 1.5 }, ['interval']],
    ['interval null', { schedule_type: 'interval', schedule_interval_minutes: null }, ['interval']],
    ['interval as empty entry', { schedule_type: 'interval', schedule_interval_minutes: '' as unknown as number }, ['interval']],
    ['interval 0 on a daily plan', { schedule_type: 'daily', schedule_interval_minutes: 0 }, []],
    ['daily without time', { schedule_type: 'daily', schedule_time: null }, ['time']],
    ['daily with empty time', { schedule_type: 'daily', schedule_time: '' }, ['time']],
    ['manual without time', { schedule_type: 'manual', schedule_time: null }, []],
    ['retention 6', { retention_days: 6 }, ['retention']],
    ['retention 7', { retention_days: 7 }, []],
    ['retention 3650', { retention_days: 3650 }, []],
    ['retention 3651', { retention_days: 3651 }, ['retention']],
    ['retention 7.5', { retention_days: 7.5 }, ['retention']],
    ['everything wrong', { name: '', paths: [], schedule_type: 'interval', schedule_interval_minutes: null, retention_days: 0 },
      ['name', 'paths', 'interval', 'retention']],
  ] as const)('%s', (_label, changes, invalid) => {
    const errors = validatePlanForm(validForm(changes as Partial<CreateBackupSetData>), bounds)
    expect(Object.keys(errors)).toEqual(invalid)
  })

  it('names the bounds in the retention message', () => {
    expect(validatePlanForm(validForm({ retention_days: 6 }), bounds).retention).toBe(
      'Enter a retention of 7 to 3650 days',
    )
    expect(validatePlanForm(validForm({ name: ' ' }), bounds).name).toBe('Enter a name for the backup plan')
  })
})

describe('planToForm', () => {
  it('opens a stored periodic plan as an interval plan and copies the lists', () => {
    const plan = storedPlan({ schedule_type: 'periodic', schedule_interval_minutes: 90, schedule_time: null })
    const form = planToForm(plan)
    expect(form).toEqual({
      name: 'Photos', paths: ['/home/eva/Pictures'], exclude_patterns: ['*.tmp'], schedule_type: 'interval',
      schedule_interval_minutes: 90, schedule_time: null, run_missed_schedule: true, retention_days: 30,
    })
    form.paths.push('/tmp')
    form.exclude_patterns.length = 0
    expect(plan.paths).toEqual(['/home/eva/Pictures'])
    expect(plan.exclude_patterns).toEqual(['*.tmp'])
  })

  it('starts a new form with the defaults', () => {
    expect(newPlanForm()).toEqual({
      name: '', paths: [], exclude_patterns: [], schedule_type: 'daily', schedule_interval_minutes: 60,
      schedule_time: '02:00', run_missed_schedule: true, retention_days: 30,
    })
  })
})

describe('scheduleLabel', () => {
  const plans: Array<[string, Partial<CreateBackupSetData>]> = [
    ['periodic 90', { schedule_type: 'periodic', schedule_interval_minutes: 90 }],
    ['interval 1', { schedule_type: 'interval', schedule_interval_minutes: 1 }],
    ['interval 3', { schedule_type: 'interval', schedule_interval_minutes: 3 }],
    ['interval 5', { schedule_type: 'interval', schedule_interval_minutes: 5 }],
    ['interval without minutes', { schedule_type: 'interval', schedule_interval_minutes: null }],
    ['daily 02:00', { schedule_type: 'daily', schedule_time: '02:00' }],
    ['daily without time', { schedule_type: 'daily', schedule_time: null }],
    ['manual', { schedule_type: 'manual' }],
    ['continuous', { schedule_type: 'continuous' }],
    ['unknown', { schedule_type: 'weekly' }],
  ]
  const expected: Record<string, string[]> = {
    en: ['Every 90 minutes', 'Every minute', 'Every 3 minutes', 'Every 5 minutes', 'Schedule not set', 'Daily at 02:00',
      'Schedule not set', 'Manual', 'Continuous', ''],
    sk: ['Každých 90 minút', 'Každú minútu', 'Každé 3 minúty', 'Každých 5 minút', 'Rozvrh nie je nastavený',
      'Denne o 02:00', 'Rozvrh nie je nastavený', 'Ručne', 'Nepretržite', ''],
    cs: ['Každých 90 minut', 'Každou minutu', 'Každé 3 minuty', 'Každých 5 minut', 'Rozvrh není nastaven',
      'Denně v 02:00', 'Rozvrh není nastaven', 'Ručně', 'Nepřetržitě', ''],
  }
  it.each(['en', 'sk', 'cs'])('describes schedules in %s', (language) => {
    setLocale(language)
    expect(plans.map(([, plan]) => scheduleLabel(plan as CreateBackupSetData))).toEqual(expected[language])
  })
})

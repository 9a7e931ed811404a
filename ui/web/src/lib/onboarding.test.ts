import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '@/i18n'
import type { Activity, StatusResponse } from '@/api/types'
import { defaultPlanName, fitRetention, offeredRetentions, runEndedSince, summaryLine, wizardPlan } from './onboarding'

function withBounds(min: number | null, max: number | null, subscription = true): StatusResponse {
  return {
    connected: true, authenticated: true, reauth_required: false, state_error: null, last_backup: null,
    current_operation: null, quota_used: 0, quota_total: 0, user: null, organization: null,
    subscription: subscription ? { retention_days_min: min, retention_days_max: max } : null,
  }
}

afterEach(() => setLocale('en'))

describe('retention offer', () => {
  it.each([
    ['14 to 60', withBounds(14, 60), [30], 30],
    ['1 to 20', withBounds(1, 20), [7], 7],
    ['100 to 365', withBounds(100, 365), [], 100],
    ['no subscription', withBounds(null, null, false), [7, 30, 90], 30],
    ['min without max', withBounds(60, null), [90], 90],
    ['7 to 7', withBounds(7, 7), [7], 7],
  ])('%s', (_label, status, offered, fitted) => {
    expect(offeredRetentions(status).map((choice) => choice.days)).toEqual(offered)
    expect(fitRetention(30, status)).toBe(fitted)
  })

  it('offers nothing without a status answer', () => {
    expect(offeredRetentions(null)).toEqual([])
  })

  it('picks the earlier choice on equal distance', () => {
    expect(fitRetention(60, withBounds(1, 3650))).toBe(30)
  })
})

describe('wizard plan', () => {
  it.each([
    ['en', 'Eva', "Eva's backups"],
    ['en', '', 'My backups'],
    ['sk', 'Eva', 'Zálohy – Eva'],
    ['cs', '', 'Moje zálohy'],
  ])('names the plan in %s for %j', (language, name, expected) => {
    setLocale(language)
    expect(defaultPlanName(name)).toBe(expected)
  })

  it.each([
    ['daily', '07:45', { schedule_time: '07:45', run_missed_schedule: true }],
    ['continuous', '07:45', { schedule_time: null, run_missed_schedule: false }],
    ['manual', '02:00', { schedule_time: null, run_missed_schedule: false }],
  ] as const)('sends a %s plan', (schedule, time, expected) => {
    expect(wizardPlan('My backups', ['/home/eva/Documents'], schedule, time, 30)).toEqual({
      name: 'My backups', paths: ['/home/eva/Documents'], exclude_patterns: [], schedule_type: schedule,
      schedule_interval_minutes: null, retention_days: 30, ...expected,
    })
  })

  it('summarises the choices with plural forms', () => {
    expect(summaryLine(1, 'daily', '02:00', 30)).toBe('Folders: 1 folder. Schedule: daily at 02:00. History kept: 30 days.')
    setLocale('sk')
    expect(summaryLine(3, 'manual', '02:00', 7)).toBe('Priečinky: 3 priečinky. Rozvrh: ručne. História: 7 dní.')
    setLocale('cs')
    expect(summaryLine(5, 'continuous', '02:00', 1)).toBe('Složky: 5 složek. Rozvrh: nepřetržitě. Historie: 1 den.')
  })
})

describe('end of the first run in the log', () => {
  const requested = Date.parse('2026-03-04T10:00:00.500Z')
  const entry = (activity_type: string, timestamp: string, backup_set_name: string | null = 'Docs'): Activity => ({
    id: `${activity_type}-${timestamp}`, activity_type, message: '', params: {}, timestamp, backup_set_name, error_code: null,
  })

  it.each([
    ['completed after the request', [entry('backup_completed', '2026-03-04T10:00:01.000Z')], true],
    ['failed at the same instant', [entry('backup_failed', '2026-03-04T10:00:00.500Z')], true],
    ['waiting for the connection', [entry('backup_waiting_for_connection', '2026-03-04T10:00:02Z')], true],
    ['an earlier run only', [entry('backup_completed', '2026-03-04T09:59:59.999Z')], false],
    ['another plan', [entry('backup_completed', '2026-03-04T10:00:03Z', 'Music')], false],
    ['its start only', [entry('backup_started', '2026-03-04T10:00:01Z'), entry('backup_set_created', '2026-03-04T10:00:01Z')], false],
    ['nothing', [], false],
  ])('%s → %s', (_name, activities, ended) => {
    expect(runEndedSince(activities, 'Docs', requested)).toBe(ended)
  })
})

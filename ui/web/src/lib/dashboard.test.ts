import { describe, expect, it } from 'vitest'
import type { Activity, BackupSet, OperationStatus, StatusResponse } from '@/api/types'
import {
  activityText, activityTimeLabel, attentionItems, heroState, isLongText, plainActivityText, storageFacts,
} from './dashboard'

function status(changes: Partial<StatusResponse> = {}): StatusResponse {
  return {
    connected: true, authenticated: true, reauth_required: false, state_error: null,
    last_backup: '2026-12-15T10:00:00Z', current_operation: null, quota_used: 10, quota_total: 100, user: null,
    organization: null, subscription: { retention_days_min: 1, retention_days_max: 3650 }, ...changes,
  }
}

function plan(id: string, changes: Partial<BackupSet> = {}): BackupSet {
  return {
    id, name: `Plan ${id}`, paths: ['/data'], exclude_patterns: [], schedule_type: 'daily',
    schedule_interval_minutes: null, schedule_time: '02:00', run_missed_schedule: true, retention_days: 30,
    last_backup: null, status: 'idle', paused: false, total_size: 0, file_count: 0, is_org_mandated: false, ...changes,
  }
}

function activity(type: string, changes: Partial<Activity> = {}): Activity {
  return {
    id: type, activity_type: type, message: '', params: null, timestamp: '2026-12-15T10:00:00Z',
    backup_set_name: null, error_code: null, ...changes,
  }
}

const backupRunning: OperationStatus = {
  operation_type: 'backup', backup_set_name: 'Plan a', progress: 40, current_file: null, files_processed: 1,
  files_total: 2, bytes_processed: 1, bytes_total: 2, speed_mbps: 1, eta_seconds: 10,
}

describe('dashboard state', () => {
  it.each([
    {
      label: 'quota 0', status: status({ quota_used: 0, quota_total: 0 }), plans: [plan('a')], activities: [],
      storage: { known: false, warning: false, quotaFull: false }, items: [], title: 'Protected', action: 'restore',
    },
    {
      label: 'quota 0 with a quota failure as newest outcome', status: status({ quota_total: 0 }), plans: [plan('a')],
      activities: [activity('backup_failed', { error_code: 'quota_exceeded' }), activity('backup_completed')],
      storage: { known: false, quotaFull: true }, items: ['quota'], title: 'Attention', action: 'restore',
    },
    {
      label: '95 %', status: status({ quota_used: 95, quota_total: 100 }), plans: [plan('a')], activities: [],
      storage: { percentText: '95%', barValue: 95, warning: true, quotaFull: false }, items: ['storage'],
      title: 'Attention', subtitle: 'Details are below.', action: 'restore',
    },
    {
      label: '100 %', status: status({ quota_used: 100, quota_total: 100 }), plans: [plan('a')], activities: [],
      storage: { barValue: 100, warning: false, quotaFull: true }, items: ['quota'], title: 'Attention',
    },
    {
      label: 'disconnected', status: status({ connected: false }), plans: [plan('a')], activities: [], items: [],
      title: 'Attention', subtitle: 'This device is not connected to the Ormavel service.', action: 'reconnect',
    },
    {
      label: 'running with a failed plan', status: status({ current_operation: backupRunning }),
      plans: [plan('a', { status: 'running' }), plan('b', { status: 'error' })], activities: [], items: ['error-b'],
      title: 'Attention', subtitle: '1 backup plan needs your attention.', action: 'restore',
    },
    {
      label: 'running', status: status({ current_operation: backupRunning }), plans: [plan('a', { status: 'running' })],
      activities: [], items: [], title: 'Backup running', subtitle: '1 backup plan is running right now.', tone: 'run',
    },
    {
      label: 'all paused', status: status(), plans: [plan('a', { paused: true }), plan('b', { paused: true })],
      activities: [], items: [], title: 'Automatic backups are paused', action: 'restore',
    },
    {
      label: 'two plans protecting', status: status(), plans: [plan('a'), plan('b', { paused: true }), plan('c')],
      activities: [], items: [], title: 'Protected', subtitle: '2 backup plans are protecting this device.', tone: 'ok',
    },
    {
      label: 'no plans', status: status(), plans: [], activities: [], items: [], title: 'No backup plans yet',
      action: 'create',
    },
    {
      label: 'no backup yet', status: status({ last_backup: null }), plans: [plan('a')], activities: [], items: [],
      title: 'No completed backup yet', action: undefined,
    },
  ])('$label', (row) => {
    const storage = storageFacts(row.status, row.activities)
    if (row.storage) expect(storage).toMatchObject(row.storage)
    const items = attentionItems(row.plans, row.activities, storage)
    expect(items.map((item) => item.id)).toEqual(row.items)
    const hero = heroState({
      status: row.status, statusError: null, plans: row.plans, plansLoaded: true, plansError: null, attention: items,
    })
    expect(hero.title).toBe(row.title)
    if ('subtitle' in row) expect(hero.subtitle).toBe(row.subtitle)
    if ('action' in row) expect(hero.action).toBe(row.action)
    if ('tone' in row) expect(hero.tone).toBe(row.tone)
  })

  it('falls back to the loading and unavailable forms', () => {
    const base = { plans: [], plansLoaded: false, plansError: null, attention: [] }
    expect(heroState({ ...base, status: null, statusError: null })).toEqual({ tone: 'plain', title: 'Loading...' })
    expect(heroState({ ...base, status: null, statusError: 'Could not load the app status: x' })).toMatchObject({
      title: 'Status unavailable', subtitle: 'Could not load the app status: x', action: 'retry',
    })
    expect(heroState({ ...base, status: status(), statusError: null, plansError: 'nope' })).toMatchObject({
      title: 'Status unavailable', subtitle: 'nope', action: 'retry',
    })
  })

  it('writes the percentage with a decimal comma', () => {
    expect(storageFacts(status({ quota_used: 9234, quota_total: 10000 }), []).percentText).toBe('92,3%')
  })
})

describe('activity texts', () => {
  it.each([
    ['markup only', '<div><style>p{}</style><script>x()</script></div>', 'No readable details are available for this event.'],
    ['markup around text', '<p>Disk&nbsp;full</p>\n<b>now</b>', 'Disk full now'],
    ['plain text with line breaks', 'line one\nline two', 'line one\nline two'],
    ['a comparison is not a tag', 'a < b and c > d', 'a < b and c > d'],
  ])('%s', (_label, message, shown) => {
    expect(plainActivityText(message)).toBe(shown)
    expect(activityText(activity('backup_failed', { message }))).toBe(shown)
  })

  it('fills the parameters of a typed activity', () => {
    const completed = activity('backup_completed', { params: { plan: 'Docs', files: 3, bytes: 2048, skipped: 0 } })
    expect(activityText(completed)).toBe(
      'Backup plan “Docs”: backup completed. Files: 3, size: 2 KB. Skipped files (in use or unreadable): 0.',
    )
    const skipped = activity('backup_skipped', { params: { plan: 'Docs', reason: 'unchanged', skipped: 1 } })
    expect(activityText(skipped)).toContain('backup skipped: no changes since the last backup.')
    expect(activityText(activity('restore_completed', { params: { snapshot: 's1', files: 4 } }))).toBe(
      'Restore from a restore point completed (files: 4).',
    )
    expect(activityText(activity('backup_failed', { error_code: 'subscription_required' }))).toMatch(/^Your subscription/)
  })

  it('labels today and yesterday by local midnights', () => {
    const now = new Date(2026, 11, 16, 0, 1).getTime()
    expect(activityTimeLabel(new Date(2026, 11, 15, 23, 59).toISOString(), now)).toBe('Yesterday at 23:59')
    expect(activityTimeLabel(new Date(2026, 11, 16, 0, 0).toISOString(), now)).toBe('Today at 00:00')
    const nextDay = new Date(2026, 11, 17, 0, 0, 30).getTime()
    expect(activityTimeLabel(new Date(2026, 11, 15, 23, 59).toISOString(), nextDay)).toBe('15. 12. 2026 23:59')
  })

  it('treats a long, multi-line or tagged text as long', () => {
    expect(isLongText('x'.repeat(320))).toBe(false)
    expect(isLongText('x'.repeat(321))).toBe(true)
    expect(isLongText('a\nb')).toBe(true)
  })
})

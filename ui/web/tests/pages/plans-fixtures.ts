// Seeds and helpers of the plans, dashboard and onboarding page tests.
import { dirname, join } from 'node:path'
import { shotIn, shots, type OpenedPage, type PageOptions } from './harness'
import { useBrowser as useShotsBrowser } from './fixtures'

export const plansShots = process.env.ORMAVEL_WEB_PLANS_SHOTS ?? join(dirname(shots), 'plans')
export const user = { id: 'u-1', email: 'eva.novakova@example.com', name: 'Eva Nováková' }
export const guideDone = {
  schema_version: 1, wizard: 'done', tours_seen: [], recovery_phrase_exported: false, restore_tried: false,
  checklist_dismissed: false,
}
export const signedIn = {
  status: {
    connected: true, authenticated: true, user, quota_used: 3 * 1073741824, quota_total: 100 * 1073741824,
    last_backup: new Date(Date.now() - 3 * 3600000).toISOString(),
    subscription: { retention_days_min: 7, retention_days_max: null },
  },
  profiles: [
    { namespace: 'ns-eva', active: true, subscriber_type: 'user', subscriber_name: '', user_email: user.email, quota_bytes: 0 },
  ],
  guide: guideDone,
}

export function plan(id: string, name: string, changes: Record<string, unknown> = {}) {
  return {
    id, name, paths: ['C:\\Users\\Eva\\Documents'], exclude_patterns: ['*.tmp'], schedule_type: 'daily',
    schedule_interval_minutes: null, schedule_time: '02:00', run_missed_schedule: true, retention_days: 30,
    last_backup: new Date(Date.now() - 3 * 3600000).toISOString(), status: 'idle', paused: false,
    total_size: 5 * 1073741824 + 123456789, file_count: 12840, is_org_mandated: false, org_policy_id: null,
    org_policy_version: null, ...changes,
  }
}

export const documents = plan('plan-docs', 'Documents')
export const mandated = plan('plan-org', 'Finance share', {
  paths: ['D:\\Finance', 'D:\\Contracts'], exclude_patterns: ['*.bak'], is_org_mandated: true, org_policy_id: 'pol-1',
  org_policy_version: 3, schedule_type: 'periodic', schedule_interval_minutes: 90, schedule_time: null,
})
export const photos = plan('plan-photos', 'Family photos', { paths: ['C:\\Users\\Eva\\Pictures'], exclude_patterns: [], paused: true })

export { finish, named, open, type Call } from './fixtures'

export async function shot(page: OpenedPage, name: string, options: PageOptions): Promise<void> {
  await shotIn(plansShots, page, name, options)
}

export function useBrowser(): void {
  useShotsBrowser(plansShots)
}

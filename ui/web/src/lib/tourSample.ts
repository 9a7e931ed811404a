import type { Activity, BackupSet, FileEntry, OtherDeviceSet, Snapshot, StatusResponse } from '@/api/types'

// The plausible account that the tours show in sample mode. Every id begins with "demo-",
// which the backup store refuses before anything is sent.

export interface TourSampleData {
  backupSets: BackupSet[]
  otherDeviceSets: OtherDeviceSet[]
  status: StatusResponse | null
  activities: Activity[]
  snapshots: Record<string, Snapshot[]>
  fileEntries: Record<string, FileEntry[]>
}

export const sampleRestoreTarget = 'C:\\Users\\Demo\\Restored'

const KiB = 1024
const MiB = 1024 ** 2
const GiB = 1024 ** 3
const minute = 60_000
const day = 1440

type Translate = (key: string) => string

export function emptySampleData(): TourSampleData {
  return { backupSets: [], otherDeviceSets: [], status: null, activities: [], snapshots: {}, fileEntries: {} }
}

export function buildSampleData(now: Date, t: Translate): TourSampleData {
  const ago = (minutes: number) => new Date(now.getTime() - minutes * minute).toISOString()
  const plan = (id: string, nameKey: string, paths: string[], extra: Partial<BackupSet>): BackupSet => ({
    id, name: t(`tour.demo.${nameKey}`), paths, exclude_patterns: [], schedule_type: 'manual',
    schedule_interval_minutes: null, schedule_time: null, run_missed_schedule: false, retention_days: 30,
    last_backup: null, status: 'idle', paused: false, total_size: 0, file_count: 0, is_org_mandated: false, ...extra,
  })
  const documents = plan('demo-documents', 'setDocuments', ['C:\\Users\\Demo\\Documents'], {
    schedule_type: 'daily', schedule_time: '02:00', run_missed_schedule: true, retention_days: 30,
    last_backup: ago(95), total_size: Math.round(4.6 * GiB), file_count: 12480,
  })
  const photos = plan('demo-photos', 'setPhotos', ['C:\\Users\\Demo\\Pictures'], {
    schedule_type: 'continuous', retention_days: 90, last_backup: ago(12), total_size: Math.round(31.2 * GiB),
    file_count: 8764,
  })
  const projects = plan('demo-projects', 'setProjects', ['D:\\Projects'], {
    exclude_patterns: ['*node_modules*', '*.tmp'], retention_days: 30, last_backup: ago(1560),
    total_size: Math.round(2.6 * GiB), file_count: 53210,
  })
  const notebook: OtherDeviceSet = {
    id: 'demo-other-notebook', name: t('tour.demo.setNotebook'), paths: ['C:\\Users\\Demo\\Documents'],
    device_name: t('tour.demo.deviceNotebook'), device_platform: 'windows', last_backup: ago(3120), has_key: false,
  }
  const activity = (n: number, type: string, messageKey: string, minutes: number, planName: string): Activity => ({
    id: `demo-activity-${n}`, activity_type: type, message: t(`tour.demo.${messageKey}`), params: null,
    timestamp: ago(minutes), backup_set_name: planName, error_code: null,
  })
  const points = (id: string, name: string, count: number, newest: number, spacing: number, size: number,
    files: number, skipped: number | null): Snapshot[] =>
    Array.from({ length: count }, (_, i) => {
      const n = i + 1
      const k = n === skipped ? n : n - 1
      return {
        id: `${id}-snapshot-${n}`, backup_set_id: id, backup_set_name: name, created_at: ago(newest + (n - 1) * spacing),
        total_size: Math.round(size * (1 - 0.01 * k)), file_count: files - 35 * k,
        status: n === skipped ? 'skipped' : 'completed',
      }
    })
  const folder = (parent: string, name: string): FileEntry =>
    ({ path: `${parent}/${name}`, name, is_dir: true, size: 0, modified: null })
  const file = (parent: string, name: string, size: number, days: number): FileEntry =>
    ({ path: `${parent}/${name}`, name, is_dir: false, size: Math.round(size), modified: ago(days * day) })
  return {
    backupSets: [documents, photos, projects],
    otherDeviceSets: [notebook],
    status: {
      connected: true, authenticated: true, reauth_required: false, state_error: null, last_backup: photos.last_backup,
      current_operation: null, quota_used: Math.round(38.4 * GiB), quota_total: 100 * GiB, user: null,
      organization: null, subscription: null,
    },
    activities: [
      activity(1, 'backup_completed', 'activityCompleted', 12, photos.name),
      activity(2, 'backup_completed', 'activityCompleted', 95, documents.name),
      activity(3, 'info', 'activityUploaded', 97, documents.name),
      activity(4, 'restore_completed', 'activityRestored', 1800, projects.name),
    ],
    snapshots: {
      [documents.id]: points(documents.id, documents.name, 12, 95, 1440, documents.total_size, 12480, 2),
      [photos.id]: points(photos.id, photos.name, 6, 12, 2880, photos.total_size, 8764, null),
      [projects.id]: points(projects.id, projects.name, 4, 1560, 4320, projects.total_size, 53210, null),
      [notebook.id]: points(notebook.id, notebook.name, 3, 3120, 10080, Math.round(3.1 * GiB), 9120, null),
    },
    fileEntries: {
      '': [
        folder('', 'Zmluvy'),
        folder('', 'Faktúry'),
        file('', 'Daňové priznanie 2025.pdf', 1.4 * MiB, 40),
        file('', 'Rozpočet domácnosti.xlsx', 86 * KiB, 3),
        file('', 'Poznámky.txt', 4 * KiB, 9),
      ],
      Zmluvy: [
        file('/Zmluvy', 'Nájomná zmluva.pdf', 612 * KiB, 120),
        file('/Zmluvy', 'Poistná zmluva auto.pdf', 388 * KiB, 75),
      ],
      'Faktúry': [
        folder('/Faktúry', '2025'),
        file('/Faktúry', 'Faktúra 2024-118.pdf', 204 * KiB, 300),
      ],
      'Faktúry/2025': [
        file('/Faktúry/2025', 'Faktúra 2025-007.pdf', 198 * KiB, 210),
        file('/Faktúry/2025', 'Faktúra 2025-031.pdf', 211 * KiB, 96),
        file('/Faktúry/2025', 'Faktúra 2025-052.pdf', 207 * KiB, 18),
      ],
    },
  }
}

export function sampleRestorePointsFor(data: TourSampleData, planId: string): Snapshot[] {
  const found = Object.hasOwn(data.snapshots, planId) ? data.snapshots[planId] : undefined
  if (!found) throw new Error(`No sample restore points for ${planId}`)
  return found
}

export function sampleFolderEntries(data: TourSampleData, path: string): FileEntry[] {
  const key = path.split('/').filter((piece) => piece !== '').join('/')
  const found = Object.hasOwn(data.fileEntries, key) ? data.fileEntries[key] : undefined
  if (!found) throw new Error(`No sample files for "${key}"`)
  return found
}

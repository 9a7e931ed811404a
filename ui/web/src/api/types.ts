// Records the desktop program hands over, in the daemon's snake_case shape.
export interface User { id: string; email: string; name: string }
export interface Organization { id: string; name: string; quota_bytes: number }
export interface SubscriptionStatus { retention_days_min: number | null; retention_days_max: number | null }

export interface OperationStatus {
  operation_type: string
  backup_set_name: string | null
  progress: number
  current_file: string | null
  files_processed: number
  files_total: number
  bytes_processed: number
  bytes_total: number
  speed_mbps: number
  eta_seconds: number | null
}

export interface StatusResponse {
  connected: boolean
  authenticated: boolean
  reauth_required: boolean
  state_error: string | null
  last_backup: string | null
  current_operation: OperationStatus | null
  quota_used: number
  quota_total: number
  user: User | null
  organization: Organization | null
  subscription: SubscriptionStatus | null
}

export interface SubscriberProfile {
  namespace: string
  active: boolean
  subscriber_type: string
  subscriber_name: string
  user_email: string
  quota_bytes: number
}

export interface AuthStartResponse {
  device_code: string
  user_code: string
  verification_uri: string
  expires_in: number
  interval: number
}

export interface AuthPollResponse {
  status: string
  access_token: string | null
  user: User | null
  organization: Organization | null
  error: string | null
}

export interface BackupSet {
  id: string
  name: string
  paths: string[]
  exclude_patterns: string[]
  schedule_type: string
  schedule_interval_minutes: number | null
  schedule_time: string | null
  run_missed_schedule: boolean
  retention_days: number
  last_backup: string | null
  status: string
  paused: boolean
  total_size: number
  file_count: number
  is_org_mandated: boolean
  org_policy_id?: string | null
  org_policy_version?: number | null
}

export interface CreateBackupSetData {
  name: string
  paths: string[]
  exclude_patterns: string[]
  schedule_type: string
  schedule_interval_minutes: number | null
  schedule_time: string | null
  run_missed_schedule: boolean
  retention_days: number
}

export interface UpdateBackupSetData extends CreateBackupSetData { id: string }

export interface RestoreRequest { snapshot_id: string; paths: string[]; target_path: string }

export interface Snapshot {
  id: string
  backup_set_id: string
  backup_set_name: string
  created_at: string
  total_size: number
  file_count: number
  status: string
}

export interface FileEntry { path: string; name: string; is_dir: boolean; size: number; modified: string | null }

export interface OtherDeviceSet {
  id: string
  name: string
  paths: string[]
  device_name: string
  device_platform: string | null
  last_backup: string | null
  has_key: boolean
}

export interface Activity {
  id: string
  activity_type: string
  message: string
  params: unknown
  timestamp: string
  backup_set_name: string | null
  error_code: string | null
}

export interface Settings {
  bandwidth_limit_mbps: number | null
  schedule_enabled: boolean
  notifications_enabled: boolean
  auto_start: boolean
  backup_hour: number
  backup_minute: number
  preferred_language: string
}

export type WizardState = 'pending' | 'done' | 'skipped'

export interface GuideRecord {
  schema_version: number
  wizard: WizardState
  tours_seen: string[]
  recovery_phrase_exported: boolean
  restore_tried: boolean
  checklist_dismissed: boolean
}

export interface UpdateStatus {
  available: boolean
  current_version: string
  latest_version: string | null
  first_seen_at: string | null
  auto_install_at: string | null
  installing: boolean
  error: string | null
  manual_url: string | null
}

export interface AppInfo {
  app_name: string
  version: string
  build_number: string | null
  full_version: string | null
  app_license: string
}

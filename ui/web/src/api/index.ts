import { shellInvoke } from '@/lib/bridge'
import { errorMessage, toApiError } from './errors'
import type {
  Activity, AppInfo, AuthPollResponse, AuthStartResponse, BackupSet, CreateBackupSetData, FileEntry,
  GuideRecord, OtherDeviceSet, RestoreRequest, Settings, Snapshot, StatusResponse, SubscriberProfile,
  UpdateBackupSetData, UpdateStatus, WizardState,
} from './types'

export async function invokeCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await shellInvoke<T>(name, args)
  } catch (rejection) {
    throw toApiError(rejection)
  }
}

// The updater's error text becomes a display text; an empty one becomes null.
function withDisplayError(status: UpdateStatus): UpdateStatus {
  const error = typeof status.error === 'string' && status.error !== '' ? errorMessage(status.error) : null
  return { ...status, error }
}

export const api = {
  getStatus: () => invokeCommand<StatusResponse>('get_status'),
  syncStatus: () => invokeCommand<StatusResponse>('sync_status'),
  startAuth: (addProfile = false) => invokeCommand<AuthStartResponse>('start_auth', { addProfile }),
  pollAuth: (deviceCode: string) => invokeCommand<AuthPollResponse>('poll_auth', { deviceCode }),
  cancelAuth: () => invokeCommand<null>('cancel_auth'),
  importRecoveryPhrase: (phrase: string) => invokeCommand<string>('import_recovery_phrase', { phrase }),
  logout: () => invokeCommand<null>('logout'),
  getProfiles: () => invokeCommand<SubscriberProfile[]>('get_profiles'),
  activateProfile: (namespace: string) => invokeCommand<null>('activate_profile', { namespace }),
  getBackupSets: () => invokeCommand<BackupSet[]>('get_backup_sets'),
  createBackupSet: (data: CreateBackupSetData) => invokeCommand<BackupSet>('create_backup_set', { data }),
  updateBackupSet: (data: UpdateBackupSetData) => invokeCommand<BackupSet>('update_backup_set', { data }),
  deleteBackupSet: (id: string, remote = true) => invokeCommand<null>('delete_backup_set', { id, remote }),
  pauseBackupSet: (id: string) => invokeCommand<null>('pause_backup_set', { id }),
  resumeBackupSet: (id: string) => invokeCommand<null>('resume_backup_set', { id }),
  listDrives: () => invokeCommand<string[]>('list_drives'),
  runBackup: (backupSetId: string) => invokeCommand<null>('run_backup', { backupSetId }),
  getSnapshots: (backupSetId: string) => invokeCommand<Snapshot[]>('get_snapshots', { backupSetId }),
  getOtherDeviceSets: () => invokeCommand<OtherDeviceSet[]>('get_other_device_sets'),
  deleteSnapshot: (snapshotId: string) => invokeCommand<null>('delete_snapshot', { snapshotId }),
  browseSnapshot: (snapshotId: string, path: string) =>
    invokeCommand<FileEntry[]>('browse_snapshot', { snapshotId, path }),
  startRestore: (request: RestoreRequest) => invokeCommand<null>('start_restore', { request }),
  getGuide: () => invokeCommand<GuideRecord>('get_guide'),
  setGuideWizard: (wizard: WizardState) => invokeCommand<GuideRecord>('set_guide_wizard', { wizard }),
  setGuideChecklistDismissed: (dismissed: boolean) =>
    invokeCommand<GuideRecord>('set_guide_checklist_dismissed', { dismissed }),
  markGuideTourSeen: (tour: string) => invokeCommand<GuideRecord>('mark_guide_tour_seen', { tour }),
  getSettings: () => invokeCommand<Settings>('get_settings'),
  updateSettings: (settings: Settings) => invokeCommand<null>('update_settings', { settings }),
  setPreferredLanguage: (preferredLanguage: string) =>
    invokeCommand<null>('set_preferred_language', { preferredLanguage }),
  getAppInfo: () => invokeCommand<AppInfo>('get_app_info'),
  exportRecoveryPhrase: () => invokeCommand<string[]>('export_recovery_phrase'),
  getRecentActivity: (limit: number) => invokeCommand<Activity[]>('get_recent_activity', { limit }),
  cancelOperation: () => invokeCommand<null>('cancel_operation'),
  getUpdateStatus: async () => withDisplayError(await invokeCommand<UpdateStatus>('get_update_status')),
  checkForUpdateNow: async () => withDisplayError(await invokeCommand<UpdateStatus>('check_for_update_now')),
  installUpdate: () => invokeCommand<null>('install_update'),
}

export type Api = typeof api

import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { api } from '@/api'
import { ApiError, formatError } from '@/api/errors'
import type {
  BackupSet, CreateBackupSetData, FileEntry, OperationStatus, OtherDeviceSet, Snapshot, UpdateBackupSetData,
} from '@/api/types'

export const sampleIdPrefix = 'demo-'

export function isSampleId(id: string): boolean {
  return id.startsWith(sampleIdPrefix)
}

// Sample records of the guided tours must never reach the daemon.
export function refuseSampleId(id: string): void {
  if (isSampleId(id)) throw new Error(`Sample item ${id} cannot be sent to the backup service`)
}

function isUncertain(failure: unknown): boolean {
  return failure instanceof ApiError && failure.code === 'request_uncertain'
}

export const useBackupStore = defineStore('backup', () => {
  const backupSets = ref<BackupSet[]>([])
  const backupSetsLoaded = ref(false)
  const otherDeviceSets = ref<OtherDeviceSet[]>([])
  const currentOperation = ref<OperationStatus | null>(null)
  const restoreRun = ref<{ startedAt: number; target: string } | null>(null)
  const snapshots = ref<Snapshot[]>([])
  const currentSnapshotId = ref<string | null>(null)
  const fileEntries = ref<FileEntry[]>([])
  const currentPath = ref('/')
  const loading = ref(false)
  const loadingSnapshots = ref(false)
  const loadingFileEntries = ref(false)
  const error = ref<string | null>(null)
  let snapshotRequestSeq = 0
  let browseRequestSeq = 0

  const hasBackupSets = computed(() => backupSets.value.length > 0)
  const runningBackupSets = computed(() => backupSets.value.filter((s) => s.status === 'running'))
  const isOperationRunning = computed(() => currentOperation.value !== null)

  function clearBrowsing(): void {
    snapshots.value = []
    fileEntries.value = []
    currentSnapshotId.value = null
    currentPath.value = '/'
  }

  async function refreshCurrentOperation(): Promise<void> {
    try {
      const status = await api.getStatus()
      currentOperation.value = status.current_operation ?? null
    } catch (failure) {
      if (error.value === null) error.value = formatError('errors.statusFetchFailed', failure)
    }
  }

  async function fetchBackupSets(options?: { silent?: boolean }): Promise<void> {
    const silent = options?.silent === true
    if (!silent) loading.value = true
    error.value = null
    try {
      backupSets.value = await api.getBackupSets()
      backupSetsLoaded.value = true
    } catch (failure) {
      error.value = formatError('errors.fetchBackupSetsFailed', failure)
      throw failure
    } finally {
      if (!silent) loading.value = false
    }
  }

  async function fetchOtherDeviceSets(): Promise<void> {
    try {
      otherDeviceSets.value = await api.getOtherDeviceSets()
    } catch (failure) {
      otherDeviceSets.value = []
      error.value = formatError('errors.fetchOtherDevicesFailed', failure)
      throw failure
    }
  }

  async function createBackupSet(data: CreateBackupSetData): Promise<BackupSet> {
    loading.value = true
    error.value = null
    try {
      const created = await api.createBackupSet(data)
      backupSets.value = [...backupSets.value, created]
      return created
    } catch (failure) {
      error.value = formatError('errors.createBackupSetFailed', failure)
      throw failure
    } finally {
      loading.value = false
    }
  }

  async function updateBackupSet(data: UpdateBackupSetData): Promise<BackupSet> {
    refuseSampleId(data.id)
    loading.value = true
    error.value = null
    try {
      const changed = await api.updateBackupSet(data)
      const index = backupSets.value.findIndex((s) => s.id === data.id)
      if (index >= 0) backupSets.value.splice(index, 1, changed)
      return changed
    } catch (failure) {
      error.value = formatError('errors.updateBackupSetFailed', failure)
      throw failure
    } finally {
      loading.value = false
    }
  }

  async function deleteBackupSet(id: string, remote = true): Promise<void> {
    refuseSampleId(id)
    loading.value = true
    error.value = null
    try {
      await api.deleteBackupSet(id, remote)
      backupSets.value = backupSets.value.filter((s) => s.id !== id)
    } catch (failure) {
      error.value = formatError('errors.deleteBackupSetFailed', failure)
      throw failure
    } finally {
      loading.value = false
    }
  }

  async function setBackupSetPaused(id: string, paused: boolean): Promise<void> {
    refuseSampleId(id)
    error.value = null
    try {
      if (paused) await api.pauseBackupSet(id)
      else await api.resumeBackupSet(id)
      const plan = backupSets.value.find((s) => s.id === id)
      if (plan) plan.paused = paused
    } catch (failure) {
      error.value = formatError('errors.updateBackupSetFailed', failure)
      throw failure
    }
  }

  async function runBackup(id: string): Promise<void> {
    refuseSampleId(id)
    loading.value = true
    error.value = null
    try {
      await api.runBackup(id)
      await refreshCurrentOperation()
    } catch (failure) {
      error.value = formatError('errors.backupFailed', failure)
      if (isUncertain(failure)) await refreshCurrentOperation()
      throw failure
    } finally {
      loading.value = false
    }
  }

  async function fetchSnapshots(backupSetId: string): Promise<void> {
    refuseSampleId(backupSetId)
    const request = ++snapshotRequestSeq
    loadingSnapshots.value = true
    error.value = null
    currentSnapshotId.value = null
    fileEntries.value = []
    currentPath.value = '/'
    try {
      const answer = await api.getSnapshots(backupSetId)
      if (request !== snapshotRequestSeq) return
      snapshots.value = answer
    } catch (failure) {
      if (request !== snapshotRequestSeq) return
      snapshots.value = []
      error.value = formatError('errors.fetchSnapshotsFailed', failure)
      throw failure
    } finally {
      if (request === snapshotRequestSeq) loadingSnapshots.value = false
    }
  }

  async function browseSnapshot(snapshotId: string, path: string): Promise<void> {
    refuseSampleId(snapshotId)
    const request = ++browseRequestSeq
    loadingFileEntries.value = true
    error.value = null
    currentSnapshotId.value = snapshotId
    currentPath.value = path
    try {
      const answer = await api.browseSnapshot(snapshotId, path)
      if (request !== browseRequestSeq) return
      fileEntries.value = answer
    } catch (failure) {
      if (request !== browseRequestSeq) return
      fileEntries.value = []
      error.value = formatError('errors.browseSnapshotFailed', failure)
      throw failure
    } finally {
      if (request === browseRequestSeq) loadingFileEntries.value = false
    }
  }

  async function deleteSnapshot(snapshotId: string): Promise<void> {
    refuseSampleId(snapshotId)
    loadingSnapshots.value = true
    error.value = null
    try {
      await api.deleteSnapshot(snapshotId)
      snapshots.value = snapshots.value.filter((s) => s.id !== snapshotId)
      if (currentSnapshotId.value === snapshotId) {
        currentSnapshotId.value = null
        fileEntries.value = []
        currentPath.value = '/'
      }
    } catch (failure) {
      error.value = formatError('errors.deleteSnapshotFailed', failure)
      throw failure
    } finally {
      loadingSnapshots.value = false
    }
  }

  function resetSnapshotBrowser(): void {
    snapshotRequestSeq += 1
    browseRequestSeq += 1
    clearBrowsing()
  }

  async function startRestore(snapshotId: string, paths: string[], target: string): Promise<void> {
    refuseSampleId(snapshotId)
    loading.value = true
    error.value = null
    const startedAt = Date.now()
    try {
      await api.startRestore({ snapshot_id: snapshotId, paths, target_path: target })
      restoreRun.value = { startedAt, target }
      await refreshCurrentOperation()
    } catch (failure) {
      error.value = formatError('restore.restoreStartedError', failure)
      if (isUncertain(failure)) await refreshCurrentOperation()
      throw failure
    } finally {
      loading.value = false
    }
  }

  async function cancelOperation(): Promise<void> {
    try {
      await api.cancelOperation()
      currentOperation.value = null
    } catch (failure) {
      error.value = formatError('errors.cancelOperationFailed', failure)
      throw failure
    }
  }

  function updateCurrentOperation(operation: OperationStatus | null | undefined): void {
    const next = operation ?? null
    if (currentOperation.value !== null && next === null) clearBrowsing()
    currentOperation.value = next
  }

  function clearError(): void {
    error.value = null
  }

  function dismissRestoreRun(): void {
    restoreRun.value = null
  }

  return {
    backupSets, backupSetsLoaded, otherDeviceSets, currentOperation, restoreRun, snapshots, currentSnapshotId,
    fileEntries, currentPath, loading, loadingSnapshots, loadingFileEntries, error, hasBackupSets,
    runningBackupSets, isOperationRunning, fetchBackupSets, fetchOtherDeviceSets, createBackupSet, updateBackupSet,
    deleteBackupSet, setBackupSetPaused, runBackup, fetchSnapshots, browseSnapshot, deleteSnapshot,
    resetSnapshotBrowser, startRestore, cancelOperation, updateCurrentOperation, clearError, dismissRestoreRun,
  }
})

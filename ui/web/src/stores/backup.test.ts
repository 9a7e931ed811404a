import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { ApiError } from '@/api/errors'
import { deferred, installBridge, operationFixture, statusFixture } from '../../tests/unit-bridge'
import { useBackupStore } from './backup'

const plan = (id: string, extra: Record<string, unknown> = {}) => ({
  id, name: id, paths: ['C:\\'], exclude_patterns: [], schedule_type: 'manual', schedule_interval_minutes: null,
  schedule_time: null, run_missed_schedule: false, retention_days: 30, last_backup: null, status: 'idle', paused: false,
  total_size: 0, file_count: 0, is_org_mandated: false, ...extra,
})

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('backup store', () => {
  it('refuses sample ids before any command or state change', async () => {
    const bridge = installBridge({ run_backup: () => null, get_status: () => statusFixture() })
    const store = useBackupStore()
    store.error = 'kept'
    const actions: Array<() => Promise<unknown>> = [
      () => store.runBackup('demo-documents'),
      () => store.deleteBackupSet('demo-documents'),
      () => store.setBackupSetPaused('demo-documents', true),
      () => store.fetchSnapshots('demo-documents'),
      () => store.browseSnapshot('demo-snap', '/'),
      () => store.deleteSnapshot('demo-snap'),
      () => store.startRestore('demo-snap', ['/a'], '/tmp'),
      () => store.updateBackupSet({ ...plan('demo-documents') }),
    ]
    for (const action of actions) {
      await expect(action()).rejects.toThrow(/^Sample item demo-\w+ cannot be sent to the backup service$/)
    }
    expect(bridge.calls).toEqual([])
    expect(store.error).toBe('kept')
    expect(store.loading).toBe(false)
    await store.runBackup('my-demo-plan')
    expect(bridge.names()).toEqual(['run_backup', 'get_status'])
  })

  it('drops the late answer of an older restore-point list', async () => {
    const answers: Record<string, ReturnType<typeof deferred<unknown>>> = { a: deferred(), b: deferred() }
    installBridge({ get_snapshots: (args) => answers[args.backupSetId as string].promise })
    const store = useBackupStore()
    const first = store.fetchSnapshots('a')
    const second = store.fetchSnapshots('b')
    answers.b.resolve([{ id: 'b1' }])
    await second
    answers.a.reject('{"status":500,"code":"request_failed"}')
    await expect(first).resolves.toBeUndefined()
    expect(store.snapshots).toEqual([{ id: 'b1' }])
    expect(store.loadingSnapshots).toBe(false)
    expect(store.error).toBeNull()
  })

  it('drops a listing that a browser reset overtook', async () => {
    const answer = deferred<unknown>()
    installBridge({ browse_snapshot: () => answer.promise })
    const store = useBackupStore()
    const listing = store.browseSnapshot('s1', 'Documents')
    expect(store.currentPath).toBe('Documents')
    store.resetSnapshotBrowser()
    answer.resolve([{ path: 'Documents/a.txt' }])
    await listing
    expect(store.fileEntries).toEqual([])
    expect(store.currentPath).toBe('/')
  })

  it('records failures with their prefix and passes them on', async () => {
    installBridge({
      get_backup_sets: () => Promise.reject('{"code":"connection_failed"}'),
      run_backup: () => Promise.reject('{"code":"request_uncertain"}'),
      get_status: () => statusFixture({ current_operation: operationFixture }),
    })
    const store = useBackupStore()
    await expect(store.fetchBackupSets({ silent: true })).rejects.toBeInstanceOf(ApiError)
    expect(store.error).toBe(`Could not load backup plans: ${t('errors.connectionFailed')}`)
    expect(store.loading).toBe(false)
    await expect(store.runBackup('p1')).rejects.toMatchObject({ code: 'request_uncertain' })
    expect(store.error).toBe(`Backup failed: ${t('errors.requestUncertain')}`)
    expect(store.isOperationRunning).toBe(true)
  })

  it('keeps a run that succeeded when the status read after it fails', async () => {
    installBridge({ run_backup: () => null, get_status: () => Promise.reject('{"code":"connection_failed"}') })
    const store = useBackupStore()
    await store.runBackup('p1')
    expect(store.error).toBe(`Could not load the app status: ${t('errors.connectionFailed')}`)
  })

  it('patches the plan list after each change', async () => {
    const bridge = installBridge({
      get_backup_sets: () => [plan('p1'), plan('p2', { status: 'running' })],
      create_backup_set: () => plan('p3'),
      update_backup_set: (args) => ({ ...plan('p1'), name: (args.data as { name: string }).name }),
      delete_backup_set: () => null,
      pause_backup_set: () => null,
    })
    const store = useBackupStore()
    await store.fetchBackupSets()
    expect(store.runningBackupSets.map((p) => p.id)).toEqual(['p2'])
    await store.createBackupSet({ ...plan('x') })
    await store.updateBackupSet({ ...plan('p1'), name: 'Renamed' })
    await store.setBackupSetPaused('p2', true)
    await store.deleteBackupSet('p3')
    expect(store.backupSets.map((p) => [p.id, p.name, p.status, p.paused])).toEqual([
      ['p1', 'Renamed', 'idle', false],
      ['p2', 'p2', 'running', true],
    ])
    expect(bridge.calls.find((c) => c.name === 'delete_backup_set')?.args).toEqual({ id: 'p3', remote: true })
  })

  it('clears the browsing state when an operation ends, and a cancel ends it at once', async () => {
    installBridge({ cancel_operation: () => null })
    const store = useBackupStore()
    store.updateCurrentOperation(operationFixture)
    store.currentSnapshotId = 's1'
    store.updateCurrentOperation(null)
    expect(store.currentSnapshotId).toBeNull()
    store.updateCurrentOperation(operationFixture)
    await store.cancelOperation()
    expect(store.isOperationRunning).toBe(false)
  })

  it('remembers a started restore with its start time and target', async () => {
    const bridge = installBridge({ start_restore: () => null, get_status: () => statusFixture() })
    const store = useBackupStore()
    const before = Date.now()
    await store.startRestore('s1', ['Documents'], 'D:\\Restore')
    expect(store.restoreRun?.target).toBe('D:\\Restore')
    expect(store.restoreRun!.startedAt).toBeGreaterThanOrEqual(before)
    expect(bridge.calls[0].args).toEqual({ request: { snapshot_id: 's1', paths: ['Documents'], target_path: 'D:\\Restore' } })
  })
})

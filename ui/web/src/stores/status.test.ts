import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { deferred, installBridge, operationFixture, statusFixture } from '../../tests/unit-bridge'
import { useBackupStore } from './backup'
import { useStatusStore } from './status'

beforeEach(() => {
  setActivePinia(createPinia())
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('status store', () => {
  it('shares one status request between callers and clears the old error at once', async () => {
    const answer = deferred<unknown>()
    const bridge = installBridge({ get_status: () => answer.promise })
    const store = useStatusStore()
    store.error = 'old'
    const first = store.fetchStatus()
    const second = store.fetchStatus()
    expect(store.error).toBeNull()
    expect(store.loading).toBe(true)
    answer.resolve(statusFixture({ current_operation: operationFixture }))
    await Promise.all([first, second])
    expect(bridge.count('get_status')).toBe(1)
    expect(store.status?.current_operation?.progress).toBe(42)
    expect(useBackupStore().isOperationRunning).toBe(true)
    expect(store.loading).toBe(false)
  })

  it('a failed read clears the status and the running operation and records the text', async () => {
    let fail = false
    installBridge({
      get_status: () => (fail ? Promise.reject('{"code":"connection_failed"}') : statusFixture({ current_operation: operationFixture })),
    })
    const store = useStatusStore()
    const backup = useBackupStore()
    await store.fetchStatus()
    backup.snapshots = [{ id: 's', backup_set_id: 'b', backup_set_name: 'B', created_at: '', total_size: 0, file_count: 0, status: 'complete' }]
    fail = true
    await store.fetchStatus()
    expect(store.status).toBeNull()
    expect(store.error).toBe(`Could not load the app status: ${t('errors.connectionFailed')}`)
    expect(backup.isOperationRunning).toBe(false)
    expect(backup.snapshots).toEqual([])
  })

  it('skips an activity fetch while one is in flight and empties the list on failure', async () => {
    const answer = deferred<unknown>()
    let next: () => Promise<unknown> = () => answer.promise
    const bridge = installBridge({ get_recent_activity: () => next() })
    const store = useStatusStore()
    const first = store.fetchActivities(10)
    await store.fetchActivities(10)
    expect(bridge.count('get_recent_activity')).toBe(1)
    answer.resolve([{ id: 'a1' }])
    await first
    expect(store.activities).toHaveLength(1)
    next = () => Promise.reject('{"status":500,"code":"request_failed"}')
    await store.fetchActivities(10)
    expect(store.activities).toEqual([])
    expect(store.activitiesError).toBe(`Could not load recent activity: ${t('errors.serviceUnavailable')}`)
    expect(store.error).toBeNull()
    expect(bridge.calls[0].args).toEqual({ limit: 10 })
  })
})

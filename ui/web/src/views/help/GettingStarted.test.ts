import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale, translator } from '@/i18n'
import { useBackupStore } from '@/stores/backup'
import { useGuideStore } from '@/stores/guide'
import { emptyPageRoutes } from '../../../tests/empty-pages'
import { installBridge, type Handler } from '../../../tests/unit-bridge'
import GettingStarted from './GettingStarted.vue'

const record = (changes: Record<string, unknown> = {}) => ({
  schema_version: 1, wizard: 'done', tours_seen: [], recovery_phrase_exported: false, restore_tried: false,
  checklist_dismissed: false, ...changes,
})
const plan = (id: string, lastBackup: string | null) => ({
  id, name: id, paths: ['C:\\Data'], exclude_patterns: [], schedule_type: 'manual', schedule_time: null,
  schedule_interval_minutes: null, run_missed_schedule: false, retention_days: 30, status: 'idle', paused: false,
  last_backup: lastBackup, total_size: 0, file_count: 0, is_org_mandated: false,
})
const connectionFailed = '{"code":"connection_failed"}'
const mounted: Array<{ unmount(): void }> = []

async function mountList(handlers: Record<string, Handler>, persistent = false) {
  const bridge = installBridge(handlers)
  setActivePinia(createPinia())
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPageRoutes() })
  await router.push('/')
  await useGuideStore().load()
  await useBackupStore().fetchBackupSets().catch(() => undefined)
  const wrapper = mount(GettingStarted, {
    props: { persistent },
    global: { plugins: [router, translator] },
    attachTo: document.body,
  })
  mounted.push(wrapper)
  await flushPromises()
  return { wrapper, bridge, router }
}

function rows(wrapper: Awaited<ReturnType<typeof mountList>>['wrapper']) {
  return wrapper.findAll('.gs-row').map((row) => [row.classes('is-done'), row.findAll('a, button').map((b) => b.text())])
}

beforeEach(() => {
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
})

describe('getting-started checklist', () => {
  const open = ['Start the tour']
  it.each([
    ['no plans, nothing exported or restored', [], {}, [false, false, false, false]],
    ['a plan without and one with a last backup', [plan('a', null), plan('b', '2026-12-01T10:00:00Z')], {}, [true, true, false, false]],
    ['only a plan that never ran', [plan('a', null)], {}, [true, false, false, false]],
    ['a phrase exported and a restore tried', [], { recovery_phrase_exported: true, restore_tried: true }, [false, false, true, true]],
  ])('%s', async (_name, plans, flags, done) => {
    const { wrapper } = await mountList({ get_guide: () => record(flags), get_backup_sets: () => plans })
    expect(rows(wrapper).map(([isDone]) => isDone)).toEqual(done)
    for (const [isDone, buttons] of rows(wrapper)) expect((buttons as string[]).slice(1)).toEqual(isDone ? [] : open)
    expect(wrapper.find('.gs-done').exists()).toBe(false)
    expect(wrapper.get('.gs-head button').text()).toBe('Hide list')
  })

  it('counts an export made elsewhere once the record is read again on mounting', async () => {
    let exported = false
    const { wrapper, bridge, router } = await mountList({
      get_guide: () => record({ recovery_phrase_exported: exported }),
      get_backup_sets: () => [],
    })
    expect(rows(wrapper)[2][0]).toBe(false)
    exported = true
    wrapper.unmount()
    const again = mount(GettingStarted, { global: { plugins: [router, translator] } })
    mounted.push(again)
    await flushPromises()
    expect(bridge.count('get_guide')).toBe(3)
    expect(rows(again)[2][0]).toBe(true)
  })

  it('shows the done line above four struck-through items without buttons when all are done', async () => {
    const { wrapper } = await mountList({
      get_guide: () => record({ recovery_phrase_exported: true, restore_tried: true }),
      get_backup_sets: () => [plan('a', '2026-12-01T10:00:00Z')],
    })
    expect(wrapper.get('.gs-done').text()).toBe('All steps are done.')
    expect(rows(wrapper)).toEqual([[true, []], [true, []], [true, []], [true, []]])
    expect(wrapper.findAll('s').length).toBe(4)
    expect(wrapper.get('.gs-row').text()).toContain('Done')
  })

  it('hides on the dashboard, stays in the drawer without its hide button, and a failed hide keeps the list', async () => {
    let dismissed = false
    const handlers: Record<string, Handler> = {
      get_guide: () => record({ checklist_dismissed: dismissed }),
      get_backup_sets: () => [],
      set_guide_checklist_dismissed: () => Promise.reject(connectionFailed),
    }
    const { wrapper, bridge } = await mountList(handlers)
    await wrapper.get('.gs-head button').trigger('click')
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toMatch(/^The guide progress could not be saved: /)
    expect(wrapper.findAll('.gs-row').length).toBe(4)
    handlers.set_guide_checklist_dismissed = (args) => {
      dismissed = args.dismissed as boolean
      return record({ checklist_dismissed: dismissed })
    }
    await wrapper.get('.gs-head button').trigger('click')
    await flushPromises()
    expect(bridge.calls.filter((c) => c.name === 'set_guide_checklist_dismissed').map((c) => c.args.dismissed)).toEqual([true, true])
    expect(wrapper.find('section').exists()).toBe(false)
    const drawer = await mountList(handlers, true)
    expect(drawer.wrapper.get('h3').attributes('id')).toBe('getting-started-title-help')
    expect(drawer.wrapper.findAll('.gs-row').length).toBe(4)
    expect(drawer.wrapper.find('.gs-head button').exists()).toBe(false)
  })

  it.each([
    ['the guide record', { get_guide: () => Promise.reject(connectionFailed), get_backup_sets: () => [] }, 1],
    ['the first plan load', { get_guide: () => record(), get_backup_sets: () => Promise.reject(connectionFailed) }, 0],
  ])('is unavailable when %s failed, and "Try again" loads what is missing again', async (_name, failing, guideReads) => {
    const handlers: Record<string, Handler> = { ...failing }
    const { wrapper, bridge } = await mountList(handlers, true)
    expect(wrapper.get('[role="alert"]').text()).toContain(
      'The getting-started list cannot be shown because its progress could not be loaded.',
    )
    expect(wrapper.find('.gs-list').exists()).toBe(false)
    const before = [bridge.count('get_guide'), bridge.count('get_backup_sets')]
    handlers.get_guide = () => record()
    handlers.get_backup_sets = () => []
    await wrapper.get('[role="alert"] button').trigger('click')
    await flushPromises()
    expect(bridge.count('get_backup_sets')).toBe(before[1] + 1)
    expect(bridge.count('get_guide')).toBe(before[0] + guideReads)
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect(wrapper.findAll('.gs-row').length).toBe(4)
  })

  it('keeps the last list when a later plan load fails', async () => {
    const handlers: Record<string, Handler> = { get_guide: () => record(), get_backup_sets: () => [plan('a', null)] }
    const { wrapper } = await mountList(handlers)
    handlers.get_backup_sets = () => Promise.reject(connectionFailed)
    await useBackupStore().fetchBackupSets().catch(() => undefined)
    await flushPromises()
    expect(wrapper.find('[role="alert"]').exists()).toBe(false)
    expect(rows(wrapper)[0][0]).toBe(true)
  })
})


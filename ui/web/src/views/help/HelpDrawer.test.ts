import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale, translator } from '@/i18n'
import { useHelpStore } from '@/stores/help'
import { useTourStore } from '@/stores/tour'
import { emptyPageRoutes } from '../../../tests/empty-pages'
import { installBridge } from '../../../tests/unit-bridge'
import HelpDrawer from './HelpDrawer.vue'

const mounted: Array<{ unmount(): void }> = []

async function mountDrawer(path = '/') {
  installBridge({ get_guide: () => ({}), get_backup_sets: () => [] })
  setActivePinia(createPinia())
  const router = createRouter({ history: createMemoryHistory(), routes: emptyPageRoutes() })
  await router.push(path)
  const opener = document.createElement('button')
  document.body.append(opener)
  opener.focus()
  const wrapper = mount(HelpDrawer, { global: { plugins: [router, translator] }, attachTo: document.body })
  mounted.push(wrapper)
  return { wrapper, opener, help: useHelpStore(), tour: useTourStore() }
}

const focusedId = () => (document.activeElement as HTMLElement | null)?.id
const press = (key: string, shiftKey = false) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }))

beforeEach(() => setLocale('en'))
afterEach(() => {
  for (const wrapper of mounted.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

describe('help drawer', () => {
  it('focuses the picked term, and another term while open only moves the highlight', async () => {
    const { wrapper, help, opener } = await mountDrawer()
    help.show('runMissed')
    await flushPromises()
    expect(focusedId()).toBe('glossary-runMissed')
    help.show('retention')
    await flushPromises()
    expect(focusedId()).toBe('glossary-runMissed')
    expect(wrapper.findAll('.help-term.is-sel').map((entry) => entry.attributes('id'))).toEqual(['glossary-retention'])
    press('Escape')
    await flushPromises()
    expect([help.open, help.term]).toEqual([false, null])
    expect(document.activeElement).toBe(opener)
  })

  it.each([
    ['/', 'The Dashboard shows'], ['/backup-sets', 'Here you create'], ['/restore', 'Restoring has four steps'],
    ['/settings', 'Language and appearance'], ['/elsewhere', null],
  ])('on %s shows the page text %j', async (path, start) => {
    const { wrapper, help } = await mountDrawer(path)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    help.show()
    await flushPromises()
    const section = wrapper.find('[aria-labelledby="help-page-title"]')
    expect(section.exists() ? section.get('p').text().slice(0, start?.length) : null).toBe(start)
  })

  it('keeps Tab and Shift+Tab inside the panel', async () => {
    const { help } = await mountDrawer()
    help.show()
    await flushPromises()
    const inPanel = Array.from(document.querySelectorAll<HTMLElement>('.help-panel button:not(:disabled), .help-panel a[href]'))
    const [first, last] = [inPanel[0], inPanel[inPanel.length - 1]]
    expect(document.activeElement).toBe(first)
    expect(first.getAttribute('aria-label')).toBe('Close Help')
    press('Tab', true)
    expect(document.activeElement).toBe(last)
    press('Tab')
    expect(document.activeElement).toBe(first)
    document.body.querySelector<HTMLElement>('body > button')!.focus()
    press('Tab')
    expect(document.activeElement).toBe(first)
  })

  it('shows a refused tour start under the list and stays open; an accepted one closes the drawer', async () => {
    const { wrapper, help, tour } = await mountDrawer()
    let accept = false
    const start = vi.spyOn(tour, 'start').mockImplementation(async () => {
      if (!accept) tour.startError = 'The guide progress could not be loaded, so the introduction and the tour are not shown'
      return accept
    })
    help.show()
    await flushPromises()
    const restoreTour = wrapper.findAll('.help-tour').find((button) => button.text() === 'Restore files')!
    restoreTour.element.removeAttribute('disabled')
    await restoreTour.trigger('click')
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toContain('The guide progress could not be loaded')
    expect(help.open).toBe(true)
    accept = true
    const again = wrapper.findAll('.help-tour').find((button) => button.text() === 'Restore files')!
    again.element.removeAttribute('disabled')
    await again.trigger('click')
    await flushPromises()
    expect(start.mock.calls.map((call) => call[0])).toEqual(['restore', 'restore'])
    expect(help.open).toBe(false)
  })
})

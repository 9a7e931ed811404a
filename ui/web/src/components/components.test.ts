import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { setLocale, translator } from '@/i18n'
import { operationFixture } from '../../tests/unit-bridge'
import ProgressBar from './ProgressBar.vue'
import StatusBadge from './StatusBadge.vue'
import UiDialog from './UiDialog.vue'
import UiIcon from './UiIcon.vue'

const global = { plugins: [translator] }

beforeEach(() => setLocale('en'))
afterEach(() => {
  document.body.innerHTML = ''
})

describe('ProgressBar', () => {
  function render(patch: Record<string, unknown>) {
    return mount(ProgressBar, { props: { operation: { ...operationFixture, ...patch } }, global })
  }
  it.each([
    [59, 'ETA: 59 s'], [3599, 'ETA: 60 min'], [3600, 'ETA: 1 h 0 min'], [7199, 'ETA: 1 h 60 min'], [null, 'ETA: Loading...'],
  ])('eta %j reads %s', (eta, text) => {
    expect(render({ eta_seconds: eta }).text()).toContain(text)
  })

  it.each([[100.4, '100'], [-3, '0'], [42.5, '43']])('progress %d shows %s', (progress, shown) => {
    const bar = render({ progress }).get('[role="progressbar"]')
    expect(bar.attributes('aria-valuenow')).toBe(shown)
    expect(bar.get('i').attributes('style')).toContain(`--v: ${shown}%`)
  })

  it('writes the title, speed and summary, without file counts when there are none', () => {
    const full = render({}).text()
    expect(full).toContain('Backup: Documents')
    expect(full).toContain('12.3 MB/s')
    // Grouped as "sk-SK" writes numbers (a no-break space), whatever the browser's locale.
    expect(full).toContain('1,5 KB / 1 MB • 1\u00a0200 / 3\u00a0400 files · ETA: 2 min')
    const bare = render({ files_total: 0, backup_set_name: '', operation_type: 'restore' }).text()
    expect(bare).toContain('Restore')
    expect(bare).not.toContain('files')
  })
})

describe('StatusBadge', () => {
  it.each([
    ['idle', ['status'], 'Ready', true], ['running', ['status', 'st-run'], 'Running', true],
    ['completed', ['status', 'st-ok'], 'Complete', false], ['failed', ['status', 'st-err'], 'Failed', false],
    ['something_new', ['status'], 'something_new', false],
  ])('%s', (status, classes, label, explained) => {
    const chip = mount(StatusBadge, { props: { status }, global })
    expect(chip.classes()).toEqual(classes)
    expect(chip.text()).toBe(label)
    expect(chip.attributes('title') !== undefined).toBe(explained)
  })
})

describe('UiIcon', () => {
  it('is decorative without a label and an image with one', () => {
    expect(mount(UiIcon, { props: { name: 'alert' } }).attributes('aria-hidden')).toBe('true')
    const labelled = mount(UiIcon, { props: { name: 'alert', label: 'Warning' } })
    expect([labelled.attributes('role'), labelled.attributes('aria-label')]).toEqual(['img', 'Warning'])
  })
  it('refuses an unknown name', () => {
    expect(() => mount(UiIcon, { props: { name: 'nope' } })).toThrow('Unknown icon: nope')
  })
})

describe('UiDialog', () => {
  function host(content: 'buttons' | 'none') {
    const open = ref(true)
    const closes = ref(0)
    const Host = defineComponent(() => () => [
      h('button', { id: 'opener' }, 'open'),
      open.value
        ? h(UiDialog, { label: 'Test', onClose: () => (closes.value += 1) }, {
            default: () => (content === 'buttons' ? [h('button', { id: 'a' }, 'A'), h('button', { id: 'b' }, 'B')] : [h('p', 'text')]),
          })
        : null,
    ])
    return { open, closes, Host }
  }
  const press = (key: string, shiftKey = false) =>
    document.querySelector('.dialog')!.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }))

  it('keeps Tab inside, closes on Escape and gives the focus back', async () => {
    const { open, closes, Host } = host('buttons')
    document.body.innerHTML = ''
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    mount(Host, { attachTo: document.body })
    await nextTick()
    await nextTick()
    expect(document.activeElement?.id).toBe('a')
    ;(document.getElementById('b') as HTMLElement).focus()
    press('Tab')
    expect(document.activeElement?.id).toBe('a')
    press('Tab', true)
    expect(document.activeElement?.id).toBe('b')
    press('Escape')
    expect(closes.value).toBe(1)
    open.value = false
    await nextTick()
    expect(document.activeElement).toBe(opener)
  })

  it('with nothing to focus keeps the focus on the box', async () => {
    const { closes, Host } = host('none')
    mount(Host, { attachTo: document.body })
    await nextTick()
    await nextTick()
    const box = document.querySelector('.dialog')
    expect(document.activeElement).toBe(box)
    press('Tab')
    press('Tab', true)
    expect(document.activeElement).toBe(box)
    press('Escape')
    expect(closes.value).toBe(1)
  })
})

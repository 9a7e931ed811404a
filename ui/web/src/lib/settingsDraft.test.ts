import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Settings } from '@/api/types'
import { componentLicences } from './licences'
import { isDraftDirty, phraseWordCount, segmentedKeyTarget, withBandwidth } from './settingsDraft'

const stored: Settings = {
  bandwidth_limit_mbps: null, schedule_enabled: true, notifications_enabled: true, auto_start: false,
  backup_hour: 2, backup_minute: 30, preferred_language: 'en',
}

describe('the settings draft', () => {
  it('turns the bandwidth limit on at 10 and off to null, and on again at 10, not the earlier value', () => {
    const on = withBandwidth({ ...stored }, true)
    expect(on.bandwidth_limit_mbps).toBe(10)
    const moved = { ...on, bandwidth_limit_mbps: 42 }
    expect(withBandwidth(moved, true).bandwidth_limit_mbps).toBe(42)
    const off = withBandwidth(moved, false)
    expect(off.bandwidth_limit_mbps).toBeNull()
    expect(withBandwidth(off, true).bandwidth_limit_mbps).toBe(10)
  })

  it.each([
    ['an untouched copy', {}, false],
    ['notifications turned off', { notifications_enabled: false }, true],
    ['another language', { preferred_language: 'sk' }, true],
    ['the same language again', { preferred_language: 'en' }, false],
  ] as const)('is dirty with %s: %s', (_name, change, dirty) => {
    expect(isDraftDirty({ ...stored, ...change }, stored)).toBe(dirty)
  })

  it('keeps all seven fields, the hidden ones as read', () => {
    const sent = withBandwidth({ ...stored, auto_start: true }, true)
    expect(Object.keys(sent).sort()).toEqual(Object.keys(stored).sort())
    expect([sent.schedule_enabled, sent.backup_hour, sent.backup_minute]).toEqual([true, 2, 30])
  })
})

describe('UiSegmented keys', () => {
  const allOn = [true, true, true]
  it.each([
    ['ArrowRight on the last wraps to the first', 'ArrowRight', 2, allOn, 0],
    ['ArrowLeft on the first wraps to the last', 'ArrowLeft', 0, allOn, 2],
    ['Home', 'Home', 2, allOn, 0],
    ['End', 'End', 0, allOn, 2],
    ['ArrowDown skips a disabled middle', 'ArrowDown', 0, [true, false, true], 2],
    ['Home skips a disabled first', 'Home', 2, [false, true, true], 1],
    ['End skips a disabled last', 'End', 0, [true, true, false], 1],
    ['other keys', 'Enter', 0, allOn, null],
  ] as const)('%s', (_name, key, current, enabled, target) => {
    expect(segmentedKeyTarget(key, current, [...enabled])).toBe(target)
  })
})

describe('the recovery phrase word count', () => {
  it.each([
    ['', 0], ['   \n\t ', 0], ['alpha', 1], ['  alpha   beta\tgamma\n\ndelta  ', 4],
    [Array(24).fill('word').join('  '), 24], [Array(23).fill('w').join(' '), 23], [Array(25).fill('w').join('\n'), 25],
  ])('%j has %i words', (text, count) => {
    expect(phraseWordCount(text)).toBe(count)
  })
})

describe('the licences table', () => {
  const root = join(__dirname, '../../../..')
  const npm = JSON.parse(readFileSync(join(root, 'ui/web/package.json'), 'utf8')) as Record<string, Record<string, string>>
  const npmNames = new Set([...Object.keys(npm.dependencies ?? {}), ...Object.keys(npm.devDependencies ?? {})])
  const setupWords = new Set(readFileSync(join(root, 'scripts/setup'), 'utf8').split(/\s+/))

  it('names only components that this build installs', () => {
    for (const row of componentLicences) {
      for (const component of row.components) {
        const source = component.npm ?? component.debian
        const known = component.npm !== undefined ? npmNames.has(component.npm) : setupWords.has(component.debian!)
        expect([component.name, source, known]).toEqual([component.name, source, true])
      }
    }
  })
})

import { beforeEach, describe, expect, it } from 'vitest'
import { setLocale } from '@/i18n'
import { effectiveStatus, formatBytes, formatRelativeTime, isPlanActive } from './format'

beforeEach(() => setLocale('en'))

// "sk-SK" groups thousands with a no-break space.
const nbsp = '\u00a0'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'], [1023, `1${nbsp}023 B`], [1024, '1 KB'], [1536, '1,5 KB'], [1048576, '1 MB'], [1500000, '1,43 MB'],
    [-1536, '-1,5 KB'], [1125899906842624, `1${nbsp}024 TB`], [1024 ** 4 * 3.25, '3,25 TB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })
})

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  const ago = (ms: number) => new Date(now - ms).toISOString()
  it.each([
    [null, 'Never'], ['', 'Never'], [ago(-60000), 'Just now'], [ago(59000), 'Just now'],
    [ago(59 * 60000 + 59000), '59 minutes ago'], [ago(60000), '1 minute ago'], [ago(60 * 60000), '1 hour ago'],
    [ago(1439 * 60000), '23 hours ago'], [ago(1440 * 60000), '9. 3. 2026'],
  ])('%s reads %s', (stamp, text) => {
    expect(formatRelativeTime(stamp, now)).toBe(text)
  })

  it('follows the interface language but keeps the date locale', () => {
    setLocale('cs')
    expect(formatRelativeTime(ago(2 * 60000), now)).toBe('před 2 minutami')
    expect(formatRelativeTime(ago(3 * 86400000), now)).toBe('7. 3. 2026')
  })
})

describe('plan status helpers', () => {
  it.each([
    [{ status: 'running', paused: true }, 'running', true],
    [{ status: 'idle', paused: true }, 'paused', false],
    [{ status: 'idle', paused: false }, 'idle', true],
    [{ status: 'error', paused: false }, 'error', false],
  ])('%j is %s', (plan, status, active) => {
    expect(effectiveStatus(plan)).toBe(status)
    expect(isPlanActive(plan)).toBe(active)
  })
})

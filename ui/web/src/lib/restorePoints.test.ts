import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '@/i18n'
import {
  chipRange, countLine, customRange, customRangeInvalid, filterPoints, hiddenCount, latestMark, nextChip,
  nextVisibleCount, pointDate, pointDayLabel, sliderRangeToFields, type PointLike,
} from './restorePoints'

afterEach(() => setLocale('en'))

// Points one hour apart going back from `newest`, newest first, as the store lists them.
function hourly(count: number, newest: Date, status = 'completed'): PointLike[] {
  return Array.from({ length: count }, (_, i) => ({
    created_at: new Date(newest.getTime() - i * 3600000).toISOString(), status,
  }))
}

describe('the restore-point filter and its pages', () => {
  const now = new Date(2026, 2, 18, 15, 0) // a Wednesday

  it('pages 150 points by 60 with the count line and the paging offers', () => {
    const points = hourly(150, now)
    const steps: Array<[number, string, number]> = [[60, '60 of 150 shown', 90], [120, '120 of 150 shown', 30], [150, '150 total', 0]]
    let visible = 60
    for (const [shown, line, hidden] of steps) {
      expect(visible).toBe(shown)
      expect(countLine(Math.min(visible, points.length), points.length, points.length)).toBe(line)
      expect(hiddenCount(points.length, visible)).toBe(hidden)
      visible = nextVisibleCount(points.length, visible)
    }
  })

  it('a filter keeping 40 of 150 shows them all with the filtered count line', () => {
    const points = hourly(150, now)
    const range = { start: new Date(now.getTime() - 39.5 * 3600000), end: new Date(now.getTime() + 1) }
    const kept = filterPoints(points, range)
    expect(kept).toHaveLength(40)
    expect(countLine(Math.min(60, kept.length), kept.length, points.length)).toBe('40 of 150 shown')
    expect(hiddenCount(kept.length, 60)).toBe(0)
  })

  it.each([
    ['today', new Date(2026, 2, 18), new Date(2026, 2, 19)],
    ['7d', new Date(2026, 2, 12), new Date(2026, 2, 19)], // Thursday to Thursday
    ['30d', new Date(2026, 1, 17), new Date(2026, 2, 19)],
    ['90d', new Date(2025, 11, 19), new Date(2026, 2, 19)],
  ] as const)('the chip %s spans local midnights', (chip, start, end) => {
    expect(chipRange(chip, now)).toEqual({ start, end })
  })

  it('has no range for All and Custom', () => {
    expect(chipRange('all', now)).toBeNull()
    expect(chipRange('custom', now)).toBeNull()
  })

  it('keeps a point at the start of a range and drops one at its end', () => {
    const range = chipRange('7d', now)!
    const points = [range.end, range.start, new Date(range.start.getTime() - 1)].map((d) => ({
      created_at: d.toISOString(), status: 'completed',
    }))
    expect(filterPoints(points, range)).toEqual([points[1]])
  })

  it.each([
    ['the same day twice', '2026-03-15', '2026-03-15', false, [new Date(2026, 2, 15), new Date(2026, 2, 16)]],
    ['To before From', '2026-03-15', '2026-03-14', true, null],
    ['a From without a To', '2026-03-15', '', false, null],
    ['a week', '2026-03-01', '2026-03-07', false, [new Date(2026, 2, 1), new Date(2026, 2, 8)]],
  ] as const)('a custom range with %s', (_name, from, to, invalid, range) => {
    expect(customRangeInvalid(from, to)).toBe(invalid)
    expect(customRange(from, to)).toEqual(range === null ? null : { start: range[0], end: range[1] })
  })

  it('fills the fields from a slider range ending at 14:37 with the day before, and applying ends at the next midnight', () => {
    const fields = sliderRangeToFields({ start: new Date(2026, 2, 10, 9, 12), end: new Date(2026, 2, 15, 14, 37) })
    expect(fields).toEqual({ from: '2026-03-10', to: '2026-03-14' })
    expect(customRange(fields.from, fields.to)!.end).toEqual(new Date(2026, 2, 15))
  })

  it('marks the newest restorable point inside the filter as latest, not the first row', () => {
    const points = [
      { created_at: new Date(2026, 2, 18, 14).toISOString(), status: 'running' },
      { created_at: new Date(2026, 2, 17, 14).toISOString(), status: 'failed' },
      { created_at: new Date(2026, 2, 16, 14).toISOString(), status: 'complete' },
      { created_at: new Date(2026, 2, 10, 14).toISOString(), status: 'completed' },
    ]
    expect(latestMark(filterPoints(points, chipRange('7d', now)))).toBe(points[2])
    expect(latestMark(filterPoints(points, { start: new Date(2026, 2, 1), end: new Date(2026, 2, 12) }))).toBe(points[3])
    expect(latestMark(points.slice(0, 2))).toBeNull()
  })

  it.each([
    ['all', 'ArrowRight', 'today'], ['custom', 'ArrowRight', 'all'], ['all', 'ArrowLeft', 'custom'],
    ['7d', 'ArrowUp', 'today'], ['7d', 'ArrowDown', '30d'], ['7d', 'Enter', null],
  ] as const)('from the chip %s the key %s goes to %s', (from, key, to) => {
    expect(nextChip(from, key)).toBe(to)
  })
})

describe('pointDayLabel', () => {
  const now = new Date(2026, 2, 18, 9, 30)

  it.each([
    ['today', new Date(2026, 2, 18, 7, 5), 'Today at 07:05'],
    ['yesterday at 23:59', new Date(2026, 2, 17, 23, 59), 'Yesterday at 23:59'],
    ['three days ago', new Date(2026, 2, 15, 12, 0), 'Nedeľa'],
    ['eight days ago', new Date(2026, 2, 10, 12, 0), pointDate(new Date(2026, 2, 10, 12, 0).toISOString())],
    ['tomorrow', new Date(2026, 2, 19, 12, 0), pointDate(new Date(2026, 2, 19, 12, 0).toISOString())],
  ])('a point from %s', (_name, created, label) => {
    expect(pointDayLabel(created.toISOString(), now)).toBe(label)
  })
})

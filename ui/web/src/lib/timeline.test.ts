import { describe, expect, it } from 'vitest'
import {
  committedRange, dragRange, dragTo, keyStep, nearerHandle, positionToTime, timelineBuckets, timelineDomain,
  timelineScale, timeToPosition,
} from './timeline'

const day = 86400000
const t0 = new Date(2026, 2, 10, 12, 0).getTime()

describe('the timeline axis', () => {
  it('spans one day from now without points and draws no bar', () => {
    expect(timelineDomain([], t0)).toEqual({ min: t0, max: t0 + day })
    expect(timelineBuckets([], timelineDomain([], t0))).toEqual([])
  })

  it('gives one point an axis of 57.6 minutes on the hour scale with the point in one bar', () => {
    const domain = timelineDomain([t0], 0)
    expect(domain.max - domain.min).toBeCloseTo(57.6 * 60000)
    expect(timelineScale(domain)).toBe('hour')
    const buckets = timelineBuckets([t0], domain)
    expect(buckets.length).toBeGreaterThanOrEqual(2)
    expect(buckets.length).toBeLessThanOrEqual(3)
    expect(buckets.filter((b) => b.count === 1)).toHaveLength(1)
  })

  it.each([
    ['10 days', 10 * day, 'day'],
    ['9 days', 9 * day, 'hour'],
    ['50 days', 50 * day, 'day'],
    ['a year', 365 * day, 'week'],
  ])('points %s apart use the %s scale', (_name, span, scale) => {
    expect(timelineScale(timelineDomain([t0, t0 + span], 0))).toBe(scale)
  })

  it('cuts 25 years of points at 250 monthly bars; later points are in no bar', () => {
    const times = [t0, t0 + 25 * 365 * day]
    const buckets = timelineBuckets(times, timelineDomain(times, 0))
    expect(timelineScale(timelineDomain(times, 0))).toBe('month')
    expect(buckets).toHaveLength(250)
    expect(buckets.reduce((sum, b) => sum + b.count, 0)).toBe(1)
    expect(new Date(buckets[1].start).getDate()).toBe(1)
  })

  it('starts weekly bars on a Monday at local midnight', () => {
    const times = [t0, t0 + 200 * day]
    const first = new Date(timelineBuckets(times, timelineDomain(times, 0))[0].start)
    expect([first.getDay(), first.getHours(), first.getMinutes()]).toEqual([1, 0, 0])
  })

  it('maps positions and times both ways, and a zero-length axis to 0', () => {
    const domain = { min: 1000, max: 2000 }
    expect(positionToTime(25, domain)).toBe(1250)
    expect(timeToPosition(1750, domain)).toBe(75)
    expect(timeToPosition(5, { min: 7, max: 7 })).toBe(0)
  })
})

describe('the slider handles', () => {
  const domain = { min: t0, max: t0 + 10 * day }

  it.each([
    ['both ends', 0.5, 99.5, null],
    ['the end slightly in', 0.5, 99.4, 'range'],
    ['the start slightly in', 0.6, 100, 'range'],
  ])('reports %s', (_name, s, e, kind) => {
    expect(committedRange(s, e, domain) === null ? null : 'range').toBe(kind)
  })

  it('rounds the start down and the end up to whole minutes around the handles', () => {
    const range = committedRange(33.3, 66.7, domain)!
    for (const [moment, position, direction] of [[range.start, 33.3, -1], [range.end, 66.7, 1]] as const) {
      expect(moment.getTime() % 60000).toBe(0)
      const offset = moment.getTime() - positionToTime(position, domain)
      expect(offset * direction).toBeGreaterThanOrEqual(0)
      expect(Math.abs(offset)).toBeLessThan(60000)
    }
  })

  it.each([
    ['start onto the end', 'start', 80, 20, 60, { s: 59.5, e: 60 }],
    ['end onto the start', 'end', 10, 20, 60, { s: 20, e: 20.5 }],
    ['start freely', 'start', 5, 20, 60, { s: 5, e: 60 }],
  ] as const)('drags the %s', (_name, handle, p, s, e, expected) => {
    expect(dragTo(handle, p, s, e)).toEqual(expected)
  })

  it('drags the whole range within the axis', () => {
    expect(dragRange(95, 10, 20, 40)).toEqual({ s: 80, e: 100 })
    expect(dragRange(5, 10, 20, 40)).toEqual({ s: 0, e: 20 })
    expect(dragRange(40, 10, 20, 40)).toEqual({ s: 30, e: 50 })
  })

  it('moves the nearer handle on a press of the bars, the start one on a tie', () => {
    expect(nearerHandle(40, 20, 60)).toBe('start')
    expect(nearerHandle(41, 20, 60)).toBe('end')
  })

  it.each([
    ['ArrowRight on start', 'start', 'ArrowRight', false, 20, 60, 10, { s: 30, e: 60 }],
    ['ArrowDown on end', 'end', 'ArrowDown', false, 20, 60, 10, { s: 20, e: 50 }],
    ['Shift+ArrowUp on start, clamped', 'start', 'ArrowUp', true, 20, 60, 10, { s: 59.5, e: 60 }],
    ['ArrowLeft on start at 0', 'start', 'ArrowLeft', false, 0, 60, 10, { s: 0, e: 60 }],
    ['Home on start', 'start', 'Home', false, 20, 60, 10, { s: 0, e: 60 }],
    ['Home on end', 'end', 'Home', false, 20, 60, 10, { s: 20, e: 20.5 }],
    ['End on end', 'end', 'End', false, 20, 60, 10, { s: 20, e: 100 }],
    ['End on start', 'start', 'End', false, 20, 60, 10, { s: 59.5, e: 60 }],
    ['no buckets counts as one', 'end', 'ArrowLeft', false, 20, 60, 0, { s: 20, e: 20.5 }],
  ] as const)('%s', (_name, handle, key, shift, s, e, buckets, expected) => {
    expect(keyStep(handle, key, shift, s, e, buckets)).toEqual(expected)
  })

  it('steps 5 × 100 / 62 with Shift and 62 bars, and ignores other keys', () => {
    expect(keyStep('start', 'ArrowRight', true, 0, 100, 62)!.s).toBeCloseTo(8.0645, 3)
    expect(keyStep('start', 'Enter', false, 0, 100, 62)).toBeNull()
  })
})

import { displayLocale } from './format'

export interface Domain { min: number; max: number }
export type Scale = 'hour' | 'day' | 'week' | 'month'
export interface Bucket { start: number; end: number; count: number; label: string }
export type Handle = 'start' | 'end'

export const minHandleGap = 0.5
export const closeHandlesThreshold = 50
export const maxBuckets = 250
const dayMs = 86400000
const minuteMs = 60000

export function timelineDomain(times: number[], now: number): Domain {
  if (times.length === 0) return { min: now, max: now + dayMs }
  const first = Math.min(...times)
  const last = Math.max(...times)
  const pad = 0.02 * Math.max(dayMs, last - first)
  return { min: first - pad, max: last + pad }
}

export function timelineScale(domain: Domain): Scale {
  const days = (domain.max - domain.min) / dayMs
  if (days <= 10) return 'hour'
  if (days <= 60) return 'day'
  if (days <= 730) return 'week'
  return 'month'
}

function truncate(time: number, scale: Scale): Date {
  const d = new Date(time)
  if (scale === 'hour') return new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours())
  if (scale === 'day') return new Date(d.getFullYear(), d.getMonth(), d.getDate())
  if (scale === 'week') return new Date(d.getFullYear(), d.getMonth(), d.getDate() - ((d.getDay() + 6) % 7))
  return new Date(d.getFullYear(), d.getMonth(), 1)
}

function advance(d: Date, scale: Scale): Date {
  if (scale === 'hour') return new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours() + 1)
  if (scale === 'day') return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1)
  if (scale === 'week') return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 7)
  return new Date(d.getFullYear(), d.getMonth() + 1, 1)
}

const bucketLabels: Record<Scale, Intl.DateTimeFormat> = {
  hour: new Intl.DateTimeFormat(displayLocale, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }),
  day: new Intl.DateTimeFormat(displayLocale, { day: 'numeric', month: 'short' }),
  week: new Intl.DateTimeFormat(displayLocale, { day: 'numeric', month: 'short' }),
  month: new Intl.DateTimeFormat(displayLocale, { month: 'short', year: '2-digit' }),
}

export function timelineBuckets(times: number[], domain: Domain): Bucket[] {
  if (times.length === 0) return []
  const scale = timelineScale(domain)
  const limit = advance(new Date(domain.max), scale).getTime()
  const buckets: Bucket[] = []
  let start = truncate(domain.min, scale)
  while (start.getTime() < limit && buckets.length < maxBuckets) {
    const end = advance(start, scale)
    const s = start.getTime()
    const e = end.getTime()
    buckets.push({ start: s, end: e, count: times.filter((t) => t >= s && t < e).length,
      label: bucketLabels[scale].format(start) })
    start = end
  }
  return buckets
}

export function positionToTime(position: number, domain: Domain): number {
  return domain.min + (position / 100) * (domain.max - domain.min)
}

export function timeToPosition(time: number, domain: Domain): number {
  if (domain.max === domain.min) return 0
  return ((time - domain.min) / (domain.max - domain.min)) * 100
}

export function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value))
}

// The range the handles stand for, with whole-minute ends; null when they span the axis.
export function committedRange(s: number, e: number, domain: Domain): { start: Date; end: Date } | null {
  if (s <= minHandleGap && e >= 100 - minHandleGap) return null
  return {
    start: new Date(Math.floor(positionToTime(s, domain) / minuteMs) * minuteMs),
    end: new Date(Math.ceil(positionToTime(e, domain) / minuteMs) * minuteMs),
  }
}

export function dragTo(handle: Handle, p: number, s: number, e: number): { s: number; e: number } {
  return handle === 'start' ? { s: Math.min(p, e - minHandleGap), e } : { s, e: Math.max(p, s + minHandleGap) }
}

export function dragRange(p: number, grab: number, s: number, e: number): { s: number; e: number } {
  const width = e - s
  const start = clamp(p - grab, 0, 100 - width)
  return { s: start, e: start + width }
}

export function nearerHandle(p: number, s: number, e: number): Handle {
  return Math.abs(p - s) <= Math.abs(p - e) ? 'start' : 'end'
}

// New handle positions for a key, or null when the key is not the slider's.
export function keyStep(handle: Handle, key: string, shift: boolean, s: number, e: number,
  bucketCount: number): { s: number; e: number } | null {
  const step = (100 / Math.max(1, bucketCount)) * (shift ? 5 : 1)
  let delta = 0
  if (key === 'ArrowLeft' || key === 'ArrowDown') delta = -step
  else if (key === 'ArrowRight' || key === 'ArrowUp') delta = step
  else if (key === 'Home') return handle === 'start' ? { s: 0, e } : { s, e: s + minHandleGap }
  else if (key === 'End') return handle === 'end' ? { s, e: 100 } : { s: e - minHandleGap, e }
  else return null
  return handle === 'start'
    ? { s: clamp(s + delta, 0, e - minHandleGap), e }
    : { s, e: clamp(e + delta, s + minHandleGap, 100) }
}

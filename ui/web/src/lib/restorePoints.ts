import { t } from '@/i18n'
import { displayLocale } from './format'

export interface DateRange { start: Date; end: Date }
export type RangeChip = 'all' | 'today' | '7d' | '30d' | '90d' | 'custom'
export interface PointLike { created_at: string; status: string }

export const pointPageSize = 60
export const rangeChips: RangeChip[] = ['all', 'today', '7d', '30d', '90d', 'custom']
const chipDaysBack: Record<string, number> = { today: 0, '7d': 6, '30d': 29, '90d': 89 }
const dayMs = 86400000

export function isRestorable(status: string): boolean {
  return status === 'completed' || status === 'complete'
}

export function localMidnight(moment: Date): Date {
  return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate())
}

// Calendar days, so a day with a clock change still moves by one day.
export function addDays(moment: Date, days: number): Date {
  return new Date(moment.getFullYear(), moment.getMonth(), moment.getDate() + days,
    moment.getHours(), moment.getMinutes(), moment.getSeconds(), moment.getMilliseconds())
}

export function chipRange(chip: RangeChip, now: Date): DateRange | null {
  const back = chipDaysBack[chip]
  if (back === undefined) return null
  const midnight = localMidnight(now)
  return { start: addDays(midnight, -back), end: addDays(midnight, 1) }
}

export function inRange(createdAt: string, range: DateRange | null): boolean {
  if (range === null) return true
  const stamp = Date.parse(createdAt)
  return stamp >= range.start.getTime() && stamp < range.end.getTime()
}

export function filterPoints<T extends PointLike>(points: T[], range: DateRange | null): T[] {
  return range === null ? points : points.filter((p) => inRange(p.created_at, range))
}

export function latestMark<T extends PointLike>(filtered: T[]): T | null {
  return filtered.find((p) => isRestorable(p.status)) ?? null
}

export function hiddenCount(filteredCount: number, visibleCount: number): number {
  return Math.max(0, filteredCount - visibleCount)
}

export function countLine(shown: number, filtered: number, total: number): string {
  if (shown < filtered) return t('restore.snapshotsFiltered', { count: shown, total })
  if (filtered < total) return t('restore.snapshotsFiltered', { count: filtered, total })
  return t('restore.snapshotsTotal', { count: total })
}

export function nextVisibleCount(filteredCount: number, visibleCount: number): number {
  return Math.min(filteredCount, visibleCount + pointPageSize)
}

export function dateText(moment: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${moment.getFullYear()}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`
}

function parseDateText(text: string): Date {
  const [year, month, day] = text.split('-').map(Number)
  return new Date(year, month - 1, day)
}

export function customRangeInvalid(from: string, to: string): boolean {
  return from !== '' && to !== '' && to < from
}

export function customRange(from: string, to: string): DateRange | null {
  if (from === '' || to === '' || customRangeInvalid(from, to)) return null
  return { start: parseDateText(from), end: addDays(parseDateText(to), 1) }
}

export function sliderRangeToFields(range: DateRange): { from: string; to: string } {
  return { from: dateText(range.start), to: dateText(new Date(range.end.getTime() - dayMs)) }
}

export function nextChip(current: RangeChip, key: string): RangeChip | null {
  const step = key === 'ArrowRight' || key === 'ArrowDown' ? 1 : key === 'ArrowLeft' || key === 'ArrowUp' ? -1 : 0
  if (step === 0) return null
  const index = rangeChips.indexOf(current)
  return rangeChips[(index + step + rangeChips.length) % rangeChips.length]
}

const pointDateFormat = new Intl.DateTimeFormat(displayLocale, {
  day: 'numeric', month: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit',
})
const timeFormat = new Intl.DateTimeFormat(displayLocale, { hour: '2-digit', minute: '2-digit' })
const weekdayFormat = new Intl.DateTimeFormat(displayLocale, { weekday: 'long' })

export function pointDate(createdAt: string): string {
  return pointDateFormat.format(new Date(createdAt))
}

export function pointDayLabel(createdAt: string, now: Date): string {
  const moment = new Date(createdAt)
  const days = Math.round((localMidnight(now).getTime() - localMidnight(moment).getTime()) / dayMs)
  if (days === 0) return t('restore.todayAt', { time: timeFormat.format(moment) })
  if (days === 1) return t('restore.yesterdayAt', { time: timeFormat.format(moment) })
  if (days >= 2 && days <= 6) {
    const name = weekdayFormat.format(moment)
    return name.charAt(0).toLocaleUpperCase(displayLocale) + name.slice(1)
  }
  return pointDate(createdAt)
}

import { t } from '@/i18n'
import type { BackupSet } from '@/api/types'

export const displayLocale = 'sk-SK'

const units = ['units.bytes', 'units.kb', 'units.mb', 'units.gb', 'units.tb']
const sizeFormat = new Intl.NumberFormat(displayLocale, { maximumFractionDigits: 2 })
const dateFormat = new Intl.DateTimeFormat(displayLocale, { day: 'numeric', month: 'numeric', year: 'numeric' })

export function formatBytes(bytes: number): string {
  const sign = bytes < 0 ? -1 : 1
  let value = Math.abs(bytes)
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return `${sizeFormat.format(sign * value)} ${t(units[unit])}`
}

export function formatRelativeTime(isoTime: string | null | undefined, nowMs: number): string {
  if (isoTime === null || isoTime === undefined || isoTime === '') return t('time.never')
  const stamp = Date.parse(isoTime)
  const minutes = Math.floor((nowMs - stamp) / 60000)
  if (minutes < 1) return t('time.justNow')
  if (minutes < 60) return t('time.minutesAgo', { count: minutes }, minutes)
  if (minutes < 1440) {
    const hours = Math.floor(minutes / 60)
    return t('time.hoursAgo', { count: hours }, hours)
  }
  return dateFormat.format(new Date(stamp))
}

export function effectiveStatus(plan: Pick<BackupSet, 'status' | 'paused'>): string {
  return plan.paused && plan.status !== 'running' ? 'paused' : plan.status
}

export function isPlanActive(plan: Pick<BackupSet, 'status' | 'paused'>): boolean {
  const status = effectiveStatus(plan)
  return status === 'idle' || status === 'running'
}

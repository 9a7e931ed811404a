import type { Settings } from '@/api/types'

export const defaultBandwidthMbps = 10
export const recoveryWordCount = 24

export function copySettings(record: Settings): Settings {
  return { ...record }
}

export function isDraftDirty(draft: Settings | null, stored: Settings | null): boolean {
  if (draft === null) return false
  return JSON.stringify(draft) !== JSON.stringify(stored)
}

export function withBandwidth(draft: Settings, enabled: boolean): Settings {
  if (!enabled) return { ...draft, bandwidth_limit_mbps: null }
  return { ...draft, bandwidth_limit_mbps: draft.bandwidth_limit_mbps ?? defaultBandwidthMbps }
}

export function phraseWordCount(text: string): number {
  const trimmed = text.trim()
  return trimmed === '' ? 0 : trimmed.split(/\s+/).length
}

// The index a key moves a segmented choice to, among the enabled ones; null leaves the key alone.
export function segmentedKeyTarget(key: string, current: number, enabled: boolean[]): number | null {
  const positions = enabled.flatMap((on, index) => (on ? [index] : []))
  if (positions.length === 0) return null
  const place = positions.indexOf(current)
  const n = positions.length
  if (key === 'Home') return positions[0]
  if (key === 'End') return positions[n - 1]
  if (key === 'ArrowRight' || key === 'ArrowDown') return positions[place < 0 ? 0 : (place + 1) % n]
  if (key === 'ArrowLeft' || key === 'ArrowUp') return positions[place < 0 ? n - 1 : (place - 1 + n) % n]
  return null
}

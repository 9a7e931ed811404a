import { tourHookNames, type TourHookName } from './tours'

// What a view offers a tour: open a dialog or a wizard step, and close it again.
export interface TourHook { open(): void | Promise<void>; close(): void }

const hooks = new Map<TourHookName, TourHook>()
const waiters = new Map<TourHookName, Set<(hook: TourHook) => void>>()

function checked(name: string): TourHookName {
  if (!(tourHookNames as readonly string[]).includes(name)) throw new Error(`Unknown tour hook "${name}"`)
  return name as TourHookName
}

export function registerTourHook(name: string, hook: TourHook): void {
  const key = checked(name)
  hooks.set(key, hook)
  const waiting = waiters.get(key)
  waiters.delete(key)
  for (const wake of waiting ?? []) wake(hook)
}

export function unregisterTourHook(name: string, hook: TourHook): void {
  const key = checked(name)
  if (hooks.get(key) === hook) hooks.delete(key)
}

// Resolves with the hook once it is registered; with null when the limit passes or the
// signal aborts first. Whichever comes first wins and cleans up after the others.
export function waitForTourHook(name: string, limitMs: number, signal: AbortSignal): Promise<TourHook | null> {
  const key = checked(name)
  const present = hooks.get(key)
  if (present) return Promise.resolve(present)
  if (signal.aborted) return Promise.resolve(null)
  return new Promise((resolve) => {
    let set = waiters.get(key)
    if (!set) {
      set = new Set()
      waiters.set(key, set)
    }
    const finish = (hook: TourHook | null) => {
      clearTimeout(timer)
      signal.removeEventListener('abort', onAbort)
      const current = waiters.get(key)
      current?.delete(wake)
      if (current && current.size === 0) waiters.delete(key)
      resolve(hook)
    }
    const wake = (hook: TourHook) => finish(hook)
    const onAbort = () => finish(null)
    const timer = setTimeout(() => finish(null), limitMs)
    signal.addEventListener('abort', onAbort, { once: true })
    set.add(wake)
  })
}

export function closeTourHook(name: string): void {
  hooks.get(checked(name))?.close()
}

export function pendingTourHookWaiters(name: string): number {
  return waiters.get(checked(name))?.size ?? 0
}

import { shellInvoke } from './bridge'

// The native folder picker; a rejection reaches the caller as the shell gave it.
export function openDialog(options: Record<string, unknown> = {}): Promise<string | string[] | null> {
  return shellInvoke<string | string[] | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) })
}

export function openExternal(address: string): Promise<unknown> {
  return shellInvoke('plugin:shell|open', { path: address, with: null })
}

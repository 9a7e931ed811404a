import { vi } from 'vitest'

export type Handler = (args: Record<string, unknown>) => unknown

// A stand-in for the shell's bridge in unit tests: each command answers through its
// handler (a returned promise is awaited, a thrown value becomes the rejection).
export function installBridge(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ name: string; args: Record<string, unknown> }> = []
  const listeners = new Map<string, Array<(payload: unknown) => void>>()
  const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args })
    const handler = handlers[name]
    if (!handler) throw `Command ${name} not found`
    return await handler(args)
  })
  const listen = vi.fn(async (event: string, callback: (payload: unknown) => void) => {
    const list = listeners.get(event) ?? []
    list.push(callback)
    listeners.set(event, list)
    return () => listeners.set(event, (listeners.get(event) ?? []).filter((c) => c !== callback))
  })
  window.__ORMAVEL__ = { invoke, listen }
  return {
    handlers,
    calls,
    invoke,
    names: () => calls.map((c) => c.name),
    count: (name: string) => calls.filter((c) => c.name === name).length,
    emit: (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((c) => c(payload)),
  }
}

// A promise whose settling the test decides.
export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function statusFixture(overrides: Record<string, unknown> = {}) {
  return {
    connected: true,
    authenticated: true,
    reauth_required: false,
    state_error: null,
    last_backup: null,
    current_operation: null,
    quota_used: 0,
    quota_total: 0,
    user: { id: 'u1', email: 'eva@example.com', name: 'Eva Nováková' },
    organization: null,
    subscription: null,
    ...overrides,
  }
}

export const operationFixture = {
  operation_type: 'backup',
  backup_set_name: 'Documents',
  progress: 42,
  current_file: 'C:\\Users\\eva\\Documents\\report.docx',
  files_processed: 1200,
  files_total: 3400,
  bytes_processed: 1536,
  bytes_total: 1048576,
  speed_mbps: 12.34,
  eta_seconds: 125,
}

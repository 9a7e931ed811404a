// The desktop shell's one entry point into the page: command calls and events.
export interface OrmavelBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>
  listen(event: string, callback: (payload: unknown) => void): Promise<unknown> | unknown
}

declare global {
  interface Window {
    __ORMAVEL__?: OrmavelBridge
  }
}

function bridge(): OrmavelBridge {
  const found = window.__ORMAVEL__
  if (!found) throw new Error('The desktop bridge is not available')
  return found
}

// Calls a command of the shell; a rejection is passed on as the shell gave it.
export async function shellInvoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(name, args)) as T
}

export type Unlisten = () => void

// Follows one shell event; resolves to the function that stops following it.
export async function listenEvent<T>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  const handle = await bridge().listen(event, (payload) => callback(payload as T))
  return typeof handle === 'function' ? (handle as Unlisten) : () => {}
}

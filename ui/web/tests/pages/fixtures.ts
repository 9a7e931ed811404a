import { mkdirSync } from 'node:fs'
import { afterAll, beforeAll, expect } from 'vitest'
import { openPage, startAll, stopAll, type OpenedPage, type PageOptions } from './harness'

export const signedIn = {
  status: {
    connected: true, authenticated: true,
    user: { id: 'u-1', email: 'eva.novakova@example.com', name: 'Eva Nováková' },
  },
  profiles: [
    { namespace: 'ns-eva', active: true, subscriber_type: 'user', subscriber_name: '', user_email: 'eva.novakova@example.com', quota_bytes: 0 },
  ],
}
const hours = (h: number) => new Date(Date.now() + h * 3600000 - 60000).toISOString()
export const updateAvailable = {
  available: true, current_version: '1.0.2', latest_version: '1.1.0', first_seen_at: new Date().toISOString(),
  auto_install_at: hours(3), installing: false, error: null, manual_url: null,
}

let opened: OpenedPage | null = null
export async function open(path: string, options: PageOptions = {}): Promise<OpenedPage> {
  opened = await openPage(path, options)
  return opened
}
export async function finish(): Promise<void> {
  if (!opened) return
  const problems = opened.problems
  await opened.close()
  opened = null
  expect(problems).toEqual([])
}
export type Call = { name: string; args: Record<string, unknown> }
export const named = (calls: Call[], name: string) => calls.filter((c) => c.name === name)

// Starts the server and the browser for one test file, with the screenshot folder ready.
export function useBrowser(folder: string): void {
  beforeAll(async () => {
    mkdirSync(folder, { recursive: true })
    await startAll()
  })
  afterAll(stopAll)
}

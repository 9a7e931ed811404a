// The start-up and the first steps that every road through the real programs shares: the
// simulator, the daemon and the relay as processes, the browser, a sign-in approved through
// the simulator, and the wizard's first backup.
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, expect } from 'vitest'
import type { Page } from 'playwright-core'
import { startAll, stopAll } from './harness'
import { Programs } from './processes'

const binaries = process.env.ORMAVEL_ROAD_BIN_DIR
const bus = process.env.DBUS_SESSION_BUS_ADDRESS
// The road needs the built programs and the session bus with the keyring of scripts/test.
export const roadSkipped = !binaries || !bus

// Starts the programs and the browser for one describe block; the getter gives the programs.
export function useRoad(shotsFolder: string): () => Programs {
  let programs: Programs | null = null
  beforeAll(async () => {
    programs = new Programs(
      {
        daemon: join(binaries!, 'daemon/ormavel-daemon'),
        cloudsim: join(binaries!, 'tests/cloudsim/ormavel-cloudsim'),
        relay: join(binaries!, 'ui/ormavel-ui-relay'),
      },
      bus!,
    )
    await programs.start()
    mkdirSync(shotsFolder, { recursive: true })
    await startAll()
  })
  afterAll(async () => {
    await stopAll()
    programs?.stop()
  })
  return () => {
    if (!programs) throw new Error('the road has not started')
    return programs
  }
}

export interface Account { name: string; email: string }

// Registers the account that the next approval signs in, with retention bounds its subscription allows.
export async function addAccount(programs: Programs, account: Account): Promise<void> {
  expect(await programs.control('subscribers', {
    type: 'user', name: account.name, email: account.email, retention_days_min: 7, retention_days_max: 365,
  })).toBe(200)
}

// Approves the code that the sign-in page shows, as the user's browser would.
export async function approveShownCode(p: Page, programs: Programs): Promise<void> {
  const code = await p.locator('.login-code').innerText()
  expect(await programs.control('device/approve', { user_code: code.trim() })).toBe(204)
}

// The wizard over the folder that the picker answers next, started by hand, to its done screen.
export async function firstBackupInWizard(p: Page, folder: string): Promise<void> {
  await p.getByRole('button', { name: 'Choose another folder…' }).click()
  await p.getByText(folder, { exact: true }).waitFor()
  await p.getByRole('button', { name: 'Continue' }).click()
  await p.getByRole('radio', { name: /Only when I start it/ }).check()
  await p.getByText('History kept: 30 days.', { exact: false }).waitFor()
  await p.getByRole('button', { name: 'Create plan and start first backup' }).click()
  await p.getByRole('heading', { name: 'Your first backup is complete' }).waitFor({ timeout: 90000 })
}

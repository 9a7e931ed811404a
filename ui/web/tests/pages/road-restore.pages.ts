// The user's whole road in Chromium against the real command library, daemon and simulator:
// two restore points, both restored into fresh folders, one removed, and the recovery phrase
// carried to a second subscription.
import { mkdirSync, readdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join, relative } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { openPage, shots, type OpenedPage } from './harness'
import { addAccount, approveShownCode, firstBackupInWizard, roadSkipped, useRoad } from './road-steps'

const roadShots = process.env.ORMAVEL_WEB_ROAD_SHOTS ?? join(dirname(shots), 'road')

// Every file under a folder by its relative path, with its bytes and modification time.
function capture(folder: string): Map<string, { text: string; mtimeMs: number }> {
  const out = new Map<string, { text: string; mtimeMs: number }>()
  for (const name of readdirSync(folder, { recursive: true }) as string[]) {
    const path = join(folder, name)
    const info = statSync(path)
    if (info.isFile()) out.set(relative(folder, path), { text: readFileSync(path, 'latin1'), mtimeMs: info.mtimeMs })
  }
  return out
}

// Whole seconds, so that every store of the time on the way keeps it exactly.
function writeAt(path: string, text: string, when: string): void {
  writeFileSync(path, text)
  const stamp = new Date(when)
  utimesSync(path, stamp, stamp)
}

async function nextWhenReady(p: Page): Promise<void> {
  const next = p.locator('[data-tour="restore-next"]')
  await expect.poll(() => next.isDisabled(), { timeout: 30000 }).toBe(false)
  await next.click()
}

describe.skipIf(roadSkipped)('the road through restore and the recovery phrase', () => {
  const road = useRoad(roadShots)
  let opened: OpenedPage | null = null
  afterEach(async () => {
    await opened?.close()
    opened = null
  })

  it('restores the older and the newer point, removes one, and imports the phrase on a second subscription', async () => {
    const programs = road()
    const documents = join(programs.dir, 'Documents')
    const older = join(programs.dir, 'restored-older')
    const newer = join(programs.dir, 'restored-newer')
    for (const folder of [join(documents, 'letters'), older, newer]) mkdirSync(folder, { recursive: true })
    writeAt(join(documents, 'report.txt'), 'quarterly numbers\n'.repeat(4000), '2026-01-02T03:04:05Z')
    writeAt(join(documents, 'letters', 'dear.md'), '# Dear Eva\n', '2026-01-03T08:00:00Z')
    writeAt(join(documents, 'budget.csv'), 'month;sum\n01;1200\n', '2026-01-04T09:30:00Z')
    const first = capture(documents)

    await addAccount(programs, { name: 'Eva Nováková', email: 'eva.novakova@example.test' })
    opened = await openPage('/', { relay: programs.relay, seed: { folderPicks: [documents, older, newer] } })
    const p = opened.page
    const shot = (name: string) => p.screenshot({ path: join(roadShots, `${name}.png`) })
    try {
      await p.getByRole('button', { name: 'Connect Device' }).click()
      await approveShownCode(p, programs)
      await p.waitForURL((url) => url.pathname === '/onboarding', { timeout: 30000 })
      await firstBackupInWizard(p, documents)
      await shot('01-first-backup')
      await p.getByRole('button', { name: 'Go to dashboard' }).click()
      await p.getByRole('heading', { name: 'Protected' }).waitFor({ timeout: 30000 })

      // One file edited: the second run makes the newer restore point.
      writeAt(join(documents, 'report.txt'), 'revised numbers\n'.repeat(5000), '2026-02-10T11:12:13Z')
      writeAt(join(documents, 'letters', 'dear.md'), '# Dear Eva, again\n', '2026-02-11T07:00:00Z')
      const second = capture(documents)
      await p.getByRole('button', { name: 'Run Now' }).first().click()
      const completed = p.getByText(/backup completed\. Files:/)
      await expect.poll(() => completed.count(), { timeout: 90000 }).toBe(2)
      await shot('02-second-backup')

      // Everything of the older point.
      await p.getByRole('link', { name: 'Restore' }).first().click()
      await nextWhenReady(p)
      await p.getByText('2 total').waitFor()
      await p.locator('input[name="restore-point"]').nth(1).check()
      await shot('03-restore-points')
      await p.locator('[data-tour="restore-next"]').click()
      await p.getByText('1 top-level item will be restored').waitFor()
      await p.locator('[data-tour="restore-next"]').click()
      await p.getByRole('button', { name: 'Browse' }).click()
      expect(await p.getByLabel('Restore to:').inputValue()).toBe(older)
      await p.getByRole('button', { name: 'Start Restore' }).click()
      const outcome = p.locator('[data-test="restore-outcome"]')
      await outcome.getByText(`Restore finished. 3 files were restored to ${older}.`).waitFor({ timeout: 60000 })
      await shot('04-restored-older')
      await p.getByRole('button', { name: 'Dismiss' }).click()

      // Two chosen files of the newer point: one edited, one as it was.
      await nextWhenReady(p)
      await p.getByText('2 total').waitFor()
      // The earlier choice stays; the newer point is chosen by hand.
      await expect.poll(() => p.locator('input[name="restore-point"]').nth(1).isChecked(), { timeout: 15000 }).toBe(true)
      await p.locator('input[name="restore-point"]').first().check()
      await p.locator('[data-tour="restore-next"]').click()
      await p.locator('input[value="selected"]').check()
      await p.getByRole('button', { name: 'Open folder Documents' }).click()
      await p.getByRole('checkbox', { name: 'Select report.txt' }).check()
      await p.getByRole('checkbox', { name: 'Select budget.csv' }).check()
      await p.getByText('Selected: 2').waitFor()
      await shot('05-restore-files')
      await p.locator('[data-tour="restore-next"]').click()
      await p.getByRole('button', { name: 'Browse' }).click()
      expect(await p.getByLabel('Restore to:').inputValue()).toBe(newer)
      await p.getByRole('button', { name: 'Start Restore' }).click()
      await outcome.getByText(`Restore finished. 2 files were restored to ${newer}.`).waitFor({ timeout: 60000 })
      await shot('06-restored-newer')

      // Bytes and times as they were at each run: the older content from the older point.
      expect(capture(join(older, 'Documents'))).toEqual(first)
      const chosen = ['report.txt', 'budget.csv']
      expect(capture(join(newer, 'Documents'))).toEqual(new Map(chosen.map((path) => [path, second.get(path)])))
      expect(first.get('report.txt')).not.toEqual(second.get('report.txt'))

      // The older point removed with its code.
      await p.getByRole('button', { name: 'Dismiss' }).click()
      await nextWhenReady(p)
      await p.getByText('2 total').waitFor()
      const rows = p.locator('[data-test="point-row"]')
      await rows.nth(1).hover()
      await rows.nth(1).getByRole('button', { name: /Remove the restore point/ }).click()
      const removal = p.getByRole('dialog', { name: 'Remove restore point' })
      const code = (await removal.getByTestId('verification-code').textContent())!
      await removal.getByLabel('To confirm, type this code:').fill(code)
      await shot('07-remove-point')
      await removal.getByRole('button', { name: 'Remove' }).click()
      await p.getByRole('status').getByText('Restore point removed').waitFor({ timeout: 30000 })
      await p.getByText('1 total').waitFor()

      // The phrase exported; its words go with the user to the second subscription.
      await p.getByRole('link', { name: 'Settings' }).first().click()
      await p.getByRole('button', { name: 'Export Recovery Phrase' }).click()
      await p.getByRole('dialog', { name: 'Export Recovery Phrase' }).waitFor()
      await shot('08-export-warning')
      await p.getByRole('button', { name: 'Continue' }).click()
      const phraseDialog = p.getByRole('dialog', { name: 'Recovery Phrase' })
      // The words come with the daemon's answer, after the dialog: wait for the last of them.
      await phraseDialog.locator('.word').nth(23).waitFor()
      const words = await phraseDialog.locator('.word').allTextContents()
      expect(words).toHaveLength(24)
      await phraseDialog.getByRole('button', { name: 'Close' }).click()

      // A second subscription, approved through the simulator; the page reloads into it.
      await addAccount(programs, { name: 'Jan Horák', email: 'jan.horak@example.test' })
      await p.locator('[data-tour="account"]').click()
      await p.getByRole('button', { name: 'Add another subscription' }).click()
      await p.waitForURL((url) => url.pathname === '/login' && url.searchParams.has('add'))
      await p.locator('.login-code').waitFor({ timeout: 30000 })
      await shot('09-add-subscription')
      await approveShownCode(p, programs)
      await p.waitForURL((url) => url.pathname === '/onboarding', { timeout: 30000 })
      await p.getByRole('heading', { name: 'What should we protect?' }).waitFor({ timeout: 30000 })
      await p.getByRole('button', { name: 'Skip setup' }).click()
      await p.getByRole('button', { name: 'Skip without the tour' }).click()
      await p.waitForURL((url) => url.pathname === '/')
      await p.getByText('jan.horak@example.test').first().waitFor()

      await p.getByRole('link', { name: 'Settings' }).first().click()
      await p.getByLabel('Import recovery phrase', { exact: true }).fill(words.join(' '))
      await p.getByRole('button', { name: 'Import recovery phrase' }).click()
      await p.getByRole('status').getByText('Recovery key imported.').waitFor({ timeout: 30000 })
      await shot('10-phrase-imported')
      const log = await programs.controlGet<{ requests: Array<{ method: string; path: string; route: string }> }>('requests')
      const escrowed = log.requests.filter((r) => r.method === 'PUT' && r.route === '/keys/:key_id')
        .map((r) => r.path.slice(r.path.lastIndexOf('/') + 1))
      expect(escrowed.length).toBeGreaterThan(0)
      const imported = opened.relayed.filter((a) => a.name === 'import_recovery_phrase')
      expect(imported).toEqual([{ name: 'import_recovery_phrase', ok: true, value: escrowed[0] }])

      await p.getByRole('button', { name: 'Sign Out' }).click()
      await p.getByRole('dialog', { name: 'Sign Out' }).getByRole('button', { name: 'Sign Out' }).click()
      await p.waitForURL((url) => url.pathname === '/login')
      await p.getByRole('button', { name: 'Connect Device' }).waitFor()
      await shot('11-signed-out')

      const names = (await opened.calls()).map((c) => c.name)
      for (const name of ['run_backup', 'get_snapshots', 'browse_snapshot', 'start_restore', 'delete_snapshot',
        'export_recovery_phrase', 'import_recovery_phrase', 'logout']) {
        expect(names).toContain(name)
      }
      expect(opened.problems).toEqual([])
    } catch (failure) {
      await shot('road-failure')
      console.log(programs.logs())
      throw failure
    }
  }, 480000)
})

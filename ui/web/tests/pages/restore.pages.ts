import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { finish, named, open, useBrowser } from './fixtures'
import { shotIn, shots, type OpenedPage, type PageOptions } from './harness'
import type { Locator, Page } from 'playwright-core'

const restoreShots = process.env.ORMAVEL_WEB_RESTORE_SHOTS ?? join(dirname(shots), 'restore-settings')
const user = { id: 'u-1', email: 'eva.novakova@example.com', name: 'Eva Nováková' }
const signedIn = {
  status: { connected: true, authenticated: true, user, quota_used: 1073741824, quota_total: 100 * 1073741824 },
  profiles: [
    { namespace: 'ns-eva', active: true, subscriber_type: 'user', subscriber_name: '', user_email: user.email, quota_bytes: 0 },
  ],
}

function plan(id: string, name: string, path: string) {
  return {
    id, name, paths: [path], exclude_patterns: [], schedule_type: 'daily', schedule_interval_minutes: null,
    schedule_time: '02:00', run_missed_schedule: true, retention_days: 30, last_backup: new Date(Date.now() - 3600000).toISOString(),
    status: 'idle', paused: false, total_size: 3 * 1048576, file_count: 42, is_org_mandated: false, org_policy_id: null,
    org_policy_version: null,
  }
}
function point(id: string, planId: string, hoursAgo: number, status = 'completed') {
  return {
    id, backup_set_id: planId, backup_set_name: 'Documents', created_at: new Date(Date.now() - hoursAgo * 3600000).toISOString(),
    total_size: 2 * 1048576, file_count: 40, status,
  }
}
const entry = (path: string, isDir: boolean, size = 0) => ({
  path, name: path.split('/').pop()!, is_dir: isDir, size, modified: isDir ? null : '2026-03-01T10:15:00Z',
})

const documents = plan('plan-docs', 'Documents', 'C:\\Users\\Eva\\Documents')
const photos = plan('plan-photos', 'Family photos', 'C:\\Users\\Eva\\Pictures')
const laptopWithKey = {
  id: 'other-1', name: 'Laptop documents', paths: ['/home/eva/Documents'], device_name: 'Eva laptop', device_platform: 'linux',
  last_backup: new Date(Date.now() - 86400000).toISOString(), has_key: true,
}
const officeNoKey = { ...laptopWithKey, id: 'other-2', name: 'Office share', device_name: 'Office PC', has_key: false }
const rootListing = [entry('Reports', true), entry('notes.txt', false, 2048)]
const reportsListing = [entry('Reports/q1.xlsx', false, 4096), entry('Reports/q2.xlsx', false, 8192)]
const archiveListing = [entry('Reports/Archive/old.pdf', false, 100)]
const onePlan = {
  ...signedIn,
  backupSets: [documents],
  snapshots: { 'plan-docs': [point('snap-new', 'plan-docs', 2), point('snap-old', 'plan-docs', 30)] },
  listings: {
    'snap-new|/': rootListing, 'snap-new|Reports': reportsListing, 'snap-new|Reports/Archive': archiveListing,
    'snap-old|/': rootListing,
  },
  folderPicks: ['C:\\Restored'],
}

function shot(page: OpenedPage, name: string, options: PageOptions): Promise<void> {
  return shotIn(restoreShots, page, name, options)
}

useBrowser(restoreShots)

// Next takes a click once the plans are in and one is chosen.
function nextReady(p: Page): Promise<unknown> {
  return p.waitForFunction(() => !(document.querySelector('[data-tour="restore-next"]') as HTMLButtonElement).disabled)
}
// Goes on from the chosen plan to its two restore points.
async function toPoints(p: Page, next: Locator): Promise<void> {
  await nextReady(p)
  await next.click()
  await p.getByText('2 total').waitFor()
}
const backupRunning = `window.__fakeDaemon.setStatus({ current_operation: { operation_type: 'backup', backup_set_name: 'Documents', progress: 5, current_file: null, files_processed: 1, files_total: 9, bytes_processed: 1, bytes_total: 9, speed_mbps: 1, eta_seconds: 5 } })`

describe('restore page', () => {
  it('chooses the single plan on arrival, restores everything of the root entries and follows the outcome', async () => {
    const page = await open('/restore', { seed: onePlan })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await p.getByRole('radio', { name: /Documents/ }).waitFor()
    expect(await p.getByRole('radio', { name: /Documents/ }).isChecked()).toBe(true)
    await nextReady(p)
    await next.click()
    await p.getByRole('heading', { name: 'Choose a restore point' }).waitFor()
    // The first restorable point is chosen on entering the step.
    await p.waitForFunction(() => (document.querySelector('input[name="restore-point"]') as HTMLInputElement | null)?.checked === true)
    await p.getByText('2 total').waitFor()
    await next.click()
    await p.getByText('2 top-level items will be restored').waitFor()
    await next.click()
    const start = p.getByRole('button', { name: 'Start Restore' })
    expect(await start.isDisabled()).toBe(true)
    await p.getByRole('button', { name: 'Browse' }).click()
    expect(await p.getByLabel('Restore to:').inputValue()).toBe('C:\\Restored')
    await start.click()
    await p.getByRole('heading', { name: 'Choose a plan' }).waitFor()
    const calls = await page.calls()
    expect(named(calls, 'start_restore').map((c) => c.args)).toEqual([
      { request: { snapshot_id: 'snap-new', paths: ['Reports', 'notes.txt'], target_path: 'C:\\Restored' } },
    ])
    expect(named(calls, 'plugin:dialog|open').map((c) => c.args)).toEqual([{ options: { directory: true, multiple: false } }])
    await p.locator('[data-test="restore-running"]').getByRole('button', { name: 'Cancel Operation' }).waitFor({ timeout: 15000 })
    await page.fake(`window.__fakeDaemon.finishRestore('restore_completed')`)
    await p.locator('[data-test="restore-outcome"]').getByText('Restore finished. 10 files were restored to C:\\Restored.').waitFor({ timeout: 15000 })
    await p.getByRole('button', { name: 'Dismiss' }).click()
    await p.locator('[data-test="restore-outcome"]').waitFor({ state: 'detached' })
    await finish()
  })

  it('keeps a selection across folders until a box in the new folder changes, and sends it', async () => {
    const page = await open('/restore', { seed: onePlan })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await toPoints(p, next)
    await next.click()
    await p.locator('input[value="selected"]').check()
    expect(await next.isDisabled()).toBe(true)
    await p.getByRole('checkbox', { name: 'Select Reports' }).check()
    expect(new URL(p.url()).pathname).toBe('/restore')
    await p.getByText('Selected: 1').waitFor()
    await p.getByRole('button', { name: 'Open folder Reports' }).click()
    await p.getByRole('checkbox', { name: 'Select q1.xlsx' }).waitFor()
    await p.getByText('Selected: 1').waitFor()
    const all = p.getByRole('checkbox', { name: 'Select all entries' })
    await p.getByRole('checkbox', { name: 'Select q2.xlsx' }).check()
    expect(await all.evaluate((box) => (box as HTMLInputElement).indeterminate)).toBe(true)
    await all.check()
    await p.getByText('Selected: 2').waitFor()
    await next.click()
    await p.getByRole('button', { name: 'Browse' }).click()
    await p.getByRole('button', { name: 'Start Restore' }).click()
    await p.getByRole('heading', { name: 'Choose a plan' }).waitFor()
    expect(named(await page.calls(), 'start_restore').map((c) => c.args)).toEqual([
      { request: { snapshot_id: 'snap-new', paths: ['Reports/q2.xlsx', 'Reports/q1.xlsx'], target_path: 'C:\\Restored' } },
    ])
    await finish()
  })

  it('shows the destination refusal at the field only, and sends nothing again by itself', async () => {
    const page = await open('/restore', { seed: { ...onePlan, folderPicks: ['C:\\readonly'] }, expectedConsole: ['restore.restoreStartedError'] })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await toPoints(p, next)
    await next.click()
    await next.click()
    await p.getByRole('button', { name: 'Browse' }).click()
    await p.getByRole('button', { name: 'Start Restore' }).click()
    await p.getByRole('alert').getByText('Choose a writable restore folder that does not contain links or junctions, then try again.').waitFor()
    expect(await p.getByLabel('Restore to:').getAttribute('aria-invalid')).toBe('true')
    expect(await p.getByRole('heading', { name: 'Destination' }).count()).toBe(1)
    expect(await p.locator('.notices').count()).toBe(0)
    expect(named(await page.calls(), 'start_restore')).toHaveLength(1)
    await finish()
  })

  it('keeps Start disabled while a backup runs', async () => {
    const page = await open('/restore', { seed: onePlan })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await nextReady(p)
    await page.fake(backupRunning)
    await next.click()
    await p.getByText('2 total').waitFor()
    await next.click()
    await next.click()
    await p.getByRole('button', { name: 'Browse' }).click()
    await p.waitForFunction(() => (document.querySelector('input#restore-target') as HTMLInputElement).value !== '')
    // The root's status poll brings the running backup; the button then locks.
    const start = p.locator('[data-tour="restore-start"]')
    await expect.poll(() => start.isDisabled(), { timeout: 15000 }).toBe(true)
    await page.fake(`window.__fakeDaemon.finishRun()`)
    await expect.poll(() => start.isDisabled(), { timeout: 15000 }).toBe(false)
    await finish()
  })

  it('reloads the list when a backup ends on step 3: the root is listed again and the selection stays', async () => {
    const page = await open('/restore', { seed: onePlan })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await toPoints(p, next)
    await next.click()
    await p.locator('input[value="selected"]').check()
    await p.getByRole('checkbox', { name: 'Select notes.txt' }).check()
    await page.fake(backupRunning)
    const polled = named(await page.calls(), 'get_status').length
    await expect.poll(async () => named(await page.calls(), 'get_status').length > polled, { timeout: 15000 }).toBe(true)
    const before = named(await page.calls(), 'get_snapshots').length
    await page.fake(`window.__fakeDaemon.finishRun()`)
    await expect.poll(async () => named(await page.calls(), 'get_snapshots').length, { timeout: 15000 }).toBe(before + 1)
    await p.getByRole('checkbox', { name: 'Select notes.txt' }).waitFor()
    await p.getByText('Selected: 1').waitFor()
    expect(await p.getByRole('heading', { name: 'What to restore' }).count()).toBe(1)
    await page.fake(`window.__fakeDaemon.set({ snapshots: { 'plan-docs': [window.__fakeDaemon.model.snapshots['plan-docs'][1]] } })`)
    await page.fake(backupRunning)
    const seen = named(await page.calls(), 'get_status').length
    await expect.poll(async () => named(await page.calls(), 'get_status').length > seen, { timeout: 15000 }).toBe(true)
    await page.fake(`window.__fakeDaemon.finishRun()`)
    await p.getByRole('heading', { name: 'Choose a plan' }).waitFor({ timeout: 15000 })
    await finish()
  })

  it('offers no choice among unfinished points, and locks another device plan without a key', async () => {
    const page = await open('/restore', {
      seed: {
        ...signedIn, backupSets: [documents, photos], otherDeviceSets: [laptopWithKey, officeNoKey],
        snapshots: { 'plan-photos': [point('s-run', 'plan-photos', 1, 'running'), point('s-fail', 'plan-photos', 5, 'failed')],
          'other-1': [point('s-other', 'other-1', 3)] },
      },
    })
    const p = page.page
    await p.getByText('Office share').waitFor()
    expect(await p.getByRole('radio', { name: /Office share/ }).count()).toBe(0)
    await p.getByText('Import your recovery phrase in Settings first').waitFor()
    await shot(page, 'restore-step1-devices', {})
    await p.getByRole('radio', { name: /Family photos/ }).check()
    const next = p.getByRole('button', { name: 'Next' })
    await nextReady(p)
    await next.click()
    await p.getByText('This backup plan has no completed restore point yet.').waitFor()
    await p.getByText('This backup is still running. You can restore from it once it finishes.').waitFor()
    expect(await p.locator('input[name="restore-point"]').count()).toBe(0)
    expect(await next.isDisabled()).toBe(true)
    await p.getByRole('button', { name: 'Back' }).click()
    await p.getByRole('radio', { name: /Laptop documents/ }).check()
    await nextReady(p)
    await next.click()
    await p.getByText('1 total').waitFor()
    expect(await p.getByRole('button', { name: /Remove the restore point/ }).count()).toBe(0)
    await finish()
  })

  it('removes a restore point after its code, forgetting the choice when it was the chosen one', async () => {
    const page = await open('/restore', { seed: onePlan })
    const p = page.page
    const next = p.getByRole('button', { name: 'Next' })
    await toPoints(p, next)
    const rows = p.locator('[data-test="point-row"]')
    await rows.first().hover()
    await rows.first().getByRole('button', { name: /Remove the restore point/ }).click()
    const dialog = p.getByRole('dialog', { name: 'Remove restore point' })
    const code = (await dialog.getByTestId('verification-code').textContent())!
    expect(code).toMatch(/^[0-9A-Z]{6}$/)
    const input = dialog.getByLabel('To confirm, type this code:')
    const remove = dialog.getByRole('button', { name: 'Remove' })
    await input.fill(code.slice(0, 5))
    expect(await dialog.getByText('The code does not match.').count()).toBe(0)
    await input.fill(code.slice(0, 5) + (code[5] === 'X' ? 'Y' : 'X'))
    await dialog.getByText('The code does not match.').waitFor()
    expect(await remove.isDisabled()).toBe(true)
    await input.press('Enter')
    expect(named(await page.calls(), 'delete_snapshot')).toEqual([])
    await shot(page, 'restore-delete', {})
    await input.fill(`${code.toLowerCase()} `)
    await remove.click()
    await p.getByRole('status').getByText('Restore point removed').waitFor()
    await p.getByText('1 total').waitFor()
    expect(named(await page.calls(), 'delete_snapshot').map((c) => c.args)).toEqual([{ snapshotId: 'snap-new' }])
    expect(await next.isDisabled()).toBe(true)
    await finish()
  })

  it('shows a refused removal with the protected text, keeping the point and the choice', async () => {
    const page = await open('/restore', { seed: onePlan, expectedConsole: ['errors.deleteSnapshotFailed'] })
    const p = page.page
    await page.fake(`window.__fakeDaemon.fail('delete_snapshot', JSON.stringify({ code: 'snapshots_protected', message: 'locked', status: 409 }))`)
    await toPoints(p, p.getByRole('button', { name: 'Next' }))
    const rows = p.locator('[data-test="point-row"]')
    await rows.nth(1).hover()
    await rows.nth(1).getByRole('button', { name: /Remove the restore point/ }).click()
    const dialog = p.getByRole('dialog', { name: 'Remove restore point' })
    await dialog.getByLabel('To confirm, type this code:').fill((await dialog.getByTestId('verification-code').textContent())!)
    await dialog.getByLabel('To confirm, type this code:').press('Enter')
    await p.getByRole('alert').getByText("Could not delete the restore point: This plan can't be deleted right now.", { exact: false }).waitFor()
    await p.getByText('2 total').waitFor()
    expect(await p.locator('input[name="restore-point"]').first().isChecked()).toBe(true)
    await finish()
  })

  it('pages 150 points by 60 and filters with the chips', async () => {
    const many = Array.from({ length: 150 }, (_, i) => point(`s-${i}`, 'plan-docs', i * 20))
    const page = await open('/restore', { seed: { ...onePlan, snapshots: { 'plan-docs': many } } })
    const p = page.page
    await nextReady(p)
    await p.getByRole('button', { name: 'Next' }).click()
    const countLine = p.locator('[data-test="count-line"]')
    await countLine.getByText('60 of 150 shown').waitFor()
    await p.getByRole('button', { name: 'Show 60 more' }).click()
    await countLine.getByText('120 of 150 shown').waitFor()
    await p.getByRole('button', { name: 'Show all (150)' }).click()
    await countLine.getByText('150 total').waitFor()
    expect(await p.locator('[data-test="point-row"]').count()).toBe(150)
    await p.getByRole('radio', { name: 'All', exact: true }).press('ArrowRight')
    expect(await p.getByRole('radio', { name: 'Today', exact: true }).getAttribute('aria-checked')).toBe('true')
    await p.getByRole('button', { name: 'Clear filter' }).waitFor()
    await p.getByRole('radio', { name: 'Custom', exact: true }).click()
    await p.locator('#restore-from').fill('2026-03-15')
    await p.locator('#restore-to').fill('2026-03-14')
    await p.getByText('The To date must not be earlier than the From date.').waitFor()
    expect(await p.getByRole('button', { name: 'Apply' }).isDisabled()).toBe(true)
    await shot(page, 'restore-step2-filter', {})
    await finish()
  })

  it.each([
    { language: 'en' as const }, { language: 'sk' as const }, { language: 'cs' as const },
    { language: 'en' as const, dark: true }, { language: 'cs' as const, dark: true, look: 'windows' as const },
    { language: 'en' as const, look: 'windows' as const },
  ])('screenshots of the four steps %o', async (options) => {
    const page = await open('/restore', { ...options, seed: onePlan })
    const p = page.page
    const next = p.locator('[data-tour="restore-next"]')
    await nextReady(p)
    await shot(page, 'restore-step1', options)
    await next.click()
    await p.locator('[data-test="count-line"]').waitFor()
    await p.waitForFunction(() => (document.querySelector('input[name="restore-point"]') as HTMLInputElement | null)?.checked === true)
    await shot(page, 'restore-step2', options)
    await next.click()
    await p.locator('input[value="selected"]').check()
    await p.locator('input[type="checkbox"]').nth(1).waitFor()
    await p.locator('tbody input[type="checkbox"]').first().check()
    await shot(page, 'restore-step3', options)
    await next.click()
    await p.locator('#restore-target').waitFor()
    await p.locator('.dest-row button').click()
    await p.waitForFunction(() => (document.querySelector('input#restore-target') as HTMLInputElement).value !== '')
    await shot(page, 'restore-step4', options)
    await p.locator('[data-tour="restore-start"]').click()
    await p.locator('[data-test="restore-running"]').waitFor({ timeout: 15000 })
    await shot(page, 'restore-notices', options)
    await finish()
  })
})

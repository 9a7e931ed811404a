import { describe, expect, it } from 'vitest'
import {
  documents, finish, guideDone, mandated, named, open, photos, signedIn, useBrowser,
} from './plans-fixtures'

useBrowser()

describe('backup plans page', () => {
  it('creates a plan from the picker and a drive, after an empty submit points at the name', async () => {
    const page = await open('/backup-sets', {
      seed: { ...signedIn, folderPicks: ['C:\\Users\\Eva\\Documents'] },
    })
    const p = page.page
    await p.getByRole('button', { name: 'Create Your First Backup Plan' }).click()
    const dialog = p.getByRole('dialog', { name: 'Create Backup Plan' })
    await dialog.waitFor()
    await dialog.getByRole('button', { name: 'Create Backup Plan' }).click()
    await dialog.getByText('Enter a name for the backup plan').waitFor()
    await dialog.getByText('Add at least one folder to back up').waitFor()
    expect(await p.evaluate(() => document.activeElement?.id.endsWith('-name'))).toBe(true)

    await dialog.getByLabel('Name', { exact: true }).fill('  Work  ')
    await dialog.getByRole('button', { name: 'Add Path' }).click()
    await dialog.getByText('C:\\Users\\Eva\\Documents', { exact: true }).waitFor()
    await dialog.getByRole('button', { name: 'Add whole disk' }).click()
    await dialog.getByRole('button', { name: 'D:\\', exact: true }).click()
    await dialog.getByRole('button', { name: 'Add whole disk' }).click()
    expect(await dialog.getByRole('button', { name: 'D:\\', exact: true }).isDisabled()).toBe(true)
    await dialog.getByRole('button', { name: 'C:\\', exact: true }).click()
    const exclusion = dialog.getByPlaceholder('*.tmp')
    await exclusion.fill('  *.tmp  ')
    await exclusion.press('Enter')
    await exclusion.fill('*.TMP')
    await dialog.getByRole('button', { name: 'Add', exact: true }).click()
    await exclusion.fill('*.tmp')
    await exclusion.press('Enter')
    expect(await exclusion.inputValue()).toBe('*.tmp')
    await dialog.getByLabel('Schedule Type').selectOption('interval')
    await dialog.getByLabel('Interval in minutes').fill('45')
    await dialog.getByRole('button', { name: 'Create Backup Plan' }).click()
    await p.getByText('Backup plan created').waitFor()
    await p.getByRole('heading', { name: 'Work' }).waitFor()

    const calls = await page.calls()
    expect(named(calls, 'plugin:dialog|open').map((c) => c.args)).toEqual([{ options: { directory: true, multiple: false } }])
    expect(named(calls, 'list_drives').length).toBe(2)
    expect(named(calls, 'create_backup_set').map((c) => c.args)).toEqual([{
      data: {
        name: 'Work', paths: ['C:\\Users\\Eva\\Documents', 'D:\\', 'C:\\'],
        exclude_patterns: [
          '*pagefile.sys', '*hiberfil.sys', '*swapfile.sys', '*DumpStack.log.tmp', '*$Recycle.Bin*',
          '*System Volume Information*', '*.tmp', '*.TMP',
        ],
        schedule_type: 'interval', schedule_interval_minutes: 45, schedule_time: '02:00', run_missed_schedule: true,
        retention_days: 30,
      },
    }])
    await finish()
  })

  it('opens the dialog for "?create=1" and drops the query', async () => {
    const page = await open('/backup-sets?create=1', { seed: { ...signedIn, backupSets: [documents] } })
    await page.page.getByRole('dialog', { name: 'Create Backup Plan' }).waitFor()
    expect(new URL(page.page.url()).search).toBe('')
    await page.page.keyboard.press('Escape')
    await page.page.getByRole('dialog').waitFor({ state: 'detached' })
    expect(named(await page.calls(), 'create_backup_set')).toEqual([])
    await finish()
  })

  it('edits a mandated plan: only schedule and retention change, the stored folders go back', async () => {
    const page = await open('/backup-sets', { seed: { ...signedIn, backupSets: [documents, mandated] } })
    const p = page.page
    await p.getByRole('option', { name: /Finance share/ }).click()
    await p.getByRole('heading', { name: 'Finance share' }).waitFor()
    const pause = p.getByRole('button', { name: 'Pause' })
    expect(await pause.getAttribute('aria-disabled')).toBe('true')
    await pause.dispatchEvent('click')
    await p.getByRole('button', { name: 'Edit' }).click()
    const dialog = p.getByRole('dialog', { name: 'Edit Backup Plan' })
    await dialog.waitFor()
    expect(await dialog.getByLabel('Name', { exact: true }).getAttribute('readonly')).not.toBeNull()
    expect(await dialog.getByRole('button', { name: 'Add Path' }).count()).toBe(0)
    expect(await dialog.getByLabel('Schedule Type').inputValue()).toBe('interval')
    await dialog.getByLabel('Schedule Type').selectOption('daily')
    await dialog.getByLabel('Run time').fill('21:30')
    await dialog.getByLabel('Retention', { exact: true }).fill('60')
    await dialog.getByRole('button', { name: 'Save Changes' }).click()
    await p.getByText('Backup plan updated').waitFor()
    const calls = await page.calls()
    expect(named(calls, 'update_backup_set').map((c) => c.args)).toEqual([{
      data: {
        id: 'plan-org', name: 'Finance share', paths: ['D:\\Finance', 'D:\\Contracts'], exclude_patterns: ['*.bak'],
        schedule_type: 'daily', schedule_interval_minutes: 90, schedule_time: '21:30', run_missed_schedule: true,
        retention_days: 60,
      },
    }])
    expect(named(calls, 'pause_backup_set')).toEqual([])
    await finish()
  })

  it('pauses, resumes and runs once, with Run Now disabled while the status reports an operation', async () => {
    const page = await open('/backup-sets', { seed: { ...signedIn, backupSets: [documents] } })
    const p = page.page
    await p.getByRole('button', { name: 'Pause' }).click()
    await p.getByText('Automatic backups paused').waitFor()
    await p.getByRole('button', { name: 'Resume' }).click()
    await p.getByText('Automatic backups resumed').waitFor()
    const run = p.getByRole('button', { name: 'Run Now' })
    await run.dblclick()
    await p.getByText('Backup request sent').waitFor()
    expect(await run.isDisabled()).toBe(true)
    expect(await run.getAttribute('title')).toContain('A backup or restore is already running')
    await p.getByRole('progressbar', { name: 'Backup', exact: true }).waitFor()
    await page.fake('window.__fakeDaemon.finishRun()')
    await expect.poll(() => run.isDisabled(), { timeout: 15000 }).toBe(false)
    const calls = await page.calls()
    expect(named(calls, 'pause_backup_set').map((c) => c.args)).toEqual([{ id: 'plan-docs' }])
    expect(named(calls, 'resume_backup_set').map((c) => c.args)).toEqual([{ id: 'plan-docs' }])
    expect(named(calls, 'run_backup').map((c) => c.args)).toEqual([{ backupSetId: 'plan-docs' }])
    await finish()
  })

  it('removes a plan from this computer, and deletes another everywhere with the typed code', async () => {
    const page = await open('/backup-sets', { seed: { ...signedIn, backupSets: [documents, photos] } })
    const p = page.page
    await p.getByRole('button', { name: 'Delete' }).click()
    const dialog = p.getByRole('dialog', { name: 'Delete “Documents”?' })
    await dialog.getByRole('button', { name: /Remove from this computer only/ }).click()
    await p.getByText('Backup plan removed from this computer – restore points stay on the server').waitFor()
    await p.getByRole('heading', { name: 'Family photos' }).waitFor()

    await p.getByRole('button', { name: 'Delete' }).click()
    const second = p.getByRole('dialog', { name: 'Delete “Family photos”?' })
    await second.getByRole('button', { name: /Delete completely/ }).click()
    const input = second.getByPlaceholder('Enter the code')
    expect(await p.evaluate(() => (document.activeElement as HTMLInputElement | null)?.name)).toBe('confirm-code')
    const code = (await second.getByRole('img').getAttribute('aria-label'))!.replace('Code: ', '').replaceAll(' ', '')
    expect(code).toMatch(/^[A-HJ-NP-Z2-9]{6}$/)
    await input.fill('ZZZZZ')
    expect(await second.getByText('The code does not match.').count()).toBe(0)
    await input.fill('ZZZZZZ' === code ? 'YYYYYY' : 'ZZZZZZ')
    await second.getByText('The code does not match.').waitFor()
    expect(await second.getByRole('button', { name: 'Delete' }).isDisabled()).toBe(true)
    await input.fill(code.toLowerCase())
    await input.press('Enter')
    await p.getByText('Backup plan deleted').waitFor()
    await p.getByRole('heading', { name: 'What happens once you create a plan' }).waitFor()
    const calls = await page.calls()
    expect(named(calls, 'delete_backup_set').map((c) => c.args)).toEqual([
      { id: 'plan-docs', remote: false },
      { id: 'plan-photos', remote: true },
    ])
    await finish()
  })

  it('moves the selection with the keyboard and stops at the ends', async () => {
    const page = await open('/backup-sets', { seed: { ...signedIn, backupSets: [documents, mandated, photos] } })
    const p = page.page
    const first = p.getByRole('option', { name: /Documents/ })
    await first.focus()
    await p.keyboard.press('ArrowUp')
    await p.getByRole('heading', { name: 'Documents' }).waitFor()
    await p.keyboard.press('ArrowDown')
    await p.getByRole('heading', { name: 'Finance share' }).waitFor()
    await p.keyboard.press('End')
    await p.getByRole('heading', { name: 'Family photos' }).waitFor()
    await p.keyboard.press('ArrowDown')
    await p.keyboard.press('Home')
    await p.getByRole('heading', { name: 'Documents' }).waitFor()
    expect(await first.getAttribute('aria-selected')).toBe('true')
    expect(await p.evaluate(() => document.activeElement?.getAttribute('tabindex'))).toBe('0')
    await finish()
  })
})

describe('dashboard', () => {
  it('runs a plan once on a double click and cancels the running backup', async () => {
    const page = await open('/', { seed: { ...signedIn, backupSets: [documents] } })
    const p = page.page
    await p.getByRole('heading', { name: 'Protected' }).waitFor()
    await p.locator('.dash-run button').dblclick()
    await p.getByRole('heading', { name: 'Backup running' }).waitFor()
    expect(await p.locator('.dash-run button').isDisabled()).toBe(true)
    await p.getByRole('button', { name: 'Cancel Operation' }).click()
    await p.getByRole('heading', { name: 'Protected' }).waitFor({ timeout: 15000 })
    const calls = await page.calls()
    expect(named(calls, 'run_backup').map((c) => c.args)).toEqual([{ backupSetId: 'plan-docs' }])
    expect(named(calls, 'cancel_operation').map((c) => c.args)).toEqual([{}])
    expect(named(calls, 'get_recent_activity').every((c) => c.args.limit === 10)).toBe(true)
    await finish()
  })

  it('syncs the account before reading the status again when disconnected', async () => {
    const page = await open('/', { seed: { ...signedIn, backupSets: [documents], status: { ...signedIn.status, connected: false } } })
    const p = page.page
    await p.getByText('This device is not connected to the Ormavel service.').waitFor()
    const before = named(await page.calls(), 'get_status').length
    await p.locator('.hero-action button').click()
    await expect.poll(async () => named(await page.calls(), 'sync_status').length).toBe(1)
    const calls = await page.calls()
    const sync = calls.findIndex((c) => c.name === 'sync_status')
    expect(calls.slice(sync).some((c) => c.name === 'get_status')).toBe(true)
    expect(named(calls, 'get_status').length).toBeGreaterThan(before)
    await finish()
  })
})

describe('onboarding', () => {
  const pending = { ...signedIn, guide: { ...guideDone, wizard: 'pending' } }

  it('leads a new account from folders to the finished first backup', async () => {
    const page = await open('/', {
      seed: { ...pending, status: { ...pending.status, subscription: { retention_days_min: 1, retention_days_max: 20 } } },
    })
    const p = page.page
    await p.waitForURL((url) => url.pathname === '/onboarding')
    await p.getByRole('heading', { name: 'What should we protect?' }).waitFor()
    await p.getByRole('button', { name: 'Documents' }).click()
    await p.getByRole('button', { name: 'Documents' }).click()
    await p.getByText('This folder is already added.').waitFor()
    await p.getByRole('button', { name: 'Continue' }).click()
    await p.getByRole('heading', { name: 'When should it run?' }).waitFor()
    expect(await p.getByRole('radio').count()).toBe(4)
    await p.getByLabel('Hour', { exact: true }).selectOption('07')
    await p.getByLabel('Minute', { exact: true }).selectOption('45')
    await p.getByText('Folders: 1 folder. Schedule: daily at 07:45. History kept: 7 days.').waitFor()
    await p.getByRole('button', { name: 'Create plan and start first backup' }).dblclick()
    await p.getByRole('heading', { name: 'Your first backup is running' }).waitFor()
    await page.fake('window.__fakeDaemon.finishRun()')
    await p.getByRole('heading', { name: 'Your first backup is complete' }).waitFor({ timeout: 15000 })
    await p.getByRole('button', { name: 'Go to dashboard' }).click()
    await p.waitForURL((url) => url.pathname === '/')
    await p.getByRole('heading', { name: 'Protected' }).waitFor()
    const calls = await page.calls()
    expect(named(calls, 'plugin:path|resolve_directory').map((c) => c.args)).toEqual([{ directory: 6 }, { directory: 6 }])
    expect(named(calls, 'create_backup_set').map((c) => c.args)).toEqual([{
      data: {
        name: 'Eva Nováková\'s backups', paths: ['C:\\Users\\Eva\\Documents'], exclude_patterns: [],
        schedule_type: 'daily', schedule_interval_minutes: null, schedule_time: '07:45', run_missed_schedule: true,
        retention_days: 7,
      },
    }])
    expect(named(calls, 'run_backup').map((c) => c.args)).toEqual([{ backupSetId: 'plan-1' }])
    expect(named(calls, 'set_guide_wizard').map((c) => c.args)).toEqual([{ wizard: 'done' }])
    await finish()
  })

  it('keeps the first backup running until the status or the log shows the queued run', async () => {
    const page = await open('/onboarding', { seed: { ...pending, runQueued: true } })
    const p = page.page
    await p.getByRole('button', { name: 'Documents' }).click()
    await p.getByRole('button', { name: 'Continue' }).click()
    await p.getByRole('button', { name: 'Create plan and start first backup' }).click()
    const running = p.getByRole('heading', { name: 'Your first backup is running' })
    await running.waitFor()
    // The status read of the run request and a whole periodic refresh after it show neither
    // the operation nor its end.
    await expect.poll(async () => {
      const names = (await page.calls()).map((c) => c.name)
      const run = names.indexOf('run_backup')
      const first = names.indexOf('get_status', run + 1)
      const second = names.indexOf('get_status', first + 1)
      return run >= 0 && first >= 0 && second >= 0 && names.indexOf('get_backup_sets', second + 1) >= 0
    }, { timeout: 15000 }).toBe(true)
    expect(await running.isVisible()).toBe(true)
    expect(await p.getByRole('heading', { name: 'The first backup did not complete' }).count()).toBe(0)
    await page.fake('window.__fakeDaemon.finishQueuedRun()')
    await p.getByRole('heading', { name: 'Your first backup is complete' }).waitFor({ timeout: 15000 })
    await finish()
  })

  it('welcomes back an account with plans on another computer', async () => {
    const other = {
      id: 'other-1', name: 'Laptop documents', paths: ['C:\\Users\\Eva\\Documents'], device_name: 'LAPTOP-EVA',
      device_platform: 'windows', last_backup: new Date().toISOString(), has_key: true,
    }
    const page = await open('/onboarding', { seed: { ...pending, otherDeviceSets: [other] } })
    const p = page.page
    await p.getByRole('heading', { name: 'Welcome back, Eva Nováková' }).waitFor()
    await p.getByText('Your account already has backups from another computer.', { exact: false }).waitFor()
    await p.getByRole('button', { name: 'Open restore' }).click()
    await p.waitForURL((url) => url.pathname === '/restore')
    expect(named(await page.calls(), 'set_guide_wizard').map((c) => c.args)).toEqual([{ wizard: 'done' }])
    await finish()
  })
})


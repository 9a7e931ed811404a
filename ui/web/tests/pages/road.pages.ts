// The user's road in Chromium against the real command library, daemon and simulator:
// sign-in, the wizard's first backup, the dashboard, and the plans page.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { openPage, shots, type OpenedPage } from './harness'
import { addAccount, approveShownCode, firstBackupInWizard, roadSkipped, useRoad } from './road-steps'

const roadShots = process.env.ORMAVEL_WEB_PLANS_SHOTS ?? join(dirname(shots), 'plans')

describe.skipIf(roadSkipped)('through the processes', () => {
  const road = useRoad(roadShots)
  let opened: OpenedPage | null = null
  afterEach(async () => {
    await opened?.close()
    opened = null
  })

  it('signs in, makes the first backup in the wizard, and manages plans', async () => {
    const programs = road()
    const documents = join(programs.dir, 'Documents')
    const second = join(programs.dir, 'Music')
    mkdirSync(join(documents, 'letters'), { recursive: true })
    mkdirSync(second, { recursive: true })
    writeFileSync(join(documents, 'report.txt'), 'quarterly numbers\n'.repeat(2000))
    writeFileSync(join(documents, 'letters', 'dear.md'), '# Dear Eva\n')
    writeFileSync(join(documents, 'letters', 'reply.md'), '# Reply\n')
    writeFileSync(join(second, 'song.txt'), 'la la\n')

    await addAccount(programs, { name: 'Eva Nováková', email: 'eva.novakova@example.test' })
    opened = await openPage('/', { relay: programs.relay, seed: { folderPicks: [documents, second] } })
    const p = opened.page
    try {
      await p.getByRole('button', { name: 'Connect Device' }).click()
      await approveShownCode(p, programs)
      await p.waitForURL((url) => url.pathname === '/onboarding', { timeout: 30000 })
      await firstBackupInWizard(p, documents)
      await p.screenshot({ path: join(roadShots, 'road-onboarding-done.png') })

      await p.getByRole('button', { name: 'Go to dashboard' }).click()
      await p.getByRole('heading', { name: 'Protected' }).waitFor({ timeout: 30000 })
      await p.getByRole('link', { name: "Eva Nováková's backups" }).waitFor()
      await p.getByText(/backup completed\. Files: 3/).waitFor({ timeout: 30000 })
      await p.screenshot({ path: join(roadShots, 'road-dashboard.png') })

      await p.getByRole('link', { name: 'Backup Plans' }).first().click()
      const detail = p.locator('.plan-detail')
      await detail.waitFor()
      expect(await detail.locator('dd').nth(2).innerText()).toBe('3')
      expect(await detail.locator('dd').first().innerText()).not.toBe('Never')
      await p.screenshot({ path: join(roadShots, 'road-plans.png') })

      await p.getByRole('button', { name: 'Edit' }).click()
      const dialog = p.getByRole('dialog', { name: 'Edit Backup Plan' })
      await dialog.getByLabel('Schedule Type').selectOption('daily')
      await dialog.getByLabel('Run time').fill('21:30')
      await dialog.getByRole('button', { name: 'Save Changes' }).click()
      await p.getByText('Backup plan updated').waitFor()
      await detail.getByText('Daily at 21:30').waitFor()

      await p.getByRole('button', { name: 'Pause' }).click()
      await p.getByText('Automatic backups paused').waitFor()
      await p.getByRole('button', { name: 'Resume' }).click()
      await p.getByText('Automatic backups resumed').waitFor()

      await p.getByRole('button', { name: 'Add Backup Plan' }).click()
      const create = p.getByRole('dialog', { name: 'Create Backup Plan' })
      await create.getByLabel('Name', { exact: true }).fill('Music')
      await create.getByRole('button', { name: 'Add Path' }).click()
      await create.getByText(second, { exact: true }).waitFor()
      await create.getByRole('button', { name: 'Create Backup Plan' }).click()
      await p.getByText('Backup plan created').waitFor()
      await p.getByRole('heading', { name: 'Music' }).waitFor()
      await p.getByRole('button', { name: 'Delete' }).click()
      await p.getByRole('button', { name: /Remove from this computer only/ }).click()
      await p.getByText('Backup plan removed from this computer – restore points stay on the server').waitFor()
      expect(await p.getByRole('option').count()).toBe(1)

      const names = (await opened.calls()).map((c) => c.name)
      for (const name of ['start_auth', 'poll_auth', 'create_backup_set', 'run_backup', 'update_backup_set',
        'pause_backup_set', 'resume_backup_set', 'delete_backup_set']) {
        expect(names).toContain(name)
      }
      expect(opened.problems).toEqual([])
    } catch (failure) {
      await p.screenshot({ path: join(roadShots, 'road-failure.png') })
      console.log(programs.logs())
      throw failure
    }
  }, 240000)
})

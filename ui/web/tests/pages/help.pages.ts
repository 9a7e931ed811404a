import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { finish, named, open, updateAvailable, useBrowser } from './fixtures'
import { shotIn, shots, type OpenedPage, type PageOptions } from './harness'
import { plan, signedIn } from './plans-fixtures'

const helpShots = process.env.ORMAVEL_WEB_HELP_SHOTS ?? join(dirname(shots), 'help')
const shot = (page: OpenedPage, name: string, options: PageOptions) => shotIn(helpShots, page, name, options)
const focusedLabel = (page: OpenedPage) =>
  page.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    return el?.getAttribute('aria-label') || el?.id || el?.textContent?.trim() || null
  })

useBrowser(helpShots)

describe('help drawer', () => {
  it('opens with F1 on the close button, closes with F1, Escape and the backdrop, and gives the focus back', async () => {
    const page = await open('/', { seed: signedIn })
    const p = page.page
    const drawer = p.getByRole('dialog', { name: 'Help' })
    const plansLink = p.getByRole('navigation', { name: 'Main navigation' }).getByRole('link', { name: 'Backup Plans' })
    await plansLink.focus()
    await p.keyboard.press('F1')
    await drawer.waitFor()
    expect(await focusedLabel(page)).toBe('Close Help')
    await drawer.getByText('This page', { exact: true }).waitFor()
    await drawer.getByText(/^The Dashboard shows whether your files are protected/).waitFor()
    expect(await drawer.getByRole('button', { name: 'App tour' }).count()).toBe(1)
    expect(await drawer.locator('dt').allTextContents()).toHaveLength(20)
    await p.keyboard.press('Shift+Tab')
    expect(await p.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null)).toBe(true)
    await p.keyboard.press('F1')
    await drawer.waitFor({ state: 'detached' })
    expect(await focusedLabel(page)).toBe('Backup Plans')

    const helpButton = p.getByRole('button', { name: 'Help F1' })
    await helpButton.click()
    await drawer.waitFor()
    await p.keyboard.press('Escape')
    await drawer.waitFor({ state: 'detached' })
    expect(await p.evaluate(() => document.activeElement?.getAttribute('data-focus-id'))).toBe('help-open')
    await helpButton.click()
    await drawer.waitFor()
    await p.mouse.click(40, 400)
    await drawer.waitFor({ state: 'detached' })

    await plansLink.click()
    await p.getByRole('heading', { name: 'Backup Plans', level: 1 }).waitFor()
    await p.keyboard.press('F1')
    await drawer.getByText(/^Here you create and manage backup plans/).waitFor()
    await finish()
  })

  it('does not open while an update is pending', async () => {
    const page = await open('/', { seed: { ...signedIn, update: updateAvailable } })
    const p = page.page
    await p.getByRole('dialog', { name: 'Update available' }).waitFor()
    await p.keyboard.press('F1')
    await p.getByRole('heading', { name: 'Dashboard', level: 1 }).waitFor()
    expect(await p.getByRole('dialog', { name: 'Help' }).count()).toBe(0)
    expect(await p.getByRole('button', { name: 'Help F1' }).isDisabled()).toBe(true)
    await finish()
  })

  it('starts a tour from its list and closes; F1 does nothing while the tour runs, and works again after it', async () => {
    const page = await open('/', { seed: signedIn })
    const p = page.page
    const drawer = p.getByRole('dialog', { name: 'Help' })
    await p.getByRole('button', { name: 'Help F1' }).click()
    await drawer.getByRole('button', { name: 'App tour' }).click()
    await drawer.waitFor({ state: 'detached' })
    const tour = p.getByRole('dialog', { name: 'A quick look around' })
    await tour.waitFor()
    await p.keyboard.press('F1')
    expect(await p.getByRole('button', { name: 'Help F1' }).isDisabled()).toBe(true)
    expect(await drawer.count()).toBe(0)
    await p.keyboard.press('Escape')
    await tour.waitFor({ state: 'detached' })
    await p.waitForFunction(() => document.activeElement?.getAttribute('data-focus-id') === 'help-open')
    await p.keyboard.press('F1')
    await drawer.waitFor()
    expect(named(await page.calls(), 'get_backup_sets').length).toBeGreaterThan(0)
    await finish()
  })

  it('opens from a "?" hint on its glossary term, and gives the focus back to the hint', async () => {
    const options: PageOptions = { seed: signedIn }
    const page = await open('/backup-sets?create=1', options)
    const p = page.page
    const planDialog = p.getByRole('dialog', { name: 'Create Backup Plan' })
    await planDialog.waitFor()
    const hint = planDialog.getByRole('button', { name: 'Explanation: Missed backup' })
    await hint.click()
    const drawer = p.getByRole('dialog', { name: 'Help' })
    await drawer.waitFor()
    const entry = drawer.locator('#glossary-runMissed')
    expect(await p.evaluate(() => document.activeElement?.id)).toBe('glossary-runMissed')
    expect(await entry.getAttribute('class')).toContain('is-sel')
    expect(await entry.innerText()).toContain('Missed backup')
    const [entryBox, scrollBox] = await Promise.all([entry.boundingBox(), drawer.locator('.help-scroll').boundingBox()])
    expect(Math.abs(entryBox!.y - scrollBox!.y)).toBeLessThan(2)
    await shot(page, 'hint-run-missed', options)

    const scrolled = await drawer.locator('.help-scroll').evaluate((el) => el.scrollTop)
    await p.keyboard.press('Escape')
    await drawer.waitFor({ state: 'detached' })
    expect(await focusedLabel(page)).toBe('Explanation: Missed backup')
    expect(scrolled).toBeGreaterThan(0)
    await planDialog.waitFor()
    await finish()
  })

  it('shows the checklist on the dashboard until hidden, and always in the drawer, whose links close it', async () => {
    const options: PageOptions = {
      seed: { ...signedIn, backupSets: [plan('plan-a', 'Documents', { last_backup: null }), plan('plan-b', 'Photos')] },
    }
    const page = await open('/', options)
    const p = page.page
    const list = p.getByRole('region', { name: 'Getting started' })
    await list.waitFor()
    expect(await list.getByRole('heading', { level: 2 }).getAttribute('id')).toBe('getting-started-title')
    expect(await list.locator('s').allTextContents()).toEqual(['Create your first backup plan', 'Complete your first backup'])
    expect(await list.getByRole('button', { name: 'Start the tour' }).count()).toBe(2)
    expect((await list.getByRole('link').allTextContents()).map((text) => text.trim())).toEqual(['Export Recovery Phrase', 'Open Restore'])
    await shot(page, 'dashboard-checklist', options)
    await list.getByRole('button', { name: 'Hide list' }).click()
    await list.waitFor({ state: 'detached' })
    expect(named(await page.calls(), 'set_guide_checklist_dismissed').map((c) => c.args)).toEqual([{ dismissed: true }])

    await p.keyboard.press('F1')
    const drawer = p.getByRole('dialog', { name: 'Help' })
    const inDrawer = drawer.getByRole('region', { name: 'Getting started' })
    await inDrawer.waitFor()
    expect(await inDrawer.getByRole('heading', { level: 3 }).getAttribute('id')).toBe('getting-started-title-help')
    expect(await inDrawer.getByRole('button', { name: 'Hide list' }).count()).toBe(0)
    await inDrawer.getByRole('link', { name: 'Export Recovery Phrase' }).click()
    await drawer.waitFor({ state: 'detached' })
    await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor()
    expect(await p.getByRole('region', { name: 'Getting started' }).count()).toBe(0)
    await finish()
  })

  it('shows the "unavailable" list with its retry when the guide record failed', async () => {
    const page = await open('/', {
      seed: { ...signedIn, faults: { get_guide: ['{"code":"connection_failed"}'] } },
      expectedConsole: ['errors.guideUnavailable'],
    })
    const p = page.page
    const list = p.getByRole('region', { name: 'Getting started' })
    await list.getByText('The getting-started list cannot be shown because its progress could not be loaded.').waitFor()
    await list.getByRole('button', { name: 'Try again' }).click()
    await list.getByRole('button', { name: 'Hide list' }).waitFor()
    expect(await list.locator('li').count()).toBe(4)
    await finish()
  })

  for (const options of [
    { language: 'en' }, { language: 'en', dark: true, look: 'windows' }, { language: 'sk' }, { language: 'cs', dark: true },
  ] as PageOptions[]) {
    it(`screens the drawer in ${options.language}, ${options.dark ? 'dark' : 'light'}, ${options.look ?? 'linux'}`, async () => {
      const page = await open('/', { ...options, seed: signedIn })
      const p = page.page
      await p.getByRole('region').first().waitFor()
      await p.keyboard.press('F1')
      await p.getByRole('dialog').locator('#glossary-backupSet').waitFor()
      await shot(page, 'drawer-dashboard', options)
      await p.getByRole('dialog').locator('.help-scroll').evaluate((el) => el.scrollTo(0, el.scrollHeight))
      await shot(page, 'drawer-glossary', options)
      await finish()
    })
  }
})

import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { finish, open, signedIn, updateAvailable, useBrowser, type Call } from './fixtures'
import { shotIn, shots, type OpenedPage, type PageOptions } from './harness'

const tourShots = process.env.ORMAVEL_WEB_TOURS_SHOTS ?? join(dirname(shots), 'tours')
type Catalogue = Record<string, unknown>
const catalogue = (language: string): Catalogue =>
  JSON.parse(readFileSync(join(__dirname, `../../src/translations/${language}.json`), 'utf8')) as Catalogue
// The catalogue text of a dotted key.
function text(texts: Catalogue, key: string): string {
  const found = key.split('.').reduce<unknown>((at, part) => (at as Record<string, unknown>)[part], texts)
  if (typeof found !== 'string') throw new Error(`No text ${key}`)
  return found
}
const en = catalogue('en')

const tours: Record<string, { button: string; steps: string[]; sample: boolean }> = {
  main: {
    button: text(en, 'help.startMain'), sample: true,
    steps: ['intro', 'concepts', 'dashboardHero', 'dashboardSets', 'dashboardActivity', 'nav', 'account', 'outro'],
  },
  plans: { button: text(en, 'help.startPlans'), sample: true, steps: ['runFindPlan', 'runStart', 'runResultPlan', 'runResultActivity'] },
  createPlan: {
    button: text(en, 'help.startCreatePlan'), sample: true,
    steps: ['createPlanOpen', 'planName', 'planPaths', 'planExclude', 'planSchedule', 'planRetention', 'planSave'],
  },
  restore: {
    button: text(en, 'help.startRestore'), sample: true,
    steps: ['restoreOpen', 'restorePlan', 'restoreSnapshots', 'restoreMode', 'restoreDestination', 'restoreStart'],
  },
  settings: {
    button: text(en, 'help.startSettings'), sample: false,
    steps: ['settingsOpen', 'settingsRecoveryImport', 'settingsBackup', 'background'],
  },
}

const ownPlan = {
  id: 'plan-eva', name: 'Eva documents', paths: ['C:\\Users\\Eva\\Documents'], exclude_patterns: [], schedule_type: 'manual',
  schedule_interval_minutes: null, schedule_time: null, run_missed_schedule: false, retention_days: 30,
  last_backup: null, status: 'idle', paused: false, total_size: 0, file_count: 0, is_org_mandated: false,
}
// What the page may still ask while a sample tour runs: its background reads and the seen record.
const readsDuringTour = new Set([
  'get_status', 'get_recent_activity', 'get_backup_sets', 'get_other_device_sets', 'get_guide', 'get_update_status',
  'get_profiles', 'get_settings', 'get_app_info', 'plugin:app|version', 'mark_guide_tour_seen', 'get_subscription_limits',
])

function shot(opened: OpenedPage, name: string, options: PageOptions): Promise<void> {
  return shotIn(tourShots, opened, name, options)
}

async function startFromHelp(p: Page, button: string, helpLabel = text(en, 'help.title')): Promise<void> {
  await p.locator('[data-focus-id="help-open"]').filter({ hasText: helpLabel }).click()
  await p.getByRole('button', { name: button, exact: true }).click()
  await p.locator('.tour-root').waitFor()
}

async function stepShown(p: Page, language: Catalogue, id: string, n: number, total: number): Promise<void> {
  await p.locator('.tour-card.is-placed[data-phase="ready"]').waitFor()
  await p.locator('.tour-foot').getByText(`${n} / ${total}`, { exact: true }).waitFor()
  expect(await p.locator('#tour-title').textContent()).toBe(text(language, `tour.steps.${id}.title`))
  await p.waitForFunction(() => document.activeElement?.closest('.tour-card') !== null)
  expect(await p.evaluate(() => document.getElementById('app')?.hasAttribute('inert'))).toBe(true)
}

function sampleCalls(calls: Call[]): Call[] {
  return calls.filter((c) => !readsDuringTour.has(c.name) || JSON.stringify(c.args).includes('demo-'))
}

useBrowser(tourShots)

describe('guided tours', () => {
  it('walks each of the five tours by keyboard from start to finish on one page', async () => {
    const options: PageOptions = { seed: signedIn }
    const page = await open('/', options)
    const p = page.page
    await p.locator('[data-tour="dashboard-hero"]').waitFor()
    for (const [tourId, tour] of Object.entries(tours)) {
      const before = (await page.calls()).length
      await startFromHelp(p, tour.button)
      for (const [position, id] of tour.steps.entries()) {
        await stepShown(p, en, id, position + 1, tour.steps.length)
        expect(await p.getByText(text(en, 'tour.demoBadge')).count(), id).toBe(tour.sample ? 1 : 0)
        await shot(page, `${tourId}-${position + 1}-${id}`, options)
        if (position === 1) {
          await p.keyboard.press('ArrowLeft')
          await stepShown(p, en, tour.steps[0]!, 1, tour.steps.length)
          await p.keyboard.press('ArrowRight')
          await stepShown(p, en, id, 2, tour.steps.length)
        }
        await p.keyboard.press('ArrowRight')
      }
      await p.locator('.tour-root').waitFor({ state: 'detached' })
      expect(new URL(p.url()).pathname, tourId).toBe('/')
      expect(await p.evaluate(() => document.getElementById('app')?.hasAttribute('inert'))).toBe(false)
      await p.waitForFunction(() => document.activeElement?.getAttribute('data-focus-id') === 'help-open')
      const calls = (await page.calls()).slice(before)
      expect(sampleCalls(calls), tourId).toEqual([])
      expect(calls.filter((c) => c.name === 'mark_guide_tour_seen').map((c) => c.args), tourId).toEqual([{ tour: tourId }])
    }
    await finish()
  })

  it('starts the main tour from the welcome-back screen, which records the wizard and ends on the dashboard', async () => {
    const guide = { schema_version: 1, wizard: 'pending', tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false }
    const page = await open('/', { seed: { ...signedIn, guide, backupSets: [ownPlan] } })
    const p = page.page
    await p.waitForURL(/\/onboarding$/)
    await p.getByRole('button', { name: text(en, 'onboarding.takeTour'), exact: true }).click()
    await stepShown(p, en, 'intro', 1, 8)
    expect(new URL(p.url()).pathname).toBe('/')
    expect((await page.calls()).filter((c) => c.name === 'set_guide_wizard').map((c) => c.args)).toEqual([{ wizard: 'done' }])
    await p.keyboard.press('Escape')
    await p.locator('.tour-root').waitFor({ state: 'detached' })
    expect(new URL(p.url()).pathname).toBe('/')
    await p.locator('[data-tour="dashboard-hero"]').waitFor()
    await finish()
  })

  it('runs the main tour on the user\'s own plans by clicks, and Escape leaves a tour where it stands', async () => {
    const options: PageOptions = { seed: { ...signedIn, backupSets: [ownPlan] } }
    const page = await open('/', options)
    const p = page.page
    await p.getByText('Eva documents').first().waitFor()
    await startFromHelp(p, tours.main!.button)
    const steps = tours.main!.steps
    for (const [position, id] of steps.entries()) {
      await stepShown(p, en, id, position + 1, steps.length)
      expect(await p.getByText(text(en, 'tour.demoBadge')).count()).toBe(0)
      if (id === 'dashboardSets') expect(await p.locator('[data-tour="dashboard-sets"]').getByText('Eva documents').count()).toBe(1)
      const label = position === steps.length - 1 ? text(en, 'tour.finish') : text(en, 'tour.next')
      await p.locator('.tour-card').getByRole('button', { name: label, exact: true }).click()
    }
    await p.locator('.tour-root').waitFor({ state: 'detached' })

    await p.goto(p.url().replace(/\/$/, '/settings'))
    const replay = p.locator('[data-focus-id="settings-replay-tour"]')
    await replay.click()
    await stepShown(p, en, 'intro', 1, steps.length)
    expect(new URL(p.url()).pathname).toBe('/')
    await p.keyboard.press('ArrowRight')
    await stepShown(p, en, 'concepts', 2, steps.length)
    await p.keyboard.press('Escape')
    await p.locator('.tour-root').waitFor({ state: 'detached' })
    await p.waitForURL(/\/settings$/)
    await p.waitForFunction(() => document.activeElement?.getAttribute('data-focus-id') === 'settings-replay-tour')
    await finish()
  })

  it('plays the create-plan tour with the pointer when motion is allowed, and a task button switches tours', async () => {
    const options: PageOptions = { seed: signedIn }
    const page = await open('/', options)
    const p = page.page
    await p.emulateMedia({ reducedMotion: 'no-preference' })
    await p.locator('[data-tour="dashboard-hero"]').waitFor()
    const before = (await page.calls()).length
    await startFromHelp(p, tours.createPlan!.button)
    await stepShown(p, en, 'createPlanOpen', 1, 7)
    expect(await p.locator('.tour-cursor.is-shown').count()).toBe(1)
    expect(await p.locator('.plan-dialog').getAttribute('inert')).toBe('')
    // Replay only shows the clicks again: the dialog stays the one that is open.
    const replay = p.locator('.tour-card').getByRole('button', { name: text(en, 'tour.ui.replay'), exact: true })
    await replay.click()
    await p.locator('.tour-card[data-phase="ready"]').getByRole('button', { name: text(en, 'tour.ui.replay'), exact: true, disabled: false }).waitFor()
    expect(await p.locator('.plan-dialog').count()).toBe(1)
    await p.keyboard.press('ArrowRight')
    await stepShown(p, en, 'planName', 2, 7)
    await p.keyboard.press('ArrowLeft')
    await stepShown(p, en, 'createPlanOpen', 1, 7)
    expect(await p.locator('.plan-dialog').count()).toBe(1)
    await p.keyboard.press('Escape')
    await p.locator('.tour-root').waitFor({ state: 'detached' })
    await p.locator('.plan-dialog').waitFor({ state: 'detached' })
    expect(new URL(p.url()).pathname).toBe('/')

    await startFromHelp(p, tours.main!.button)
    for (let i = 1; i < 8; i += 1) {
      await p.locator('.tour-card[data-phase="ready"]').waitFor()
      await p.keyboard.press('ArrowRight')
    }
    await stepShown(p, en, 'outro', 8, 8)
    await p.locator('.tour-card').getByRole('button', { name: text(en, 'tour.ui.task.restore'), exact: true }).click()
    await stepShown(p, en, 'restoreOpen', 1, 6)
    await p.keyboard.press('ArrowRight')
    await stepShown(p, en, 'restorePlan', 2, 6)
    await p.keyboard.press('Escape')
    await p.locator('.tour-root').waitFor({ state: 'detached' })
    expect(new URL(p.url()).pathname).toBe('/')
    expect(sampleCalls((await page.calls()).slice(before))).toEqual([])
    await finish()
  })

  it('stops a running tour when an update becomes available', async () => {
    const page = await open('/', { seed: signedIn })
    const p = page.page
    await p.locator('[data-tour="dashboard-hero"]').waitFor()
    await startFromHelp(p, tours.plans!.button)
    await stepShown(p, en, 'runFindPlan', 1, 4)
    await page.fake(`window.__fakeDaemon.emit('update-status', ${JSON.stringify(updateAvailable)})`)
    await p.locator('.tour-root').waitFor({ state: 'detached' })
    await p.getByText(text(en, 'tour.errors.interrupted')).waitFor()
    expect(new URL(p.url()).pathname).toBe('/backup-sets')
    await finish()
  })

  for (const language of ['sk', 'cs'] as const) {
    it(`shows the first steps in ${language}`, async () => {
      const texts = catalogue(language)
      const options: PageOptions = { seed: signedIn, language }
      const page = await open('/', options)
      const p = page.page
      await p.locator('[data-tour="dashboard-hero"]').waitFor()
      await startFromHelp(p, text(texts, 'help.startMain'), text(texts, 'help.title'))
      for (const [position, id] of tours.main!.steps.slice(0, 3).entries()) {
        await stepShown(p, texts, id, position + 1, 8)
        await shot(page, `main-${position + 1}-${id}`, options)
        await p.keyboard.press('ArrowRight')
      }
      await p.keyboard.press('Escape')
      await p.locator('.tour-root').waitFor({ state: 'detached' })
      await finish()
    })
  }
})

import { describe, it } from 'vitest'
import type { PageOptions } from './harness'
import { documents, finish, guideDone, mandated, open, photos, shot, signedIn, useBrowser } from './plans-fixtures'

useBrowser()

describe('screenshots', () => {
  const running = {
    operation_type: 'backup', backup_set_name: 'Documents', progress: 63.4, current_file: 'C:\\Users\\Eva\\Documents\\Taxes 2026.xlsx',
    files_processed: 1200, files_total: 3400, bytes_processed: 734003200, bytes_total: 1610612736, speed_mbps: 12.3,
    eta_seconds: 95,
  }
  const ago = (minutes: number) => new Date(Date.now() - minutes * 60000).toISOString()
  const activities = [
    { id: 'a1', activity_type: 'backup_completed', message: '', params: { plan: 'Documents', files: 12840, bytes: 5491212345, skipped: 2 }, timestamp: ago(20), backup_set_name: 'Documents', error_code: null },
    { id: 'a2', activity_type: 'backup_failed', message: '', params: { plan: 'Finance share', error: 'The drive D: is not available' }, timestamp: ago(180), backup_set_name: 'Finance share', error_code: null },
    { id: 'a3', activity_type: 'backup_set_paused', message: '', params: { plan: 'Family photos' }, timestamp: ago(60 * 26), backup_set_name: 'Family photos', error_code: null },
    { id: 'a4', activity_type: 'settings_updated', message: '<p>Settings&nbsp;updated by the <b>administrator</b></p>', params: null, timestamp: ago(60 * 50), backup_set_name: null, error_code: null },
  ]
  const variants: PageOptions[] = []
  for (const language of ['en', 'sk', 'cs'] as const) {
    for (const dark of [false, true]) {
      for (const look of ['linux', 'windows'] as const) variants.push({ language, dark, look })
    }
  }
  const label = (v: PageOptions) => `${v.language} ${v.dark ? 'dark' : 'light'} ${v.look}`

  it.each(variants.map((v) => [label(v), v] as const))('of every plans screen in %s', async (_name, variant) => {
    const failedPlan = { ...mandated, status: 'error' }
    let page = await open('/', { ...variant, seed: { ...signedIn, backupSets: [documents, failedPlan, photos], activities } })
    await page.page.locator('#dash-state').waitFor()
    await page.page.locator('.dash-activities').waitFor()
    await shot(page, 'dashboard-attention', variant)
    await finish()

    page = await open('/', {
      ...variant,
      seed: { ...signedIn, backupSets: [{ ...documents, status: 'running' }, photos], activities, status: { ...signedIn.status, current_operation: running } },
    })
    await page.page.locator('#dash-op').waitFor()
    await page.page.locator('.dash-activities').waitFor()
    await shot(page, 'dashboard-running', variant)
    await finish()

    page = await open('/', { ...variant, seed: { ...signedIn, backupSets: [documents], activities: activities.slice(0, 1) } })
    await page.page.locator('.hero-state.ok').waitFor()
    await page.page.locator('.dash-activities').waitFor()
    await shot(page, 'dashboard-protected', variant)
    await finish()

    page = await open('/backup-sets', { ...variant, seed: { ...signedIn, backupSets: [documents, mandated, photos] } })
    await page.page.locator('.plan-detail').waitFor()
    await shot(page, 'plans', variant)
    await page.page.locator('.plan-option').nth(1).click()
    await page.page.locator('.pd-actions button').nth(2).click()
    await page.page.locator('.plan-dialog').waitFor()
    await shot(page, 'plan-dialog-mandated', variant)
    await page.page.keyboard.press('Escape')
    await page.page.locator('.plan-option').nth(0).click()
    await page.page.locator('.pd-delete').click()
    await page.page.locator('.del-choice').nth(1).click()
    await page.page.locator('.del-code').waitFor()
    await shot(page, 'plan-delete-code', variant)
    await finish()

    page = await open('/backup-sets?create=1', { ...variant, seed: { ...signedIn, folderPicks: ['C:\\Users\\Eva\\Documents'] } })
    await page.page.locator('.plan-dialog').waitFor()
    await page.page.locator('.plan-dialog [type=submit]').first().click()
    await page.page.locator('.plan-dialog .err-text').first().waitFor()
    await page.page.locator('.plan-dialog .plan-buttons button').nth(1).click()
    await page.page.locator('.plan-drives').waitFor()
    await shot(page, 'plan-dialog-new', variant)
    await page.page.keyboard.press('Escape')
    await page.page.locator('.sets-empty').waitFor()
    await shot(page, 'plans-empty', variant)
    await finish()

    const pending = { ...signedIn, guide: { ...guideDone, wizard: 'pending' } }
    page = await open('/onboarding', { ...variant, seed: pending })
    await page.page.locator('.wiz-buttons').waitFor()
    await page.page.locator('.wiz-buttons button').first().click()
    await page.page.locator('.wiz-buttons button').nth(2).click()
    await page.page.locator('.wiz-path').nth(1).waitFor()
    await shot(page, 'onboarding-folders', variant)
    await page.page.locator('.wiz-actions .ui-btn-primary').click()
    await page.page.locator('.wiz-cards').first().waitFor()
    await shot(page, 'onboarding-schedule', variant)
    await page.page.locator('.wiz-actions .ui-btn-primary').click()
    await page.page.locator('.progress-block').waitFor()
    await shot(page, 'onboarding-running', variant)
    await page.fake('window.__fakeDaemon.finishRun()')
    await page.page.locator('.wiz-ok').waitFor({ timeout: 15000 })
    await shot(page, 'onboarding-done', variant)
    await finish()

    page = await open('/onboarding', { ...variant, seed: { ...pending, backupSets: [documents] } })
    await page.page.locator('.wiz-points').waitFor()
    await shot(page, 'onboarding-returning', variant)
    await finish()
  })
})

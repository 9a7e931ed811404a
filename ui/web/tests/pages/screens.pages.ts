import { afterAll, beforeAll, describe, it } from 'vitest'
import { shot, startAll, stopAll, type PageOptions } from './harness'
import { finish, open, signedIn, updateAvailable } from './fixtures'

beforeAll(startAll)
afterAll(stopAll)

describe('screenshots', () => {
  const operation = {
    operation_type: 'backup', backup_set_name: 'Dokumenty a fotografie', progress: 63.4, current_file: null,
    files_processed: 1200, files_total: 3400, bytes_processed: 1536, bytes_total: 1048576, speed_mbps: 12.3, eta_seconds: 95,
  }
  const twoProfiles = [
    ...signedIn.profiles,
    { namespace: 'ns-acme', active: false, subscriber_type: 'organization', subscriber_name: 'Acme Účtovníctvo s.r.o.', user_email: '', quota_bytes: 0 },
  ]
  const variants: PageOptions[] = []
  for (const language of ['en', 'sk', 'cs'] as const) {
    for (const dark of [false, true]) {
      for (const look of ['linux', 'windows'] as const) variants.push({ language, dark, look })
    }
  }
  const label = (v: PageOptions) => `${v.language} ${v.dark ? 'dark' : 'light'} ${v.look}`

  it.each(variants.map((v) => [label(v), v] as const))('of every foundation screen in %s', async (_name, variant) => {
    let page = await open('/login', variant)
    const connect = page.page.locator('.login-card .ui-btn-primary')
    await connect.waitFor()
    await shot(page, 'login-start', variant)
    await connect.click()
    await page.page.locator('.login-code').waitFor()
    await shot(page, 'login-code', variant)
    await finish()

    page = await open('/', {
      ...variant,
      seed: { ...signedIn, status: { ...signedIn.status, state_error: 'Cannot open C:\\ProgramData\\Ormavel\\state\\profiles\\ns-eva\\records.db: Access is denied. (os error 5)' } },
    })
    await page.page.locator('.state-error-panel').waitFor()
    await shot(page, 'state-error', variant)
    await finish()

    page = await open('/', { ...variant, seed: { ...signedIn, update: { ...updateAvailable, manual_url: 'https://ormavel.example/download' } } })
    await page.page.getByRole('dialog').waitFor()
    await shot(page, 'update', variant)
    await finish()

    page = await open('/settings', {
      ...variant,
      seed: { ...signedIn, profiles: twoProfiles, status: { ...signedIn.status, current_operation: operation }, faults: { set_preferred_language: ['{"code":"connection_failed"}'] } },
      expectedConsole: ['errors.languageSyncFailed'],
    })
    await page.page.locator('.error-bar').waitFor()
    await page.page.locator('.opcard').waitFor()
    await shot(page, 'shell-error-bar', variant)
    await page.page.locator('.error-bar button').click()
    await page.page.locator('.error-bar').waitFor({ state: 'detached' })
    await page.page.locator('.toolbar h1').waitFor()
    await shot(page, 'shell', variant)
    await page.page.locator('.acct').click()
    await page.page.locator('.acct-popover .is-sel').waitFor()
    await shot(page, 'shell-popover', variant)
    await finish()
  })
})

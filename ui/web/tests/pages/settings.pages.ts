import { dirname, join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { finish, named, open, useBrowser } from './fixtures'
import { shotIn, shots, type OpenedPage, type PageOptions } from './harness'

export const restoreShots = process.env.ORMAVEL_WEB_RESTORE_SHOTS ?? join(dirname(shots), 'restore-settings')
const user = { id: 'u-1', email: 'eva.novakova@example.com', name: 'Eva Nováková' }
const signedIn = {
  status: { connected: true, authenticated: true, user, quota_used: 1073741824, quota_total: 100 * 1073741824 },
  profiles: [
    { namespace: 'ns-eva', active: true, subscriber_type: 'user', subscriber_name: '', user_email: user.email, quota_bytes: 0 },
  ],
}
const stored = {
  bandwidth_limit_mbps: null, schedule_enabled: false, notifications_enabled: true, auto_start: false,
  backup_hour: 4, backup_minute: 15, preferred_language: 'en',
}

function shot(page: OpenedPage, name: string, options: PageOptions): Promise<void> {
  return shotIn(restoreShots, page, name, options)
}

useBrowser(restoreShots)

describe('settings page', () => {
  it('edits the draft: the save bar, the bandwidth rule, Reset, and a save of all seven fields', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored } })
    const p = page.page
    const notifications = p.getByRole('switch', { name: 'Notifications' })
    await notifications.waitFor()
    const saveBar = p.getByText('You have unsaved changes.')
    await notifications.click()
    await saveBar.waitFor()
    await notifications.click()
    await saveBar.waitFor({ state: 'detached' })

    const bandwidth = p.getByRole('switch', { name: 'Bandwidth Limit' })
    await bandwidth.click()
    const slider = p.getByRole('slider', { name: 'Bandwidth Limit' })
    expect(await slider.inputValue()).toBe('10')
    await p.getByText('10 MB/s').waitFor()
    await slider.fill('100')
    await slider.press('ArrowRight')
    expect(await slider.inputValue()).toBe('100')
    await slider.fill('25')
    await bandwidth.click()
    await bandwidth.click()
    expect(await slider.inputValue()).toBe('10')
    await p.getByRole('button', { name: 'Reset' }).click()
    await saveBar.waitFor({ state: 'detached' })

    await bandwidth.click()
    await p.getByRole('switch', { name: 'Start on Login' }).click()
    await p.getByRole('button', { name: 'Save Changes' }).click()
    await p.getByRole('status').getByText('Settings saved').waitFor()
    await saveBar.waitFor({ state: 'detached' })
    const calls = await page.calls()
    expect(named(calls, 'update_settings').map((c) => c.args)).toEqual([
      { settings: { ...stored, bandwidth_limit_mbps: 10, auto_start: true } },
    ])
    expect(named(calls, 'get_settings')).toHaveLength(1)
    await finish()
  })

  it('switches language at once and saves it; the theme is applied and stored at once', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored } })
    const p = page.page
    await p.getByRole('switch', { name: 'Notifications' }).waitFor()
    await p.getByLabel('Select Language').selectOption('sk')
    await p.getByText('Máte neuložené zmeny.').waitFor()
    await p.getByRole('heading', { name: 'Nastavenia zálohovania' }).waitFor()
    await p.getByRole('radio', { name: 'Tmavý' }).click()
    expect(await p.evaluate(() => window.localStorage.getItem('ormavel-language'))).toBe('sk')
    await p.getByRole('radio', { name: 'Tmavý' }).press('ArrowRight')
    expect(await p.getByRole('radio', { name: 'Systém' }).getAttribute('aria-checked')).toBe('true')
    await p.getByRole('radio', { name: 'Systém' }).press('End')
    expect(await p.getByRole('radio', { name: 'Tmavý' }).getAttribute('aria-checked')).toBe('true')
    await p.getByRole('button', { name: 'Uložiť zmeny' }).click()
    await p.getByText('Nastavenia boli uložené').waitFor()
    const calls = await page.calls()
    expect(named(calls, 'update_settings').map((c) => c.args)).toEqual([{ settings: { ...stored, preferred_language: 'sk' } }])
    expect(named(calls, 'plugin:window|set_theme').length).toBeGreaterThanOrEqual(3)
    await finish()
  })

  it('exports the phrase after the warning, copies it in order, and forgets it on close', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['settings.recoveryPhraseCopyFailed'] })
    const p = page.page
    await page.context.grantPermissions(['clipboard-read', 'clipboard-write'])
    await p.getByRole('button', { name: 'Export Recovery Phrase' }).click()
    const warning = p.getByRole('dialog', { name: 'Export Recovery Phrase' })
    await warning.getByText('Keep it safe and never share it with anyone').waitFor()
    await warning.getByRole('button', { name: 'Cancel' }).click()
    expect(named(await page.calls(), 'export_recovery_phrase')).toEqual([])

    await p.getByRole('button', { name: 'Export Recovery Phrase' }).click()
    await p.getByRole('button', { name: 'Continue' }).click()
    const dialog = p.getByRole('dialog', { name: 'Recovery Phrase' })
    const words = dialog.getByRole('list', { name: 'Recovery phrase words' }).getByRole('listitem')
    await words.nth(23).waitFor()  // the words come with the answer, after the dialog
    expect(await words.count()).toBe(24)
    expect(await words.nth(23).textContent()).toBe('24.testword24')
    await shot(page, 'settings-phrase', {})
    await dialog.getByRole('button', { name: 'Copy to Clipboard' }).click()
    await dialog.getByRole('status').getByText('Recovery phrase copied to clipboard').waitFor()
    const copied = await p.evaluate(() => navigator.clipboard.readText())
    expect(copied).toBe(Array.from({ length: 24 }, (_, i) => `testword${i + 1}`).join(' '))

    await p.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('Write permission denied.'))
    })
    await dialog.getByRole('button', { name: 'Copy to Clipboard' }).click()
    await dialog.getByRole('alert').getByText('Failed to copy recovery phrase: ').waitFor()
    await dialog.getByRole('button', { name: 'Close' }).click()
    await dialog.waitFor({ state: 'detached' })
    expect(await p.locator('body').textContent()).not.toContain('testword')
    expect(named(await page.calls(), 'get_guide').length).toBeGreaterThanOrEqual(2)
    await finish()
  })

  it('shows a refused export in the banner and opens no dialog', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['settings.exportRecoveryPhraseFailed'] })
    const p = page.page
    await page.fake(`window.__fakeDaemon.fail('export_recovery_phrase', JSON.stringify({ code: 'request_failed', message: 'The key is not available on this computer', status: 409 }))`)
    await p.getByRole('button', { name: 'Export Recovery Phrase' }).click()
    await p.getByRole('button', { name: 'Continue' }).click()
    await p.getByRole('alert').getByText(/^Failed to export recovery phrase: /).waitFor()
    expect(await p.getByRole('dialog').count()).toBe(0)
    await finish()
  })

  it('imports only 24 words, with the count hint after leaving the field and the outer blanks cut', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['settings.importRecoveryPhraseFailed'] })
    const p = page.page
    const field = p.getByLabel('Import recovery phrase', { exact: true })
    const button = p.getByRole('button', { name: 'Import recovery phrase' })
    await field.fill(Array(23).fill('w').join(' '))
    expect(await button.isDisabled()).toBe(true)
    expect(await p.getByText(/of 24 words entered/).count()).toBe(0)
    await field.fill('   \n ')
    await field.blur()
    expect(await p.getByText(/of 24 words entered/).count()).toBe(0)
    await field.fill(Array(23).fill('w').join(' '))
    await p.getByText('23 of 24 words entered.').waitFor()
    expect(await field.getAttribute('aria-invalid')).toBe('true')
    await field.fill(Array(25).fill('w').join('\t'))
    await p.getByText('25 of 24 words entered.').waitFor()
    const phrase = Array.from({ length: 24 }, (_, i) => `w${i}`).join('  \n')
    await field.fill(`  ${phrase}\n`)
    expect(await button.isDisabled()).toBe(false)
    await button.click()
    await p.getByRole('status').getByText('Recovery key imported.').waitFor()
    expect(await field.inputValue()).toBe('')
    expect(await p.getByText(/of 24 words entered/).count()).toBe(0)
    expect(named(await page.calls(), 'import_recovery_phrase').map((c) => c.args)).toEqual([{ phrase }])

    await page.fake(`window.__fakeDaemon.fail('import_recovery_phrase', JSON.stringify({ code: 'request_failed', message: 'The recovery phrase is not valid', status: 400 }))`)
    await field.fill(phrase)
    await button.click()
    await p.getByText('Failed to import recovery phrase: ', { exact: false }).waitFor()
    await field.press('x')
    expect(await p.getByText('Failed to import recovery phrase', { exact: false }).count()).toBe(0)
    await finish()
  })

  it('keeps the user on the page when sign-out fails, and goes to sign-in when it works', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['errors.logoutFailed'] })
    const p = page.page
    await page.fake(`window.__fakeDaemon.fail('logout', JSON.stringify({ code: 'request_failed', message: 'Finish the active operation before signing out', status: 409 }))`)
    await p.getByRole('button', { name: 'Sign Out' }).click()
    await p.getByRole('dialog', { name: 'Sign Out' }).getByRole('button', { name: 'Sign Out' }).click()
    await p.getByRole('alert').getByText(/^Sign-out failed: /).waitFor()
    expect(new URL(p.url()).pathname).toBe('/settings')
    await p.getByRole('button', { name: 'Sign Out' }).click()
    await p.getByRole('dialog', { name: 'Sign Out' }).getByRole('button', { name: 'Sign Out' }).click()
    await p.waitForURL(/\/login$/)
    await finish()
  })

  it('shows version and build, Not available for a failed get_app_info, and the update check result', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['settings.buildLoadFailed'] })
    const p = page.page
    await p.locator('[data-test="version"]').getByText('1.0.2').waitFor()
    await p.locator('[data-test="build"]').getByText('147').waitFor()
    await p.getByRole('button', { name: 'Check for updates' }).click()
    await p.getByText("You're on the latest version (1.0.2).").waitFor()
    await page.fake(`window.__fakeDaemon.fail('get_app_info', 'app info unavailable')`)
    await p.reload()
    await p.locator('[data-test="build"]').getByText('Not available').waitFor()
    await p.getByRole('alert').getByText(/^Could not load the app build details: /).waitFor()
    await finish()
  })

  it('lists the licences', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored } })
    const p = page.page
    await p.getByRole('button', { name: 'View licenses' }).click()
    const dialog = p.getByRole('dialog', { name: 'Licenses' })
    await dialog.getByRole('cell', { name: 'Vue, Pinia, vue-router, vue-i18n' }).waitFor()
    await dialog.getByRole('cell', { name: 'BSL-1.0' }).waitFor()
    // The rights sentences name the companies of the build settings.
    await dialog.getByText('The application’s interface and integration code © Ormavel Software s.r.o.').waitFor()
    await dialog.getByText('the operation of the backup service © Ormavel Cloud s.r.o.', { exact: false }).waitFor()
    await finish()
  })

  it('shows who runs the service and who made the app, and opens their links through the shell', async () => {
    const page = await open('/settings', { seed: { ...signedIn, settings: stored }, expectedConsole: ['errors.openLinkFailed'] })
    const p = page.page
    const service = p.locator('[data-test="service-provider"]')
    await service.getByRole('heading', { name: 'Service and billing' }).waitFor()
    // The build's defaults when no build setting overrides them.
    expect(await service.locator('dt').allInnerTexts()).toEqual(
      ['Operator', 'Company ID (IČO)', 'Tax ID (DIČ)', 'VAT ID (IČ DPH)', 'Address', 'Website', 'Email', 'Phone'])
    expect(await service.locator('dd').allInnerTexts()).toEqual([
      'Ormavel Cloud s.r.o.', '12 345 678', '2020123456', 'SK2020123456', 'Hlavná 1, 811 01 Bratislava, Slovakia',
      'ormavel.example', 'support@ormavel.example', '+421 2 1234 5678'])
    const developer = p.locator('[data-test="developer"]')
    expect(await developer.locator('dd').allInnerTexts()).toEqual(
      ['Ormavel Software s.r.o.', 'https://software.ormavel.example/', 'hello@software.ormavel.example'])
    await developer.scrollIntoViewIfNeeded()
    await shot(page, 'settings-contacts', {})

    await service.getByRole('button', { name: 'ormavel.example', exact: true }).click()
    await service.getByRole('button', { name: '+421 2 1234 5678' }).click()
    await developer.getByRole('button', { name: 'https://software.ormavel.example/' }).click()
    // The shell's allow-list admits only https pages, so an e-mail address is refused there.
    await page.fake(`window.__fakeDaemon.fail('plugin:shell|open', 'Not allowed to open path mailto:hello@software.ormavel.example')`)
    await developer.getByRole('button', { name: 'hello@software.ormavel.example' }).click()
    await p.getByRole('alert').getByText(/^Could not open the link: /).waitFor()
    expect(named(await page.calls(), 'plugin:shell|open').map((c) => c.args.path)).toEqual([
      'https://ormavel.example/', 'tel:+421212345678', 'https://software.ormavel.example/', 'mailto:hello@software.ormavel.example'])
    await finish()
  })

  it.each([
    { language: 'en' as const }, { language: 'sk' as const }, { language: 'cs' as const },
    { language: 'en' as const, dark: true }, { language: 'sk' as const, dark: true, look: 'windows' as const },
    { language: 'en' as const, look: 'windows' as const },
  ])('screenshots %o', async (options) => {
    const page = await open('/settings', { ...options, seed: { ...signedIn, settings: { ...stored, preferred_language: options.language } } })
    await page.page.locator('#settings-notifications').waitFor()
    await page.page.locator('[data-test="build"]').getByText('147').waitFor()
    await shot(page, 'settings', options)
    await finish()
  })
})

import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { loadAssets, lookup } from './server'
import { dist, startAll, stopAll } from './harness'
import { finish, open, signedIn, updateAvailable } from './fixtures'

beforeAll(startAll)
afterAll(stopAll)

describe('served like the custom scheme', () => {
  it('falls back to the page for routes and missing assets, and hashes every script', () => {
    const table = loadAssets(dist)
    expect(lookup(table.assets, '/')).toBe('/index.html')
    expect(lookup(table.assets, '/settings')).toBe('/index.html')
    expect(lookup(table.assets, '/assets/missing-abcdefgh.js')).toBe('/index.html')
    const script = [...table.assets.keys()].find((key) => key.endsWith('.js'))!
    expect(lookup(table.assets, script)).toBe(script)
    expect(table.scriptHashes.length).toBe([...table.assets.keys()].filter((k) => k.endsWith('.js')).length)
    expect(table.scriptHashes.every((source) => source.length === 53)).toBe(true)
    expect(table.cspFor('/index.html')).not.toContain('unsafe-eval')
  })

  it('runs the page under a policy that stops an inline script without a hash', async () => {
    const page = await open('/login', { expectedConsole: ['CSP violation: script-src', 'Executing inline script violates'] })
    const p = page.page
    await p.locator('.login-card').waitFor()
    await p.evaluate("const s = document.createElement('script'); s.textContent = 'window.__ran = true'; document.head.append(s)")
    expect(await p.evaluate('window.__ran === true')).toBe(false)
    await finish()
  })
})

describe('start-up', () => {
  it('shows only the message on a platform it does not know', async () => {
    const userAgent = 'Mozilla/5.0 (PlayStation 5) AppleWebKit/605.1.15'
    // The page's own first script refuses it too, as an uncaught error.
    const page = await open('/', { userAgent, expectedConsole: ['Unsupported platform, user agent:'], seed: signedIn })
    const message = `Unsupported platform, user agent: ${userAgent}`
    await expect.poll(() => page.page.evaluate('document.body.textContent')).toBe(message)
    await finish()
  })

  it('follows the system colour scheme live and never shows the context menu', async () => {
    const page = await open('/login')
    const p = page.page
    await p.locator('.login-card').waitFor()
    expect(await p.evaluate('document.documentElement.classList.contains("dark")')).toBe(false)
    await p.emulateMedia({ colorScheme: 'dark' })
    await expect.poll(() => p.evaluate('document.documentElement.classList.contains("dark")')).toBe(true)
    const shown = await p.evaluate(
      'document.querySelector(".login-card").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))',
    )
    expect(shown).toBe(false)
    expect((await page.calls()).find((c) => c.name === 'plugin:window|set_theme')?.args).toEqual({ label: 'main', value: null })
    await finish()
  })
})

describe('sign-in', () => {
  it('runs from the start form to approval', async () => {
    const page = await open('/settings', { seed: { guide: { schema_version: 1, wizard: 'pending', tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false } } })
    const p = page.page
    await p.getByRole('button', { name: 'Connect Device' }).waitFor()
    expect(new URL(p.url()).pathname).toBe('/login')
    await p.getByRole('button', { name: 'Connect Device' }).click()
    await p.getByText('KQWM-4827', { exact: true }).waitFor()
    await p.getByRole('link', { name: 'https://id.ormavel.example/device?user_code=KQWM-4827' }).waitFor()
    await p.getByRole('button', { name: 'Open Authorization Page' }).click()
    await page.fake('window.__fakeDaemon.set({ pollAnswer: "approved" })')
    await p.waitForURL((url) => url.pathname === '/onboarding')
    const calls = await page.calls()
    expect(calls.find((c) => c.name === 'start_auth')?.args).toEqual({ addProfile: false })
    expect(calls.find((c) => c.name === 'plugin:shell|open')?.args.path).toContain('callback_uri=')
    expect(calls.filter((c) => c.name === 'poll_auth').every((c) => c.args.deviceCode === 'dev-7f3a')).toBe(true)
    await finish()
  })

  it('adds a subscription on "/login?add=1" and reloads once approved', async () => {
    const page = await open('/login?add=1', { seed: { ...signedIn, pollAnswer: 'approved' } })
    const p = page.page
    await p.waitForURL((url) => url.pathname === '/')
    await p.getByRole('navigation', { name: 'Main navigation' }).waitFor()
    const calls = await page.calls()
    expect(calls.find((c) => c.name === 'start_auth')?.args).toEqual({ addProfile: true })
    await expect.poll(() => page.fake('window.__fakeDaemon.model.loads'), { timeout: 10000 }).toBe(2)
    await p.getByRole('navigation', { name: 'Main navigation' }).waitFor()
    await finish()
  })

  it('a refused start shows its message and the way back', async () => {
    const page = await open('/login?add=1', { seed: { ...signedIn, status: { ...signedIn.status, current_operation: { operation_type: 'backup', backup_set_name: 'Docs', progress: 10, current_file: null, files_processed: 0, files_total: 0, bytes_processed: 0, bytes_total: 0, speed_mbps: 0, eta_seconds: null } } }, expectedConsole: ['Failed to start authentication:'] })
    const p = page.page
    await p.getByText("Sign-in can't be started right now.").waitFor()
    await p.getByRole('button', { name: 'Back to the app' }).click()
    await p.getByRole('navigation', { name: 'Main navigation' }).waitFor()
    await finish()
  })
})

describe('state-error view', () => {
  it('replaces every page and goes away once a retry finds no error', async () => {
    const page = await open('/settings', {
      seed: { ...signedIn, status: { ...signedIn.status, state_error: 'Cannot open C:\\ProgramData\\Ormavel\\state\\profiles\\ns-eva\\records.db: Access is denied. (os error 5)' } },
      expectedConsole: ['stateError.retryFailed'],
    })
    const p = page.page
    await p.getByRole('heading', { name: 'Ormavel cannot read its saved data' }).waitFor()
    await page.fake('window.__fakeDaemon.fail("sync_status", "{\\"code\\":\\"connection_failed\\"}")')
    await p.getByRole('button', { name: 'Try again' }).click()
    await p.getByText('Could not check again: Cannot connect to the backup service.').waitFor()
    await page.fake('window.__fakeDaemon.setStatus({ state_error: null })')
    await p.getByRole('button', { name: 'Try again' }).click()
    await p.getByRole('heading', { name: 'Settings', exact: true }).waitFor()
    expect(new URL(p.url()).pathname).toBe('/settings')
    await finish()
  })
})

describe('forced-update dialog', () => {
  it('shows the hours, an installation failure and a changed release', async () => {
    const page = await open('/', {
      seed: { ...signedIn, update: updateAvailable },
      expectedConsole: ['update install failed'],
    })
    const p = page.page
    const dialog = p.getByRole('dialog', { name: 'Update available' })
    await dialog.waitFor()
    await dialog.getByText('the update will install automatically in 3 h.').waitFor()
    await page.fake('window.__fakeDaemon.fail("install_update", "Update is already being installed")')
    await dialog.getByRole('button', { name: 'Update now' }).click()
    await dialog.getByText('Failed to install update: This action could not be completed.').waitFor()
    await page.fake(`window.__fakeDaemon.fail("install_update", ${JSON.stringify(JSON.stringify({ code: 'update_release_changed', message: 'Release changed since update approval; check for updates again' }))}); window.__fakeDaemon.set({ update: { ...window.__fakeDaemon.model.update, latest_version: '1.2.0' } })`)
    await dialog.getByRole('button', { name: 'Update now' }).click()
    await dialog.getByText('A newer version was released while you were updating.').waitFor()
    await dialog.getByText('1.2.0').waitFor()
    expect((await page.calls()).map((c) => c.name)).toContain('check_for_update_now')
    await p.keyboard.press('Escape')
    await dialog.waitFor()
    await finish()
  })

  it('comes up when the shell reports an update', async () => {
    const page = await open('/', { seed: signedIn })
    const p = page.page
    await p.getByRole('navigation', { name: 'Main navigation' }).waitFor()
    await page.fake(`window.__fakeDaemon.emit('update-status', ${JSON.stringify(updateAvailable)})`)
    await p.getByRole('dialog', { name: 'Update available' }).waitFor()
    await finish()
  })
})

describe('application shell', () => {
  it('keeps "/settings" across a reload and shows a failed language hand-over until dismissed', async () => {
    const page = await open('/settings', { seed: signedIn, expectedConsole: ['errors.languageSyncFailed'] })
    const p = page.page
    await p.getByRole('heading', { name: 'Settings', exact: true }).waitFor()
    await page.fake('window.__fakeDaemon.fail("set_preferred_language", "{\\"code\\":\\"connection_failed\\"}")')
    await p.reload()
    await p.getByRole('heading', { name: 'Settings', exact: true }).waitFor()
    expect(new URL(p.url()).pathname).toBe('/settings')
    const bar = p.getByRole('alert').filter({ hasText: 'Could not pass the selected language to the background service' })
    await bar.waitFor()
    await bar.getByRole('button', { name: 'Dismiss' }).click()
    await bar.waitFor({ state: 'detached' })
    await finish()
  })

  it('opens the account popover and sends "Add another subscription" to sign-in', async () => {
    const page = await open('/', { seed: signedIn })
    const p = page.page
    await p.getByRole('button', { name: /Eva Nováková/ }).click()
    await p.getByRole('group', { name: 'Switch subscription' }).waitFor()
    await p.keyboard.press('Escape')
    await p.getByRole('group', { name: 'Switch subscription' }).waitFor({ state: 'detached' })
    await p.getByRole('button', { name: /Eva Nováková/ }).click()
    await p.getByRole('button', { name: 'Add another subscription' }).click()
    await p.getByText('KQWM-4827', { exact: true }).waitFor()
    expect(new URL(p.url()).search).toBe('?add=1')
    await finish()
  })
})

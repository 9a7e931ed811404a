import { existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { readFile } from 'node:fs/promises'
import { transformWithEsbuild } from 'vite'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { startServer } from './server'

export const dist = process.env.ORMAVEL_WEB_DIST ?? join(__dirname, '../../../../build/ui/web/dist')
export const shots = process.env.ORMAVEL_WEB_SHOTS ?? join(__dirname, '../../../../build/test-output/web/foundation')

export const userAgents = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15',
  windows:
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0',
}
export type Look = keyof typeof userAgents

let browser: Browser | null = null
let bridgeScript = ''
let server: Awaited<ReturnType<typeof startServer>> | null = null

export async function startAll(): Promise<string> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`No built web application in ${dist}`)
  mkdirSync(shots, { recursive: true })
  const source = join(__dirname, '../fake-bridge.ts')
  bridgeScript = (await transformWithEsbuild(await readFile(source, 'utf8'), source, { format: 'iife', target: 'es2022' })).code
  server = await startServer(dist)
  browser = await chromium.launch({
    executablePath: process.env.ORMAVEL_CHROMIUM ?? '/usr/bin/chromium',
    // Playwright gives every launch a fresh profile folder of its own.
    args: [
      '--no-sandbox', '--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic',
    ],
  })
  return server.url
}

export async function stopAll(): Promise<void> {
  await browser?.close()
  await server?.close()
}

export interface PageOptions {
  look?: Look
  userAgent?: string
  dark?: boolean
  language?: 'en' | 'sk' | 'cs'
  seed?: Record<string, unknown>
  // Console errors that the page writes on purpose (its formatError entries), by prefix.
  expectedConsole?: string[]
  // The relay to the real command library; the fake bridge then forwards every application
  // command to it and answers only the shell's own groups. The token stays on this side.
  relay?: { url: string; token: string }
}

// One answer of the relay: the value, or the error text the command library gave.
export interface RelayedAnswer { name: string; ok: boolean; value?: unknown; error?: string }

export interface OpenedPage {
  page: Page
  context: BrowserContext
  problems: string[]
  // The relay's answers in order (empty without a relay); recovery words are never kept.
  relayed: RelayedAnswer[]
  fake<T>(run: string): Promise<T>
  calls(): Promise<Array<{ name: string; args: Record<string, unknown> }>>
  close(): Promise<void>
}

export async function openPage(path: string, options: PageOptions = {}): Promise<OpenedPage> {
  if (!browser || !server) throw new Error('startAll first')
  const context = await browser.newContext({
    userAgent: options.userAgent ?? userAgents[options.look ?? 'linux'],
    viewport: { width: 1024, height: 768 },
    colorScheme: options.dark ? 'dark' : 'light',
    reducedMotion: 'reduce',
    locale: 'en-US',
  })
  const problems: string[] = []
  const expected = options.expectedConsole ?? []
  await context.addInitScript(
    ({ seed, language }) => {
      if (!window.sessionStorage.getItem('ormavel-fake-daemon')) {
        ;(window as unknown as { __FAKE_SEED__: unknown }).__FAKE_SEED__ = seed
        if (language) window.localStorage.setItem('ormavel-language', language)
      }
      document.addEventListener('securitypolicyviolation', (event) => {
        console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`)
      })
    },
    { seed: options.seed ?? {}, language: options.language ?? 'en' },
  )
  const relay = options.relay
  const relayed: RelayedAnswer[] = []
  if (relay) {
    await context.exposeFunction('__ormavelRelay', async (name: string, args: unknown) => {
      const answer = await fetch(`${relay.url}/invoke/${name}`, {
        method: 'POST',
        headers: { 'x-relay-token': relay.token, 'content-type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      })
      const text = await answer.text()
      const outcome = answer.status === 200 ? { ok: true, value: JSON.parse(text) as unknown } : { ok: false, error: text }
      relayed.push(name === 'export_recovery_phrase' ? { name, ok: outcome.ok } : { name, ...outcome })
      return outcome
    })
  }
  await context.addInitScript({ content: bridgeScript })
  const page = await context.newPage()
  page.on('pageerror', (error) => {
    if (!expected.some((prefix) => error.message.startsWith(prefix))) problems.push(`page error: ${error.message}`)
  })
  page.on('console', (message) => {
    if (message.type() !== 'error') return
    const text = message.text()
    if (!expected.some((prefix) => text.startsWith(prefix))) problems.push(`console error: ${text}`)
  })
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.url()}`))
  await page.goto(`${server.url}${path}`)
  return {
    page,
    context,
    problems,
    relayed,
    fake: (run) => page.evaluate(run),
    calls: () => page.evaluate('window.__fakeDaemon.model.calls'),
    close: () => context.close(),
  }
}

// Saves a screenshot into folder, named after the page's language, theme and look.
export async function shotIn(folder: string, opened: OpenedPage, name: string, options: PageOptions): Promise<void> {
  const file = `${name}-${options.language ?? 'en'}-${options.dark ? 'dark' : 'light'}-${options.look ?? 'linux'}.png`
  await opened.page.screenshot({ path: join(folder, file) })
}

export async function shot(opened: OpenedPage, name: string, options: PageOptions): Promise<void> {
  await shotIn(shots, opened, name, options)
}

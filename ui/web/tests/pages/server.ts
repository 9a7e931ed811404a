// Serves the built files the way the desktop shell's custom scheme does: the same
// lookup with its fallbacks to "/index.html", and the same content security policy
// with a hash source for every script file and every inline script of the page.
import { createHash } from 'node:crypto'
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { extname, join, relative } from 'node:path'

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
}

const sha256Source = (bytes: Buffer | string) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`

function walk(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    return statSync(path).isDirectory() ? walk(path) : [path]
  })
}

export function inlineScripts(html: string): string[] {
  return [...html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1])
}

export interface AssetTable {
  assets: Map<string, Buffer>
  scriptHashes: string[]
  cspFor(key: string): string
}

export function loadAssets(dist: string): AssetTable {
  const assets = new Map<string, Buffer>()
  for (const path of walk(dist)) assets.set(`/${relative(dist, path).split('\\').join('/')}`, readFileSync(path))
  const scriptHashes = [...assets].filter(([key]) => key.endsWith('.js')).map(([, bytes]) => sha256Source(bytes))
  return {
    assets,
    scriptHashes,
    cspFor(key) {
      const own = inlineScripts(assets.get(key)!.toString('utf8')).map((text) => sha256Source(text))
      return [
        "default-src 'self'",
        "img-src 'self' data:",
        "style-src 'self' 'unsafe-inline'",
        `script-src 'self' ${[...scriptHashes, ...own].join(' ')}`,
        "connect-src 'self'",
        "font-src 'self' data:",
        "frame-src 'none'",
      ].join('; ')
    },
  }
}

export function lookup(assets: Map<string, Buffer>, rawPath: string): string | null {
  let path: string
  try {
    path = decodeURIComponent(rawPath)
  } catch {
    path = rawPath
  }
  if (path === '') path = 'index.html'
  const key = `/${path.startsWith('/') ? path.slice(1) : path}`
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, '/index.html']) {
    if (assets.has(candidate)) return candidate
  }
  return null
}

export async function startServer(dist: string): Promise<{ url: string; table: AssetTable; close(): Promise<void> }> {
  const table = loadAssets(dist)
  const server: Server = createServer((request, response) => {
    const path = new URL(request.url ?? '/', 'http://x').pathname
    const key = lookup(table.assets, path)
    if (key === null) {
      response.writeHead(404).end()
      return
    }
    const headers: Record<string, string> = { 'content-type': contentTypes[extname(key)] ?? 'application/octet-stream' }
    if (key.endsWith('.html')) headers['content-security-policy'] = table.cspFor(key)
    response.writeHead(200, headers).end(table.assets.get(key))
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}`,
    table,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}

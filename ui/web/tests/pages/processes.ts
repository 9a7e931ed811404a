// The cloud simulator, the daemon and the command relay as processes, for the road
// test in the browser: each writes to a file in one folder, is killed at the end, and
// is waited on by the line it writes when it is ready (never by time).
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, openSync, readFileSync, writeFileSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export interface Binaries { daemon: string; cloudsim: string; relay: string }

function readText(path: string): string {
  return existsSync(path) ? readFileSync(path, 'utf8') : ''
}

async function waitForLine(file: string, pattern: RegExp, child: ChildProcess, limitMs = 30000): Promise<string> {
  const deadline = Date.now() + limitMs
  for (;;) {
    const match = pattern.exec(readText(file))
    if (match) return match[1]
    if (child.exitCode !== null) throw new Error(`${file}: the program ended: ${readText(file)}`)
    if (Date.now() > deadline) throw new Error(`${file}: no ${pattern} in ${readText(file)}`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      const port = typeof address === 'object' && address ? address.port : 0
      server.close(() => resolve(port))
    })
  })
}

export class Programs {
  readonly dir = mkdtempSync(join(tmpdir(), 'ormavel-road-'))
  private children: ChildProcess[] = []
  simApi = ''
  daemonBase = ''
  relay = { url: '', token: '' }

  constructor(private readonly bins: Binaries, private readonly bus: string) {}

  private run(name: string, args: string[], env: Record<string, string>): { child: ChildProcess; out: string } {
    const out = join(this.dir, `${name}.out`)
    const fd = openSync(out, 'w')
    const child = spawn(args[0], args.slice(1), { cwd: this.dir, env, stdio: ['ignore', fd, fd] })
    this.children.push(child)
    return { child, out }
  }

  async start(): Promise<void> {
    const base = { PATH: '/usr/bin:/bin', NO_COLOR: '1' }
    const sim = this.run('cloudsim', [this.bins.cloudsim, '--port', '0'], base)
    this.simApi = await waitForLine(sim.out, /API URL: (\S+)/, sim.child)
    mkdirSync(join(this.dir, 'config'), { recursive: true })
    writeFileSync(join(this.dir, 'daemon.toml'), `[server]\napi_url = "${this.simApi}"\n[daemon]\nport = ${await freePort()}\n`)
    const data = join(this.dir, 'data')
    const daemon = this.run('daemon', [this.bins.daemon], {
      ...base, HOME: this.dir, XDG_CONFIG_HOME: join(this.dir, 'config'), ORMAVEL_DATA_DIR: data,
      ORMAVEL_CONFIG: join(this.dir, 'daemon.toml'), DBUS_SESSION_BUS_ADDRESS: this.bus,
      ORMAVEL_KEYRING_SERVICE: `ormavel.webroad.${process.pid}.${Date.now()}`,
    })
    const port = await waitForLine(join(data, 'ormavel-daemon.log'), /Successfully bound to port (\d+)/, daemon.child)
    this.daemonBase = `http://127.0.0.1:${port}`
    const relay = this.run('relay', [this.bins.relay, '--daemon', this.daemonBase, '--token-file', join(data, 'local-api-token')], base)
    const line = await waitForLine(relay.out, /^(relay \S+ token \S+)$/m, relay.child)
    const [, url, , token] = line.split(' ')
    this.relay = { url, token }
  }

  private controlUrl(path: string): string {
    return `${this.simApi.slice(0, this.simApi.indexOf('/api/v1'))}/_sim/${path}`
  }

  // A POST to the simulator's control API, which stands in for the user's browser.
  async control(path: string, body: unknown): Promise<number> {
    const answer = await fetch(this.controlUrl(path), {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    })
    return answer.status
  }

  // A read of the simulator's control API (its request log, stored chunks).
  async controlGet<T>(path: string): Promise<T> {
    const answer = await fetch(this.controlUrl(path))
    if (answer.status !== 200) throw new Error(`GET /_sim/${path}: ${answer.status} ${await answer.text()}`)
    return (await answer.json()) as T
  }

  logs(): string {
    return ['cloudsim.out', 'daemon.out', 'relay.out', 'data/ormavel-daemon.log']
      .map((name) => `---- ${name}\n${readText(join(this.dir, name))}`).join('\n')
  }

  stop(): void {
    for (const child of this.children.reverse()) child.kill('SIGKILL')
    this.children = []
  }
}

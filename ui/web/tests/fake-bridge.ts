// A scripted daemon and desktop shell behind window.__ORMAVEL__, for page tests in a
// real browser. Its state lives in sessionStorage, so it survives a page reload the way
// the daemon outlives the web view. Tests drive it through window.__fakeDaemon.

type Json = Record<string, unknown>

interface Model {
  status: Json
  profiles: Json[]
  guide: Json
  update: Json
  authFlow: Json | null
  pollAnswer: string
  authInterval: number
  faults: Record<string, string[]>
  calls: Array<{ name: string; args: unknown }>
  loads: number
}

const storageKey = 'ormavel-fake-daemon'
const user = { id: 'u-1', email: 'eva.novakova@example.com', name: 'Eva Nováková' }

function defaults(): Model {
  return {
    status: {
      connected: false, authenticated: false, reauth_required: false, state_error: null, last_backup: null,
      current_operation: null, quota_used: 0, quota_total: 0, user: null, organization: null, subscription: null,
    },
    profiles: [],
    guide: { schema_version: 1, wizard: 'done', tours_seen: [], recovery_phrase_exported: false, restore_tried: false, checklist_dismissed: false },
    update: {
      available: false, current_version: '1.0.2', latest_version: null, first_seen_at: null, auto_install_at: null,
      installing: false, error: null, manual_url: null,
    },
    authFlow: null,
    pollAnswer: 'pending',
    authInterval: 1,
    faults: {},
    calls: [],
    loads: 0,
  }
}

function load(): Model {
  const saved = window.sessionStorage.getItem(storageKey)
  if (saved) return JSON.parse(saved) as Model
  const model = defaults()
  const seed = (window as unknown as { __FAKE_SEED__?: Partial<Model> }).__FAKE_SEED__
  return seed ? { ...model, ...seed, status: { ...model.status, ...(seed.status ?? {}) } } : model
}

const model = load()
model.loads += 1
const save = () => window.sessionStorage.setItem(storageKey, JSON.stringify(model))
save()

const listeners = new Map<string, Array<(payload: unknown) => void>>()

// The texts the desktop program rejects with (daemon refusals as its error object).
const daemonError = (status: number, code: string, message: string) => JSON.stringify({ code, message, status })
const busy = () => model.status.current_operation !== null

function signIn(): void {
  model.status = { ...model.status, connected: true, authenticated: true, reauth_required: false, user }
  if (model.profiles.length === 0) {
    model.profiles = [{ namespace: 'ns-eva', active: true, subscriber_type: 'user', subscriber_name: '', user_email: user.email, quota_bytes: 0 }]
  }
}

const commands: Record<string, (args: Json) => unknown> = {
  get_status: () => model.status,
  sync_status: () => model.status,
  start_auth: (args) => {
    if (busy()) throw daemonError(409, 'request_failed', 'Finish the active operation before signing in')
    if (model.status.authenticated && args.addProfile !== true) {
      throw daemonError(409, 'request_failed', 'Log out before signing in to a different account')
    }
    model.authFlow = {
      device_code: 'dev-7f3a', user_code: 'KQWM-4827',
      verification_uri: 'https://id.ormavel.example/device?user_code=KQWM-4827&callback_uri=http%3A%2F%2F127.0.0.1%3A18765%2Fcb',
      expires_in: 600, interval: model.authInterval,
    }
    return model.authFlow
  },
  poll_auth: (args) => {
    if (!model.authFlow || args.deviceCode !== model.authFlow.device_code) {
      return { status: 'error', access_token: null, user: null, organization: null, error: 'no pending sign-in' }
    }
    const word = model.pollAnswer
    if (word === 'approved') {
      model.authFlow = null
      signIn()
      return { status: 'approved', access_token: null, user, organization: null, error: null }
    }
    if (word !== 'pending') model.authFlow = null
    return { status: word, access_token: null, user: null, organization: null, error: null }
  },
  cancel_auth: () => ((model.authFlow = null), null),
  logout: () => {
    if (busy()) throw daemonError(409, 'request_failed', 'Finish the active operation before signing out')
    model.status = { ...model.status, connected: false, authenticated: false, user: null }
    return null
  },
  get_profiles: () => model.profiles,
  activate_profile: (args) => {
    if (busy()) throw daemonError(409, 'operation_busy', 'Refusing to switch subscriber profiles while an operation is active')
    model.profiles = model.profiles.map((p) => ({ ...p, active: p.namespace === args.namespace }))
    return null
  },
  get_guide: () => model.guide,
  set_guide_wizard: (args) => ((model.guide = { ...model.guide, wizard: args.wizard }), model.guide),
  get_recent_activity: () => [],
  get_backup_sets: () => [],
  get_other_device_sets: () => [],
  set_preferred_language: (args) => {
    if (!['en', 'sk', 'cs'].includes(String(args.preferredLanguage))) throw daemonError(400, 'request_failed', 'Unsupported language')
    return null
  },
  set_shell_locale: (args) => {
    const locale = String(args.locale)
    if (!['sk', 'cs', 'en'].includes(locale)) throw `Unsupported locale '${locale}': expected one of sk, cs, en`
    return null
  },
  get_update_status: () => model.update,
  check_for_update_now: () => model.update,
  install_update: () => {
    if (!model.update.available) throw 'No update available'
    return new Promise(() => {})
  },
  get_app_info: () => ({ app_name: 'Ormavel', version: '1.0.2', build_number: '147', full_version: '1.0.2+147', app_license: 'Proprietary' }),
  'plugin:window|set_theme': () => null,
  'plugin:shell|open': () => null,
  'plugin:app|version': () => '1.0.2',
}

async function invoke(name: string, args: Json): Promise<unknown> {
  model.calls.push({ name, args })
  try {
    const queued = model.faults[name]
    if (queued && queued.length > 0) throw queued.shift()
    const command = commands[name]
    if (!command) throw `Command ${name} not found`
    return await command(args ?? {})
  } finally {
    save()
  }
}

function listen(event: string, callback: (payload: unknown) => void): Promise<() => void> {
  const list = listeners.get(event) ?? []
  list.push(callback)
  listeners.set(event, list)
  return Promise.resolve(() => listeners.set(event, (listeners.get(event) ?? []).filter((c) => c !== callback)))
}

const control = {
  model,
  save,
  signIn: () => (signIn(), save()),
  set(patch: Partial<Model>) {
    Object.assign(model, patch)
    save()
  },
  setStatus(patch: Json) {
    model.status = { ...model.status, ...patch }
    save()
  },
  fail(name: string, ...texts: string[]) {
    model.faults[name] = [...(model.faults[name] ?? []), ...texts]
    save()
  },
  emit(event: string, payload: unknown) {
    for (const callback of listeners.get(event) ?? []) callback(payload)
  },
}

Object.defineProperty(window, '__ORMAVEL__', { value: Object.freeze({ invoke, listen }), configurable: false })
Object.defineProperty(window, '__fakeDaemon', { value: control, configurable: false })

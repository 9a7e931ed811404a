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
  backupSets: Json[]
  otherDeviceSets: Json[]
  activities: Json[]
  drives: string[]
  // Answers of the folder picker, one per opening; null when the queue is empty (cancelled).
  folderPicks: Array<string | null>
  // Standard folders by the shell's kind number.
  directories: Record<string, string>
  nextPlan: number
  settings: Json
  // The words export_recovery_phrase answers (a test key's words).
  phraseWords: string[]
  importedPhrases: string[]
  // Restore points by plan id and folder listings by "restore point id|folder path".
  snapshots: Record<string, Json[]>
  listings: Record<string, Json[]>
  // Paths and destinations of the restores started.
  restores: Json[]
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
    backupSets: [],
    otherDeviceSets: [],
    activities: [],
    drives: ['C:\\', 'D:\\'],
    folderPicks: [],
    directories: {
      '6': 'C:\\Users\\Eva\\Documents', '8': 'C:\\Users\\Eva\\Pictures', '18': 'C:\\Users\\Eva\\Desktop',
    },
    nextPlan: 1,
    settings: {
      bandwidth_limit_mbps: null, schedule_enabled: true, notifications_enabled: true, auto_start: false,
      backup_hour: 2, backup_minute: 30, preferred_language: 'en',
    },
    phraseWords: Array.from({ length: 24 }, (_, i) => `testword${i + 1}`),
    importedPhrases: [],
    snapshots: {},
    listings: {},
    restores: [],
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

function planById(id: unknown): Json {
  const plan = model.backupSets.find((p) => p.id === id)
  if (!plan) throw daemonError(404, 'request_failed', 'Backup set not found')
  return plan
}

function planFields(data: Json): Json & { name: unknown } {
  return {
    name: data.name, paths: data.paths, exclude_patterns: data.exclude_patterns,
    schedule_type: data.schedule_type, schedule_interval_minutes: data.schedule_interval_minutes,
    schedule_time: data.schedule_time, run_missed_schedule: data.run_missed_schedule, retention_days: data.retention_days,
  }
}

function logActivity(type: string, plan: string, params: Json = {}): void {
  model.activities = [
    {
      id: `act-${model.calls.length}-${model.activities.length}`, activity_type: type, message: '', params: { plan, ...params },
      timestamp: new Date().toISOString(), backup_set_name: plan, error_code: null,
    },
    ...model.activities,
  ].slice(0, 10)
}

// Ends the running backup the way the daemon reports it: the plan idle with its totals, one activity.
function finishRun(outcome: 'completed' | 'failed' = 'completed'): void {
  const operation = model.status.current_operation as Json | null
  if (!operation) return
  const plan = model.backupSets.find((p) => p.name === operation.backup_set_name)
  const now = new Date().toISOString()
  model.status = { ...model.status, current_operation: null, last_backup: outcome === 'completed' ? now : model.status.last_backup }
  if (!plan) return
  if (outcome === 'completed') {
    Object.assign(plan, { status: 'idle', last_backup: now, file_count: 42, total_size: 3 * 1048576 })
    logActivity('backup_completed', String(plan.name), { files: 42, bytes: 3 * 1048576, skipped: 0 })
  } else {
    Object.assign(plan, { status: 'error' })
    logActivity('backup_failed', String(plan.name), { error: 'The folder could not be read' })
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
  mark_guide_tour_seen: (args) => {
    const tour = String(args.tour)
    const seen = (model.guide.tours_seen as string[] | undefined) ?? []
    if (!seen.includes(tour)) model.guide = { ...model.guide, tours_seen: [...seen, tour] }
    return model.guide
  },
  set_guide_checklist_dismissed: (args) => ((model.guide = { ...model.guide, checklist_dismissed: args.dismissed }), model.guide),
  get_recent_activity: (args) => model.activities.slice(0, Number(args.limit ?? 10)),
  get_backup_sets: () => model.backupSets,
  get_other_device_sets: () => model.otherDeviceSets,
  create_backup_set: (args) => {
    const data = args.data as Json
    const plan = {
      id: `plan-${model.nextPlan++}`, ...planFields(data), last_backup: null, status: 'idle', paused: false, total_size: 0,
      file_count: 0, is_org_mandated: false, org_policy_id: null, org_policy_version: null,
    }
    model.backupSets = [...model.backupSets, plan]
    logActivity('backup_set_created', String(plan.name))
    return plan
  },
  update_backup_set: (args) => {
    const data = args.data as Json
    const plan = planById(data.id)
    Object.assign(plan, planFields(data))
    logActivity('backup_set_updated', String(plan.name))
    return plan
  },
  delete_backup_set: (args) => {
    const plan = planById(args.id)
    model.backupSets = model.backupSets.filter((p) => p.id !== args.id)
    logActivity(args.remote ? 'backup_set_deleted' : 'backup_set_removed_locally', String(plan.name))
    return null
  },
  pause_backup_set: (args) => ((planById(args.id).paused = true), null),
  resume_backup_set: (args) => ((planById(args.id).paused = false), null),
  run_backup: (args) => {
    const plan = planById(args.backupSetId)
    if (busy()) throw daemonError(409, 'operation_busy', 'Another operation is already running')
    plan.status = 'running'
    model.status = {
      ...model.status,
      current_operation: {
        operation_type: 'backup', backup_set_name: plan.name, progress: 35, current_file: 'C:\\Users\\Eva\\Documents\\report.docx',
        files_processed: 12, files_total: 42, bytes_processed: 1048576, bytes_total: 3 * 1048576, speed_mbps: 4.2,
        eta_seconds: 40,
      },
    }
    return null
  },
  cancel_operation: () => {
    const operation = model.status.current_operation as Json | null
    if (!operation) throw daemonError(409, 'request_failed', 'No operation is running')
    const plan = model.backupSets.find((p) => p.name === operation.backup_set_name)
    if (plan) plan.status = 'idle'
    model.status = { ...model.status, current_operation: null }
    return null
  },
  list_drives: () => model.drives,
  'plugin:dialog|open': () => (model.folderPicks.length > 0 ? model.folderPicks.shift() : null),
  'plugin:path|resolve_directory': (args) => {
    const path = model.directories[String(args.directory)]
    if (!path) throw 'unknown path'
    return path
  },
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
  get_settings: () => model.settings,
  update_settings: (args) => {
    const next = args.settings as Json
    const limit = next.bandwidth_limit_mbps
    if (limit !== null && (typeof limit !== 'number' || limit < 1 || limit > 100)) {
      throw daemonError(400, 'request_failed', 'bandwidth_limit_mbps must be between 1 and 100')
    }
    model.settings = next
    return null
  },
  export_recovery_phrase: () => {
    model.guide = { ...model.guide, recovery_phrase_exported: true }
    return model.phraseWords
  },
  import_recovery_phrase: (args) => {
    model.importedPhrases.push(String(args.phrase))
    return 'key-imported'
  },
  get_snapshots: (args) => model.snapshots[String(args.backupSetId)] ?? [],
  browse_snapshot: (args) => model.listings[`${String(args.snapshotId)}|${String(args.path)}`] ?? [],
  delete_snapshot: (args) => {
    for (const [plan, points] of Object.entries(model.snapshots)) {
      model.snapshots[plan] = points.filter((p) => p.id !== args.snapshotId)
    }
    return null
  },
  start_restore: (args) => {
    const request = args.request as Json
    if (busy()) throw daemonError(409, 'operation_busy', 'Another operation is already running')
    if (String(request.target_path).includes('readonly')) {
      throw daemonError(400, 'invalid_restore_destination', 'The restore destination is not writable')
    }
    model.restores.push(request)
    model.status = {
      ...model.status,
      current_operation: {
        operation_type: 'restore', backup_set_name: null, progress: 10, current_file: null, files_processed: 1,
        files_total: 10, bytes_processed: 1024, bytes_total: 10240, speed_mbps: 1, eta_seconds: 9,
      },
    }
    return null
  },
  'plugin:window|set_theme': () => null,
  'plugin:shell|open': () => null,
  'plugin:app|version': () => '1.0.2',
}

type RelayAnswer = { ok: true; value: unknown } | { ok: false; error: string }
const relay = (window as unknown as { __ormavelRelay?: (name: string, args: unknown) => Promise<RelayAnswer> })
  .__ormavelRelay
// With a relay the shell's own groups stay scripted here; every application command goes to the real library.
const shellGroups = ['plugin:dialog|open', 'plugin:path|resolve_directory', 'plugin:window|set_theme', 'plugin:shell|open', 'plugin:app|version']

async function invoke(name: string, args: Json): Promise<unknown> {
  model.calls.push({ name, args })
  try {
    if (relay && !shellGroups.includes(name)) {
      const answer = await relay(name, args ?? {})
      if (!answer.ok) throw answer.error
      return answer.value
    }
    const queued = model.faults[name]
    if (queued && queued.length > 0) throw queued.shift()
    const command = commands[name]
    if (!command) throw `Command ${name} not found`
    // The shell hands over JSON text, so the page never shares an object with the daemon's model.
    return JSON.parse(JSON.stringify((await command(args ?? {})) ?? null)) as unknown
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
  finishRun(outcome: 'completed' | 'failed' = 'completed') {
    finishRun(outcome)
    save()
  },
  // Ends the running restore with its activity, as the daemon records it.
  finishRestore(outcome: 'restore_completed' | 'restore_failed' = 'restore_completed', error = '') {
    model.status = { ...model.status, current_operation: null }
    logActivity(outcome, '', outcome === 'restore_failed' ? { error } : { files: 10 })
    save()
  },
  emit(event: string, payload: unknown) {
    for (const callback of listeners.get(event) ?? []) callback(payload)
  },
}

Object.defineProperty(window, '__ORMAVEL__', { value: Object.freeze({ invoke, listen }), configurable: false })
Object.defineProperty(window, '__fakeDaemon', { value: control, configurable: false })

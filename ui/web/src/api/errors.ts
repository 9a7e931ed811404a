import { t } from '@/i18n'

export class ApiError extends Error {
  readonly status: number | undefined
  readonly code: string

  constructor(message: string, code: string, status?: number) {
    super(message)
    this.name = 'ApiError'
    this.code = code
    this.status = status
  }
}

export const errorCodeKeys: Readonly<Record<string, string>> = {
  operation_busy: 'errors.operationBusy',
  quota_exceeded: 'errors.quotaExceeded',
  recovery_key_mismatch: 'errors.recoveryKeyMismatch',
  subscription_required: 'errors.subscriptionRequired',
  update_release_changed: 'errors.updateReleaseChanged',
  invalid_restore_destination: 'errors.restoreDestinationInvalid',
  snapshots_protected: 'errors.snapshotsProtected',
  request_uncertain: 'errors.requestUncertain',
  connection_failed: 'errors.connectionFailed',
}

export const verbatimServerTexts: readonly string[] = [
  'Backup set name is required',
  'At least one backup path is required',
  'An exclusion pattern is invalid',
  'Schedule type must',
  'Interval schedule must',
  'Daily schedule requires',
  'Daily schedule time must',
  'Retention days must',
  'Select at least one file or directory to restore',
  'Nothing to restore',
  'A backup plan needs at least one source folder.',
]

// Texts that mark a message as internal even when it starts like a validation message.
const unsafeFragments = [
  '{', '}', '<', '>', 'http://', 'https://', 'server error:', 'protocol error:',
  'server returned', 'os error', 'sqlstate', 'stack trace',
]

type Payload = Record<string, unknown>

function isPlainObject(value: unknown): value is Payload {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !(value instanceof Error)
}

export function parseErrorPayload(value: unknown): { payload: Payload; raw: string } {
  if (isPlainObject(value)) return { payload: value, raw: '' }
  let raw = ''
  if (typeof value === 'string') raw = value
  else if (value instanceof Error) raw = value.message
  let payload: Payload = {}
  if (raw !== '') {
    try {
      const parsed: unknown = JSON.parse(raw)
      if (isPlainObject(parsed)) payload = parsed
    } catch {
      payload = {}
    }
  }
  return { payload, raw }
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined
}

function statusKey(status: number | undefined): string {
  if (status === 401 || status === 403) return 'errors.accessDenied'
  if (status === 404) return 'errors.itemUnavailable'
  if (status === 409) return 'errors.stateConflict'
  if (status === 429) return 'errors.tooManyRequests'
  if (status !== undefined && status >= 500) return 'errors.serviceUnavailable'
  return 'errors.requestFailed'
}

function shownVerbatim(candidate: string, status: number | undefined, code: string): boolean {
  const lower = candidate.toLowerCase()
  return (
    verbatimServerTexts.some((prefix) => lower.startsWith(prefix.toLowerCase())) &&
    (status === 400 || status === 422) &&
    !Object.hasOwn(errorCodeKeys, code) &&
    candidate.length < 500 &&
    !unsafeFragments.some((fragment) => lower.includes(fragment))
  )
}

export function toApiError(value: unknown): ApiError {
  if (value instanceof ApiError) return value
  const { payload, raw } = parseErrorPayload(value)
  const candidate = nonEmptyText(payload.message) ?? nonEmptyText(payload.error) ?? raw
  const status = typeof payload.status === 'number' && Number.isInteger(payload.status) ? payload.status : undefined
  const code = status === 402 ? 'subscription_required' : (nonEmptyText(payload.code) ?? 'request_failed')
  const key = Object.hasOwn(errorCodeKeys, code) ? errorCodeKeys[code] : statusKey(status)
  const message = shownVerbatim(candidate, status, code) ? candidate : t(key)
  return new ApiError(message, code, status)
}

export function errorMessage(value: unknown): string {
  return toApiError(value).message
}

export function formatError(key: string, value: unknown): string {
  console.error(key, value)
  return `${t(key)}: ${errorMessage(value)}`
}

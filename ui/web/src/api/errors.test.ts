import { beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale, t } from '@/i18n'
import { api } from '@/api'
import { installBridge } from '../../tests/unit-bridge'
import { ApiError, errorMessage, formatError, toApiError } from './errors'

beforeEach(() => {
  setLocale('en')
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

describe('toApiError', () => {
  const validation = 'Retention days must be between 1 and 3650'
  const cases: Array<[string, unknown, number | undefined, string, string]> = [
    ['busy with its code', '{"status":409,"code":"operation_busy","message":"x"}', 409, 'operation_busy', t('errors.operationBusy')],
    ['409 without a known code', '{"status":409,"code":"request_failed","message":"x"}', 409, 'request_failed', t('errors.stateConflict')],
    ['402 whatever its code', '{"status":402,"code":"request_failed"}', 402, 'subscription_required', t('errors.subscriptionRequired')],
    ['transport failure', '{"code":"connection_failed"}', undefined, 'connection_failed', t('errors.connectionFailed')],
    ['plain text', 'Failed to parse response: EOF', undefined, 'request_failed', t('errors.requestFailed')],
    ['401', '{"status":401,"code":"request_failed","message":""}', 401, 'request_failed', t('errors.accessDenied')],
    ['403', '{"status":403,"code":"x_y"}', 403, 'x_y', t('errors.accessDenied')],
    ['404', '{"status":404,"code":"request_failed"}', 404, 'request_failed', t('errors.itemUnavailable')],
    ['429', '{"status":429,"code":"request_failed"}', 429, 'request_failed', t('errors.tooManyRequests')],
    ['503', '{"status":503,"code":"request_failed"}', 503, 'request_failed', t('errors.serviceUnavailable')],
    ['418', '{"status":418,"code":"request_failed"}', 418, 'request_failed', t('errors.requestFailed')],
    ['validation text kept', JSON.stringify({ status: 400, code: 'request_failed', message: validation }), 400, 'request_failed', validation],
    ['validation in the error field', JSON.stringify({ status: 422, error: validation }), 422, 'request_failed', validation],
    ['validation text with status 500', JSON.stringify({ status: 500, code: 'request_failed', message: validation }), 500, 'request_failed', t('errors.serviceUnavailable')],
    ['validation text with a known code', JSON.stringify({ status: 400, code: 'quota_exceeded', message: validation }), 400, 'quota_exceeded', t('errors.quotaExceeded')],
    ['validation text with an address', JSON.stringify({ status: 400, code: 'request_failed', message: `${validation} https://x` }), 400, 'request_failed', t('errors.requestFailed')],
    ['validation text with os error', JSON.stringify({ status: 400, message: `${validation} (os error 5)` }), 400, 'request_failed', t('errors.requestFailed')],
    ['validation text of 500 characters', JSON.stringify({ status: 400, message: validation.padEnd(500, '.') }), 400, 'request_failed', t('errors.requestFailed')],
    ['validation prefix in other case', JSON.stringify({ status: 400, message: 'nothing to restore here' }), 400, 'request_failed', 'nothing to restore here'],
    ['an object value', { status: 409, code: 'operation_busy' }, 409, 'operation_busy', t('errors.operationBusy')],
    ['an error object carrying JSON', new Error('{"code":"request_uncertain"}'), undefined, 'request_uncertain', t('errors.requestUncertain')],
    ['a JSON list', '[1,2]', undefined, 'request_failed', t('errors.requestFailed')],
    ['nothing', undefined, undefined, 'request_failed', t('errors.requestFailed')],
    ['a prototype key as code', '{"code":"constructor"}', undefined, 'constructor', t('errors.requestFailed')],
  ]

  it.each(cases)('%s', (_name, value, status, code, message) => {
    const error = toApiError(value)
    expect(error).toBeInstanceOf(ApiError)
    expect(error.name).toBe('ApiError')
    expect(error.status).toBe(status)
    expect(error.code).toBe(code)
    expect(error.message).toBe(message)
  })

  it('passes an ApiError through unchanged', () => {
    const first = toApiError('{"code":"connection_failed"}')
    expect(toApiError(first)).toBe(first)
  })

  it('translates when normalising, so a later language switch keeps the text', () => {
    const english = toApiError('{"code":"connection_failed"}')
    setLocale('sk')
    expect(english.message).toBe('Cannot connect to the backup service. Check your connection and try again.')
    expect(toApiError('{"code":"connection_failed"}').message).not.toBe(english.message)
  })
})

describe('formatError', () => {
  it('joins the translated prefix and the message and logs the raw error', () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    const raw = '{"code":"connection_failed"}'
    expect(formatError('errors.statusFetchFailed', raw)).toBe(
      'Could not load the app status: Cannot connect to the backup service. Check your connection and try again.',
    )
    expect(log).toHaveBeenCalledWith('errors.statusFetchFailed', raw)
    expect(errorMessage(raw)).toBe(t('errors.connectionFailed'))
  })
})

describe('update status replies', () => {
  const base = {
    available: true, current_version: '1.0.2', latest_version: '1.1.0', first_seen_at: null, auto_install_at: null,
    installing: false, manual_url: null,
  }
  it.each([
    ['{"code":"update_release_changed","message":"Release changed"}', t('errors.updateReleaseChanged')],
    ['Signature did not verify', t('errors.requestFailed')],
    ['', null],
    [null, null],
  ])('error %j reads %j', async (error, shown) => {
    installBridge({ get_update_status: () => ({ ...base, error }), check_for_update_now: () => ({ ...base, error }) })
    expect((await api.getUpdateStatus()).error).toBe(shown)
    expect((await api.checkForUpdateNow()).error).toBe(shown)
    expect((await api.getUpdateStatus()).latest_version).toBe('1.1.0')
  })

  it('turns every rejection of a command into an ApiError', async () => {
    installBridge({ get_status: () => Promise.reject('{"status":503,"code":"request_failed","message":""}') })
    await expect(api.getStatus()).rejects.toMatchObject({ name: 'ApiError', status: 503, code: 'request_failed' })
    await expect(api.getSettings()).rejects.toBeInstanceOf(ApiError)
  })
})

export const confirmCodeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789'

// 256 is a multiple of the alphabet's 32 letters, so a byte modulo 32 picks each letter equally often.
export function drawConfirmCode(length = 6): string {
  const bytes = new Uint8Array(length)
  crypto.getRandomValues(bytes)
  return Array.from(bytes, (byte) => confirmCodeAlphabet[byte % confirmCodeAlphabet.length]).join('')
}

export const restorePointCodeAlphabet = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'
const restorePointCodeLength = 6
// 252 = 7 × 36: bytes from 252 up would favour the first four letters, so they are drawn again.
const unbiasedByteLimit = 252

export function drawRestorePointCode(length = restorePointCodeLength): string {
  const wanted = Math.max(restorePointCodeLength, length)
  let code = ''
  const bytes = new Uint8Array(wanted * 2)
  while (code.length < wanted) {
    crypto.getRandomValues(bytes)
    for (const byte of bytes) {
      if (byte >= unbiasedByteLimit) continue
      code += restorePointCodeAlphabet[byte % restorePointCodeAlphabet.length]
      if (code.length === wanted) break
    }
  }
  return code
}

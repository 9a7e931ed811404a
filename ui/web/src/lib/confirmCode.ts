export const confirmCodeAlphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789'

// 256 is a multiple of the alphabet's 32 letters, so a byte modulo 32 picks each letter equally often.
export function drawConfirmCode(length = 6): string {
  const bytes = new Uint8Array(length)
  crypto.getRandomValues(bytes)
  return Array.from(bytes, (byte) => confirmCodeAlphabet[byte % confirmCodeAlphabet.length]).join('')
}

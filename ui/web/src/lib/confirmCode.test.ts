import { describe, expect, it, vi } from 'vitest'
import { confirmCodeAlphabet, drawConfirmCode } from './confirmCode'

function withBytes(bytes: number[]): void {
  vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView | null>(array: T): T => {
    ;(array as unknown as Uint8Array).set(bytes.slice(0, (array as unknown as Uint8Array).length))
    return array
  })
}

describe('drawConfirmCode', () => {
  it('takes each letter from one byte modulo 32', () => {
    withBytes([0, 31, 32, 255, 8, 14])
    expect(drawConfirmCode()).toBe('A9A9JQ')
  })

  it('reaches every letter equally often over all byte values, and never I, O, 0 or 1', () => {
    const counts = new Map<string, number>()
    for (let byte = 0; byte < 256; byte += 1) {
      withBytes([byte])
      const letter = drawConfirmCode(1)
      counts.set(letter, (counts.get(letter) ?? 0) + 1)
    }
    expect([...counts.keys()].sort().join('')).toBe([...confirmCodeAlphabet].sort().join(''))
    expect(new Set(counts.values())).toEqual(new Set([8]))
    expect(confirmCodeAlphabet).not.toMatch(/[IO01]/)
  })
})

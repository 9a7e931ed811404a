import { describe, expect, it, vi } from 'vitest'
import { confirmCodeAlphabet, drawConfirmCode, drawRestorePointCode, restorePointCodeAlphabet } from './confirmCode'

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

describe('drawRestorePointCode', () => {
  it('draws six characters of 0-9 and A-Z, reaching all 36 over 10,000 draws', () => {
    const seen = new Set<string>()
    const malformed: string[] = []
    for (let i = 0; i < 10000; i += 1) {
      const code = drawRestorePointCode()
      // One expect per draw costs seconds on a loaded machine; the failures are gathered instead.
      if (!/^[0-9A-Z]{6}$/.test(code)) malformed.push(code)
      for (const letter of code) seen.add(letter)
    }
    expect(malformed).toEqual([])
    expect([...seen].sort().join('')).toBe(restorePointCodeAlphabet)
  })

  it('draws bytes 252 to 255 again instead of mapping them, and is never shorter than six', () => {
    withBytes([252, 253, 254, 255, 0, 35, 36, 251, 10, 71, 72, 73])
    expect(drawRestorePointCode()).toBe('0Z0ZAZ')
    withBytes([1, 2, 3, 4, 5, 6, 7, 8])
    expect(drawRestorePointCode(2)).toBe('123456')
  })
})

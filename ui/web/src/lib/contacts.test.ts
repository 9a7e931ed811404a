import { describe, expect, it } from 'vitest'
import { developer, emailLink, phoneLink, serviceOperator, siteByHost, siteInFull } from './contacts'

describe('contact links', () => {
  it.each([
    { make: siteByHost, url: 'https://ormavel.example', text: 'ormavel.example', address: 'https://ormavel.example/' },
    { make: siteByHost, url: 'http://www.ormavel.example/cs/', text: 'www.ormavel.example', address: 'https://www.ormavel.example/' },
    { make: siteInFull, url: 'https://labs.example/about', text: 'https://labs.example/about', address: 'https://labs.example/about' },
    { make: siteInFull, url: 'https://labs.example', text: 'https://labs.example/', address: 'https://labs.example/' },
    { make: emailLink, url: 'support@ormavel.example', text: 'support@ormavel.example', address: 'mailto:support@ormavel.example' },
    { make: phoneLink, url: ' +421  2 1234 5678 ', text: '+421 2 1234 5678', address: 'tel:+421212345678' },
    { make: phoneLink, url: '+420 123-456-789', text: '+420 123-456-789', address: 'tel:+420123456789' },
  ])('$url → $address', ({ make, url, text, address }) => {
    expect(make(url)).toEqual({ text, address })
  })

  it('fill both blocks from the build settings', () => {
    expect(serviceOperator.website.address).toBe(`${new URL(import.meta.env.ORMAVEL_SITE_URL).origin}/`)
    for (const value of [...Object.values(serviceOperator), ...Object.values(developer)]) {
      expect(typeof value === 'string' ? value : value.text).not.toBe('')
    }
  })
})

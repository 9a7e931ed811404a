export type Platform = 'windows' | 'macos' | 'linux'

export function detectPlatform(userAgent: string): Platform {
  if (userAgent.includes('Windows')) return 'windows'
  if (userAgent.includes('Macintosh') || userAgent.includes('Mac OS X')) return 'macos'
  if (userAgent.includes('Linux') || userAgent.includes('X11')) return 'linux'
  throw new Error(`Unsupported platform, user agent: ${userAgent}`)
}

export function initPlatform(): Platform {
  const platform = detectPlatform(window.navigator.userAgent)
  document.documentElement.setAttribute('data-platform', platform)
  return platform
}

export function getPlatform(): Platform {
  const value = document.documentElement.getAttribute('data-platform')
  if (value === null) throw new Error('data-platform is not set on <html>; initPlatform() has not run')
  if (value !== 'windows' && value !== 'macos' && value !== 'linux') throw new Error(`Unknown platform: ${value}`)
  return value
}

// The service operator's and the maker's contact blocks of the settings page, from the build settings.
export interface ContactLink { text: string; address: string }

// A web site shown by its host name, opened at its https root with the trailing "/".
export function siteByHost(url: string): ContactLink {
  const parsed = new URL(url)
  return { text: parsed.hostname, address: `https://${parsed.host}/` }
}

// A web site shown and opened as its full https address.
export function siteInFull(url: string): ContactLink {
  const parsed = new URL(url)
  const address = `https://${parsed.host}${parsed.pathname}${parsed.search}`
  return { text: address, address }
}

export function emailLink(address: string): ContactLink {
  return { text: address, address: `mailto:${address}` }
}

// The number is kept in its groups of digits for reading and dialled without any blank.
export function phoneLink(number: string): ContactLink {
  const text = number.trim().replace(/\s+/g, ' ')
  return { text, address: `tel:${text.replace(/[\s-]/g, '')}` }
}

const env = import.meta.env

export const serviceOperator = {
  operator: env.ORMAVEL_SERVICE_OPERATOR,
  companyId: env.ORMAVEL_SERVICE_COMPANY_ID,
  taxId: env.ORMAVEL_SERVICE_TAX_ID,
  vatId: env.ORMAVEL_SERVICE_VAT_ID,
  address: env.ORMAVEL_SERVICE_ADDRESS,
  website: siteByHost(env.ORMAVEL_SITE_URL),
  email: emailLink(env.ORMAVEL_SERVICE_EMAIL),
  phone: phoneLink(env.ORMAVEL_SERVICE_PHONE),
}

export const developer = {
  company: env.ORMAVEL_DEVELOPER_COMPANY,
  website: siteInFull(env.ORMAVEL_DEVELOPER_WEBSITE),
  email: emailLink(env.ORMAVEL_DEVELOPER_EMAIL),
}

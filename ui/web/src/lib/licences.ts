// Each row's components with where they come from: an npm package of the web app or a
// Debian package that the setup script installs, so that a row cannot name what the build lacks.
export interface LicenceComponent { name: string; npm?: string; debian?: string }
export interface LicenceRow { components: LicenceComponent[]; licence: string }

export const componentLicences: LicenceRow[] = [
  {
    components: [
      { name: 'Vue', npm: 'vue' }, { name: 'Pinia', npm: 'pinia' }, { name: 'vue-router', npm: 'vue-router' },
      { name: 'vue-i18n', npm: 'vue-i18n' },
    ],
    licence: 'MIT',
  },
  {
    components: [
      { name: 'Vite', npm: 'vite' }, { name: 'TypeScript', npm: 'typescript' }, { name: 'Tailwind CSS', npm: 'tailwindcss' },
    ],
    licence: 'MIT',
  },
  {
    components: [
      { name: 'GTK 3', debian: 'libgtk-3-dev' }, { name: 'WebKitGTK', debian: 'libwebkit2gtk-4.1-dev' },
      { name: 'libnotify', debian: 'libnotify-dev' }, { name: 'Ayatana AppIndicator', debian: 'libayatana-appindicator3-dev' },
    ],
    licence: 'LGPL',
  },
  { components: [{ name: 'libcurl', debian: 'libcurl4-openssl-dev' }], licence: 'curl' },
  { components: [{ name: 'OpenSSL', debian: 'libssl-dev' }], licence: 'Apache-2.0' },
  { components: [{ name: 'Boost', debian: 'libboost-dev' }], licence: 'BSL-1.0' },
  { components: [{ name: 'zstd', debian: 'libzstd-dev' }], licence: 'BSD-3-Clause' },
  {
    components: [
      { name: 'Brotli', debian: 'libbrotli-dev' }, { name: 'fmt', debian: 'libfmt-dev' },
      { name: 'toml++', debian: 'libtomlplusplus-dev' }, { name: 'date', debian: 'libhowardhinnant-date-dev' },
    ],
    licence: 'MIT',
  },
  { components: [{ name: 'ICU', debian: 'libicu-dev' }], licence: 'Unicode' },
]

export function licenceRowNames(row: LicenceRow): string {
  return row.components.map((c) => c.name).join(', ')
}

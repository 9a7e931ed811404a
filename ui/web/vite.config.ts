import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'

const translations = fileURLToPath(new URL('./src/translations', import.meta.url))

// Who runs the service and who made the app are build settings (the CMake cache passes
// them in the environment); empty or missing ones keep these defaults.
const buildDefaults = {
  ORMAVEL_SITE_URL: 'https://ormavel.example',
  ORMAVEL_SERVICE_OPERATOR: 'Ormavel Cloud s.r.o.',
  ORMAVEL_SERVICE_COMPANY_ID: '12 345 678',
  ORMAVEL_SERVICE_TAX_ID: '2020123456',
  ORMAVEL_SERVICE_VAT_ID: 'SK2020123456',
  ORMAVEL_SERVICE_ADDRESS: 'Hlavná 1, 811 01 Bratislava, Slovakia',
  ORMAVEL_SERVICE_EMAIL: 'support@ormavel.example',
  ORMAVEL_SERVICE_PHONE: '+421 2 1234 5678',
  ORMAVEL_DEVELOPER_COMPANY: 'Ormavel Software s.r.o.',
  ORMAVEL_DEVELOPER_WEBSITE: 'https://software.ormavel.example',
  ORMAVEL_DEVELOPER_EMAIL: 'hello@software.ormavel.example',
}
type BuildSetting = keyof typeof buildDefaults
const buildSettings = Object.fromEntries(
  Object.entries(buildDefaults).map(([name, fallback]) => [name, process.env[name] || fallback]),
) as Record<BuildSetting, string>

// Catalogue texts that name the service's web site or the two companies carry the setting's
// name in their place, filled in before the catalogues are compiled. The value is escaped
// for the JSON text it lands in.
const catalogueTokens = [
  ['ORMAVEL_SERVICE_OPERATOR', buildSettings.ORMAVEL_SERVICE_OPERATOR],
  ['ORMAVEL_DEVELOPER_COMPANY', buildSettings.ORMAVEL_DEVELOPER_COMPANY],
  ['ORMAVEL_SITE', buildSettings.ORMAVEL_SITE_URL],
].map(([token, value]) => [token, JSON.stringify(value).slice(1, -1)] as const)

function catalogueSettings(): Plugin {
  return {
    name: 'ormavel-catalogue-settings',
    enforce: 'pre',
    transform(code, id) {
      if (id.startsWith(translations) && id.endsWith('.json')) {
        let filled = code
        for (const [token, value] of catalogueTokens) filled = filled.replaceAll(token, () => value)
        return { code: filled, map: null }
      }
      return null
    },
  }
}

export default defineConfig({
  base: '/',
  define: Object.fromEntries(
    Object.entries(buildSettings).map(([name, value]) => [`import.meta.env.${name}`, JSON.stringify(value)]),
  ),
  plugins: [
    catalogueSettings(),
    vue(),
    tailwindcss(),
    VueI18nPlugin({
      include: [`${translations}/**`],
      runtimeOnly: true,
      compositionOnly: true,
      fullInstall: false,
      strictMessage: true,
      escapeHtml: false,
    }),
  ],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    target: 'es2022',
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // A small machine busy with the rest of the suite runs components several times slower.
    testTimeout: 30000,
  },
})

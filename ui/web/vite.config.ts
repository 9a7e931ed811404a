import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import VueI18nPlugin from '@intlify/unplugin-vue-i18n/vite'

const translations = fileURLToPath(new URL('./src/translations', import.meta.url))

// The service's web site named in two texts is a build setting, filled in before the
// catalogues are compiled.
const siteUrl = process.env.ORMAVEL_SITE_URL || 'https://ormavel.example'

function siteAddress(): Plugin {
  return {
    name: 'ormavel-site-address',
    enforce: 'pre',
    transform(code, id) {
      if (id.startsWith(translations) && id.endsWith('.json')) {
        return { code: code.replaceAll('ORMAVEL_SITE', siteUrl), map: null }
      }
      return null
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [
    siteAddress(),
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

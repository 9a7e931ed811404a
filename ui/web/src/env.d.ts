/// <reference types="vite/client" />
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

// Build settings that the build fills in (see vite.config.ts).
interface ImportMetaEnv {
  readonly ORMAVEL_SITE_URL: string
  readonly ORMAVEL_SERVICE_OPERATOR: string
  readonly ORMAVEL_SERVICE_COMPANY_ID: string
  readonly ORMAVEL_SERVICE_TAX_ID: string
  readonly ORMAVEL_SERVICE_VAT_ID: string
  readonly ORMAVEL_SERVICE_ADDRESS: string
  readonly ORMAVEL_SERVICE_EMAIL: string
  readonly ORMAVEL_SERVICE_PHONE: string
  readonly ORMAVEL_DEVELOPER_COMPANY: string
  readonly ORMAVEL_DEVELOPER_WEBSITE: string
  readonly ORMAVEL_DEVELOPER_EMAIL: string
}

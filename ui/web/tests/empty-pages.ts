import type { RouteRecordRaw } from 'vue-router'
import { routes } from '@/router'
import PendingPage from '@/views/PendingPage.vue'

// The app's routes with every page but sign-in empty, for tests of what sits around the pages.
export function emptyPageRoutes(): RouteRecordRaw[] {
  return routes.map((route): RouteRecordRaw =>
    route.path === '/login' ? route : { path: route.path, name: route.name, meta: route.meta, component: PendingPage },
  )
}

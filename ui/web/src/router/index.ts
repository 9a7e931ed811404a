import { createRouter, createWebHistory, type RouteLocationNormalized, type RouteRecordRaw } from 'vue-router'
import { useAuthStore } from '@/stores/auth'
import { useGuideStore } from '@/stores/guide'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    hideShell?: boolean
  }
}

export const routes: RouteRecordRaw[] = [
  { path: '/login', name: 'Login', component: () => import('@/views/Login.vue'), meta: { requiresAuth: false } },
  { path: '/onboarding', name: 'Onboarding', component: () => import('@/views/Onboarding.vue'), meta: { requiresAuth: true, hideShell: true } },
  { path: '/', name: 'Dashboard', component: () => import('@/views/Dashboard.vue'), meta: { requiresAuth: true } },
  { path: '/backup-sets', name: 'BackupSets', component: () => import('@/views/BackupSets.vue'), meta: { requiresAuth: true } },
  { path: '/restore', name: 'Restore', component: () => import('@/views/Restore.vue'), meta: { requiresAuth: true } },
  { path: '/settings', name: 'Settings', component: () => import('@/views/Settings.vue'), meta: { requiresAuth: true } },
]

export async function authGuard(to: RouteLocationNormalized): Promise<true | string> {
  const auth = useAuthStore()
  const guide = useGuideStore()
  // A redirect this guard just made has the state it was decided on; reading it for
  // another 10 s would only delay the sign-in page.
  if (!auth.isAuthenticated && to.redirectedFrom === undefined) await auth.resolveAuthStatus()
  if (auth.stateError !== null) return true
  if (!auth.isAuthenticated) guide.reset()
  if (to.meta.requiresAuth && !auth.isAuthenticated) return '/login'
  if (to.path === '/login' && auth.isAuthenticated && !('add' in to.query)) return '/'
  if (auth.isAuthenticated && to.meta.requiresAuth) {
    await guide.load()
    const pending = guide.wizard === 'pending'
    if (pending && to.path !== '/onboarding') return '/onboarding'
    if (!pending && to.path === '/onboarding') return '/'
  }
  return true
}

export function createAppRouter() {
  const router = createRouter({ history: createWebHistory('/'), routes })
  router.beforeEach(authGuard)
  return router
}

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import './styles/main.css'
import App from './App.vue'
import { translator } from '@/i18n'
import { initPlatform } from '@/lib/platform'
import { initTheme } from '@/lib/theme'
import { createAppRouter } from '@/router'

function start(): void {
  try {
    initPlatform()
  } catch (failure) {
    document.body.replaceChildren(document.createTextNode(failure instanceof Error ? failure.message : String(failure)))
    return
  }
  initTheme()
  const app = createApp(App)
  app.use(createPinia())
  app.use(createAppRouter())
  app.use(translator)
  document.addEventListener('contextmenu', (event) => event.preventDefault())
  app.mount('#app')
}

start()

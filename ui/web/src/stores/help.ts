import { defineStore } from 'pinia'
import { ref } from 'vue'

// The help drawer's store as the "?" hints see it; the drawer arrives with its own work.
export const useHelpStore = defineStore('help', () => {
  const term = ref<string | null>(null)

  function show(glossaryTerm: string): void {
    term.value = glossaryTerm
  }

  return { term, show }
})

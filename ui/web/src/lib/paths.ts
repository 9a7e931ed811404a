import { shellInvoke } from './bridge'

// The shell's standard-folder kinds.
export const standardFolders = { documents: 6, pictures: 8, desktop: 18 } as const

export type StandardFolder = keyof typeof standardFolders

export function resolveDirectory(folder: StandardFolder): Promise<string> {
  return shellInvoke<string>('plugin:path|resolve_directory', { directory: standardFolders[folder] })
}

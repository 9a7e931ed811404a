import type { FileEntry } from '@/api/types'

const iconClassByExtension: Record<string, string> = {
  pdf: 'f-doc', doc: 'f-doc', docx: 'f-doc', txt: 'f-doc',
  xls: 'f-sheet', xlsx: 'f-sheet', ppt: 'f-sheet', pptx: 'f-sheet',
  jpg: 'f-img', jpeg: 'f-img', png: 'f-img', gif: 'f-img', mp4: 'f-img', avi: 'f-img', mp3: 'f-img', wav: 'f-img',
  zip: 'f-arc', rar: 'f-arc', '7z': 'f-arc',
}

export function fileIconClass(entry: Pick<FileEntry, 'name' | 'is_dir'>): string {
  if (entry.is_dir) return 'f-dir'
  const extension = entry.name.slice(entry.name.lastIndexOf('.') + 1).toLowerCase()
  return iconClassByExtension[extension] ?? 'f-doc'
}

export function sortedEntries<T extends Pick<FileEntry, 'name' | 'is_dir'>>(entries: T[]): T[] {
  return [...entries].sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1
    return a.name.localeCompare(b.name)
  })
}

export function toggledSelection(selection: string[], path: string): string[] {
  return selection.includes(path) ? selection.filter((p) => p !== path) : [...selection, path]
}

// Everything in listing order after what was already chosen, or nothing when all was chosen.
export function allSelection(selection: string[], paths: string[]): string[] {
  if (paths.length > 0 && selection.length === paths.length) return []
  return [...selection, ...paths.filter((p) => !selection.includes(p))]
}

export function folderNames(path: string): string[] {
  return path.split('/').filter((name) => name !== '')
}

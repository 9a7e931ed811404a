import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { translator } from '@/i18n'
import type { FileEntry } from '@/api/types'
import { fileIconClass, folderNames } from '@/lib/fileTree'
import FileTree from './FileTree.vue'

const entry = (path: string, isDir: boolean, modified: string | null = '2026-03-01T10:15:00Z'): FileEntry => ({
  path, name: path.split('/').pop()!, is_dir: isDir, size: 10, modified,
})

function mountTree(entries: FileEntry[]) {
  return mount(FileTree, { props: { entries, selectable: true }, global: { plugins: [translator] } })
}

describe('FileTree', () => {
  it('reports the whole selection after each change, and select-all adds in listing order', async () => {
    const entries = [entry('b.txt', false), entry('a.txt', false), entry('c.txt', false)]
    const tree = mountTree(entries)
    const boxes = tree.findAll('tbody input[type="checkbox"]')
    await boxes[2].setValue(true) // rows are sorted: a, b, c; this is c.txt
    const all = tree.find('thead input[type="checkbox"]')
    expect((all.element as HTMLInputElement).indeterminate).toBe(true)
    await all.setValue(true)
    await all.setValue(false)
    expect(tree.emitted('select')).toEqual([[['c.txt']], [['c.txt', 'b.txt', 'a.txt']], [[]]])
  })

  it('opens a folder from its row but not from its checkbox, and clears the selection for a new listing', async () => {
    const tree = mountTree([entry('Reports', true, null), entry('notes.txt', false, null)])
    await tree.find('tbody input[type="checkbox"]').trigger('click')
    expect(tree.emitted('navigate')).toBeUndefined()
    await tree.find('button').trigger('click')
    expect(tree.emitted('navigate')).toEqual([['Reports']])
    expect(tree.findAll('tbody td').map((td) => td.text()).filter((text) => text === '–')).toHaveLength(3)
    await tree.setProps({ entries: [entry('Reports/x.txt', false)] })
    expect(tree.emitted('select')!.at(-1)).toEqual([[]])
  })

  it('sorts folders first by name and shows an empty folder as a line without a table', () => {
    const tree = mountTree([entry('a.txt', false), entry('b', true), entry('A', true)])
    expect(tree.findAll('tbody tr').map((tr) => tr.text().split('–')[0].trim().slice(0, 5))).toEqual(['A', 'b', 'a.txt'])
    const empty = mountTree([])
    expect(empty.find('table').exists()).toBe(false)
    expect(empty.find('[role="status"]').text()).toBe('This folder is empty.')
  })

  it.each([
    ['Report.PDF', 'f-doc'], ['backup.tar.gz', 'f-doc'], ['IMG.JPG', 'f-img'], ['Makefile', 'f-doc'], ['a.7z', 'f-arc'],
    ['b.pptx', 'f-sheet'],
  ])('gives %s the icon %s', (name, icon) => {
    expect(fileIconClass({ name, is_dir: false })).toBe(icon)
  })

  it.each([['/', []], ['Reports/', ['Reports']], ['/Reports/Archive', ['Reports', 'Archive']]])(
    'reads %s as folder names %j', (path, names) => {
      expect(folderNames(path)).toEqual(names)
    })
})

import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'
import { collectShots, writeSheet } from './sheet.mjs'

function tree(files) {
  const root = mkdtempSync(join(tmpdir(), 'review-'))
  for (const file of files) {
    mkdirSync(join(root, file, '..'), { recursive: true })
    writeFileSync(join(root, file), '')
  }
  return root
}

test('groups by area, language, theme and look, and links each shot relative to the sheet', () => {
  const root = tree([
    'web/help/drawer-sk-dark-windows.png', 'web/help/drawer-en-dark-linux.png', 'web/help/drawer-en-light-linux.png',
    'web/help/notes.txt', 'web/tours/main/step-1-cs-light-linux.png', 'tray/attention.png', 'web/review/old.png',
    'ui-shell/window & menu.png',
  ])
  try {
    const shots = collectShots(root)
    assert.deepEqual(
      shots.map((s) => [s.area, s.name, s.language, s.theme, s.look]),
      [
        ['tray', 'attention', null, null, null],
        ['ui-shell', 'window & menu', null, null, null],
        ['web/help', 'drawer', 'en', 'light', 'linux'],
        ['web/help', 'drawer', 'en', 'dark', 'linux'],
        ['web/help', 'drawer', 'sk', 'dark', 'windows'],
        ['web/tours', 'main/step-1', 'cs', 'light', 'linux'],
      ],
    )
    const { file, count } = writeSheet(root)
    assert.equal(count, 6)
    const html = readFileSync(file, 'utf8')
    assert.match(html, /src="\.\.\/\.\.\/web\/tours\/main\/step-1-cs-light-linux\.png"/)
    assert.match(html, /src="\.\.\/\.\.\/ui-shell\/window%20%26%20menu\.png"/)
    assert.match(html, /<strong>window &amp; menu<\/strong>/)
    assert.match(html, /<h3>en · dark · linux<\/h3>/)
    assert.doesNotMatch(html, /old\.png/)
  } finally {
    rmSync(root, { recursive: true, force: true })
  }
})

test('writes an empty sheet when no screenshot folder exists', () => {
  const root = tree([])
  try {
    const { file, count } = writeSheet(root)
    assert.equal(count, 0)
    assert.match(readFileSync(file, 'utf8'), /No screenshots were found\./)
  } finally {
    rmSync(root, { recursive: true, force: true })
  }
})

// Gathers the screenshots that the interface tests save under build/test-output into one
// page, web/review/index.html, grouped by area, language, theme and look, for a person to
// page through. Folders that a run did not produce are simply left out.
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const shotName = /^(.*)-(en|sk|cs)-(light|dark)-(linux|windows)\.png$/
const orders = {
  language: ['en', 'sk', 'cs'],
  theme: ['light', 'dark'],
  look: ['linux', 'windows'],
}
// The folders outside web/ whose screenshots belong on the sheet too.
const desktopAreas = ['ui-shell', 'tray', 'ui-real']
// Deep enough for any test's own subfolders, and a stop for a folder loop.
const maxDepth = 8

function pngFiles(folder, prefix = '', depth = 0) {
  if (depth > maxDepth) return []
  let entries
  try {
    entries = readdirSync(folder, { withFileTypes: true })
  } catch {
    return []
  }
  return entries.flatMap((entry) => {
    const name = prefix ? `${prefix}/${entry.name}` : entry.name
    if (entry.isDirectory()) return pngFiles(join(folder, entry.name), name, depth + 1)
    return entry.isFile() && entry.name.endsWith('.png') ? [name] : []
  })
}

function rank(list, value) {
  const index = list.indexOf(value)
  return index === -1 ? list.length : index
}

// Every screenshot under the output root, with the area, language, theme and look read from
// its folder and name (null where the name does not say), in the order the sheet shows them.
export function collectShots(outputRoot) {
  const areas = []
  const web = join(outputRoot, 'web')
  if (existsSync(web)) {
    for (const entry of readdirSync(web, { withFileTypes: true })) {
      if (entry.isDirectory() && entry.name !== 'review') areas.push(`web/${entry.name}`)
    }
  }
  for (const area of desktopAreas) if (existsSync(join(outputRoot, area))) areas.push(area)
  const shots = areas.flatMap((area) =>
    pngFiles(join(outputRoot, area)).map((file) => {
      const base = file.split('/').pop()
      const match = shotName.exec(base)
      const folder = file.includes('/') ? `${file.slice(0, file.lastIndexOf('/'))}/` : ''
      return {
        area,
        path: `${area}/${file}`,
        name: match ? `${folder}${match[1]}` : file.replace(/\.png$/, ''),
        language: match?.[2] ?? null,
        theme: match?.[3] ?? null,
        look: match?.[4] ?? null,
      }
    }),
  )
  return shots.sort(
    (a, b) =>
      a.area.localeCompare(b.area) ||
      rank(orders.language, a.language) - rank(orders.language, b.language) ||
      rank(orders.theme, a.theme) - rank(orders.theme, b.theme) ||
      rank(orders.look, a.look) - rank(orders.look, b.look) ||
      a.name.localeCompare(b.name),
  )
}

function escape(text) {
  return text.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c])
}

const linkTo = (path) => `../../${path.split('/').map(encodeURIComponent).join('/')}`
const anchor = (text) => text.replace(/[^A-Za-z0-9-]/g, '-')
const groupLabel = (shot) =>
  [shot.language ?? 'any language', shot.theme ?? 'any theme', shot.look ?? 'any look'].join(' · ')

// The sheet's HTML: a contents list, then per area and group the screenshots in a row of
// figures, each with links to the previous and next one.
export function renderSheet(shots) {
  const body = []
  const areas = [...new Set(shots.map((shot) => shot.area))]
  body.push('<nav><h2>Areas</h2><ul>')
  for (const area of areas) {
    const count = shots.filter((shot) => shot.area === area).length
    body.push(`<li><a href="#${anchor(area)}">${escape(area)}</a> (${count})</li>`)
  }
  body.push('</ul></nav>')
  if (shots.length === 0) body.push('<p>No screenshots were found.</p>')
  let area = null
  let group = null
  shots.forEach((shot, index) => {
    if (shot.area !== area) {
      if (group !== null) body.push('</div></section>')
      if (area !== null) body.push('</section>')
      area = shot.area
      group = null
      body.push(`<section id="${anchor(area)}"><h2>${escape(area)}</h2>`)
    }
    const label = groupLabel(shot)
    if (label !== group) {
      if (group !== null) body.push('</div></section>')
      group = label
      body.push(`<section><h3>${escape(label)}</h3><div class="shots">`)
    }
    const links = [
      index > 0 ? `<a href="#shot-${index - 1}">previous</a>` : '',
      index < shots.length - 1 ? `<a href="#shot-${index + 1}">next</a>` : '',
    ].filter(Boolean).join(' · ')
    body.push(
      `<figure id="shot-${index}"><a href="${linkTo(shot.path)}"><img src="${linkTo(shot.path)}" alt="${escape(shot.name)}" loading="lazy"></a>` +
        `<figcaption><strong>${escape(shot.name)}</strong> <span>${links}</span></figcaption></figure>`,
    )
  })
  if (group !== null) body.push('</div></section>')
  if (area !== null) body.push('</section>')
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Screenshots for review</title>
<style>
body { font: 14px/1.4 sans-serif; margin: 24px; color: #0f172a; background: #f8fafc; }
h2 { margin-top: 32px; border-bottom: 1px solid #cbd5e1; }
.shots { display: flex; flex-wrap: wrap; gap: 16px; }
figure { margin: 0; width: 420px; scroll-margin-top: 16px; }
figure img { width: 100%; border: 1px solid #cbd5e1; background: #fff; }
figcaption { display: flex; justify-content: space-between; gap: 8px; }
</style>
</head>
<body>
<h1>Screenshots for review (${shots.length})</h1>
${body.join('\n')}
</body>
</html>
`
}

export function writeSheet(outputRoot) {
  const shots = collectShots(outputRoot)
  const file = join(outputRoot, 'web', 'review', 'index.html')
  mkdirSync(dirname(file), { recursive: true })
  writeFileSync(file, renderSheet(shots))
  return { file, count: shots.length }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '../../../../build/test-output'))
  const { file, count } = writeSheet(root)
  console.log(`${count} screenshots in ${file}`)
}

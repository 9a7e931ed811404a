import { describe, expect, it } from 'vitest'
import { cardWidths, clipFor, computePlacement, fitCard, overlaps, visibleSpot, type PlacementInput, type Rect } from './tourPlacement'

const rect = (left: number, top: number, width: number, height: number): Rect => ({ left, top, width, height })
const plain = (spot: Rect | null, W = 1280, H = 800): PlacementInput =>
  ({ spot, dialog: null, footer: [], windowWidth: W, windowHeight: H })

describe('tour card placement', () => {
  it('puts the card beside, below or above the target in the order its width calls for', () => {
    const cases: Array<[string, Rect | null, string, number, number]> = [
      ['no target: centred', null, 'centre', 492, 300],
      ['narrow target: right', rect(100, 100, 200, 40), 'right', 312, 100],
      ['narrow target at the right edge: left', rect(1000, 100, 200, 40), 'left', 692, 100],
      ['wide target: left', rect(400, 100, 800, 100), 'left', 92, 100],
      ['wide target without room on the left: below', rect(40, 100, 1000, 200), 'bottom', 392, 312],
      ['wide target reaching the bottom: above', rect(40, 400, 1000, 380), 'top', 392, 188],
      ['target held inside the window', rect(100, 700, 200, 90), 'right', 312, 588],
    ]
    for (const [name, spot, side, left, top] of cases) {
      const placed = computePlacement(plain(spot), 296, 200)
      expect([placed.side, placed.left, placed.top], name).toEqual([side, left, top])
    }
  })

  it('docks a card that fits nowhere at the bottom centre and cuts the highlight above it, never below 64 px', () => {
    const whole = rect(0, 0, 1280, 800)
    const docked = computePlacement(plain(whole), 296, 200)
    expect(docked).toEqual({ left: 492, top: 588, side: 'docked', docked: true })
    expect(clipFor(docked, whole)).toBe(576)
    expect(visibleSpot(whole, 576).height).toBe(576)
    const low = rect(0, 370, 1280, 430)
    const under = computePlacement(plain(low), 1256, 360)
    expect([under.docked, clipFor(under, low)]).toEqual([true, 416])
    expect(visibleSpot(low, clipFor(under, low)).height).toBe(64)
    expect(clipFor(computePlacement(plain(rect(100, 100, 200, 40)), 296, 200), rect(100, 100, 200, 40))).toBeNull()
  })

  it('tries wider cards up to the window less 24 px and keeps the widest when all dock', async () => {
    expect(cardWidths(1280)).toEqual([296, 480, 640, 800, 960])
    expect(cardWidths(900)).toEqual([296, 480, 640, 800, 876])
    const tried: number[] = []
    const all = await fitCard(plain(rect(0, 0, 900, 700), 900, 700), (width) => {
      tried.push(width)
      return 260
    })
    expect(tried).toEqual([296, 480, 640, 800, 876])
    expect([all.width, all.placement.docked]).toEqual([876, true])
    // A shorter card at a wider width fits below the target.
    const widened = await fitCard(plain(rect(40, 20, 860, 400), 900, 700), (width) => (width < 640 ? 400 : 200))
    expect([widened.width, widened.placement.side]).toEqual([640, 'bottom'])
    expect((await fitCard(plain(rect(0, 0, 900, 700), 900, 700), () => 0)).placement.top).toBe(388)
  })

  it('keeps clear of a dialog and its footer buttons', () => {
    const dialog = rect(180, 40, 640, 720)
    const footer = [rect(560, 720, 120, 36), rect(690, 720, 110, 36)]
    const inDialog = (spot: Rect, W = 1000): PlacementInput => ({ spot, dialog, footer, windowWidth: W, windowHeight: 800 })
    const card = (p: { left: number; top: number }) => rect(p.left, p.top, 296, 200)

    const beside = computePlacement(inDialog(rect(200, 200, 300, 60), 1800), 296, 200)
    expect(beside.side).toBe('right')
    expect(beside.left).toBe(832)
    expect(overlaps(card(beside), dialog)).toBe(false)

    const overFooter = computePlacement(inDialog(rect(200, 420, 600, 100)), 296, 200)
    expect([overFooter.side, overFooter.top]).toEqual(['top', 208])
    for (const button of footer) expect(overlaps(card(overFooter), button)).toBe(false)

    const below = computePlacement(inDialog(rect(200, 200, 600, 100)), 296, 200)
    expect([below.side, below.top]).toEqual(['bottom', 312])

    const docked = computePlacement(inDialog(rect(200, 60, 600, 640)), 296, 200)
    expect([docked.side, docked.top]).toEqual(['docked', 508])
    expect(computePlacement(inDialog(rect(200, 60, 600, 640)), 296, 760).top).toBe(12)
    // Buttons outside a dialog are no obstacle.
    expect(computePlacement({ ...inDialog(rect(200, 420, 600, 100)), dialog: null }, 296, 200).side).toBe('bottom')
  })
})

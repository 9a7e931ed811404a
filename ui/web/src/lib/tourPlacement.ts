// Where the tour card goes: beside the highlighted element when there is room, else docked
// at the bottom of the window above any dialog buttons.

export interface Rect { left: number; top: number; width: number; height: number }

export interface PlacementInput {
  spot: Rect | null
  dialog: Rect | null
  footer: Rect[]
  windowWidth: number
  windowHeight: number
}

export type PlacementSide = 'centre' | 'right' | 'left' | 'bottom' | 'top' | 'docked'
export interface Placement { left: number; top: number; side: PlacementSide; docked: boolean }

export const baseCardWidth = 296
export const widerCardWidths = [480, 640, 800, 960]
export const cardGap = 12
export const viewportMargin = 12
export const spotPadding = 8
export const leastHighlightHeight = 64
export const unmeasuredCardHeight = 300

const right = (r: Rect) => r.left + r.width
const bottom = (r: Rect) => r.top + r.height

function hold(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, high))
}

function union(a: Rect, b: Rect): Rect {
  const left = Math.min(a.left, b.left)
  const top = Math.min(a.top, b.top)
  return { left, top, width: Math.max(right(a), right(b)) - left, height: Math.max(bottom(a), bottom(b)) - top }
}

export function overlaps(a: Rect, b: Rect): boolean {
  return a.left < right(b) && b.left < right(a) && a.top < bottom(b) && b.top < bottom(a)
}

// Every width to try in order, none wider than the window allows.
export function cardWidths(windowWidth: number): number[] {
  return [baseCardWidth, ...widerCardWidths].map((w) => Math.min(w, windowWidth - 2 * viewportMargin))
}

export function computePlacement(input: PlacementInput, w: number, h: number): Placement {
  const { spot, dialog, windowWidth: W, windowHeight: H } = input
  const holdLeft = (x: number) => hold(x, viewportMargin, W - w - viewportMargin)
  const holdTop = (y: number) => hold(y, viewportMargin, H - h - viewportMargin)
  if (!spot) return { left: holdLeft((W - w) / 2), top: holdTop((H - h) / 2), side: 'centre', docked: false }
  const footer = dialog ? input.footer : []
  const obstacles = [spot, ...footer]
  const area = dialog ? union(spot, dialog) : spot
  const clear = (left: number, top: number) => !obstacles.some((o) => overlaps({ left, top, width: w, height: h }, o))
  const below = holdLeft(spot.left + spot.width / 2 - w / 2)
  const tries: Record<Exclude<PlacementSide, 'centre' | 'docked'>, () => Placement | null> = {
    right: () => (W - right(area) - 2 * cardGap >= w
      ? { left: right(area) + cardGap, top: holdTop(spot.top), side: 'right', docked: false } : null),
    left: () => (area.left - 2 * cardGap >= w
      ? { left: area.left - cardGap - w, top: holdTop(spot.top), side: 'left', docked: false } : null),
    bottom: () => (H - bottom(spot) - 2 * cardGap >= h && clear(below, bottom(spot) + cardGap)
      ? { left: below, top: bottom(spot) + cardGap, side: 'bottom', docked: false } : null),
    top: () => (spot.top - 2 * cardGap >= h && clear(below, spot.top - cardGap - h)
      ? { left: below, top: spot.top - cardGap - h, side: 'top', docked: false } : null),
  }
  const order = area.width < 0.4 * W
    ? (['right', 'left', 'bottom', 'top'] as const)
    : (['left', 'bottom', 'top', 'right'] as const)
  for (const side of order) {
    const placed = tries[side]()
    if (placed) return placed
  }
  const top = Math.max(viewportMargin, Math.min(H - h - viewportMargin, ...footer.map((b) => b.top - cardGap - h)))
  return { left: holdLeft((W - w) / 2), top, side: 'docked', docked: true }
}

// Tries the widths in order until the card fits beside its target; the widest docked
// result when none does. `measure` sets the width and answers the card's height then.
export async function fitCard(input: PlacementInput, measure: (width: number) => number | Promise<number>):
  Promise<{ width: number; placement: Placement }> {
  let result: { width: number; placement: Placement } | null = null
  for (const width of cardWidths(input.windowWidth)) {
    const height = (await measure(width)) || unmeasuredCardHeight
    result = { width, placement: computePlacement(input, width, height) }
    if (!result.placement.docked) break
  }
  return result!
}

// Where the highlight is cut above a docked card, when it reaches below the card's top.
export function clipFor(placement: Placement, spot: Rect | null): number | null {
  if (!placement.docked || !spot) return null
  const line = placement.top - cardGap
  return line > spot.top ? line : null
}

export function visibleSpot(spot: Rect, clipBottom: number | null): Rect {
  if (clipBottom === null) return spot
  return { ...spot, height: Math.max(leastHighlightHeight, Math.min(spot.height, clipBottom - spot.top)) }
}

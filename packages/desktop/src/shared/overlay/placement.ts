// Where a tooltip or popover goes beside its anchor: the preferred side,
// else the opposite one, kept inside the visible part of its clip boundary.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

export type Side = 'top' | 'bottom' | 'left' | 'right';

export const OVERLAY_GAP = 6;
export const BOUNDARY_MARGIN = 8;

const OPPOSITE: Record<Side, Side> = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

export function toRect(r: DOMRect | DOMRectReadOnly): Rect {
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

export function viewportRect(): Rect {
  return { left: 0, top: 0, width: window.innerWidth, height: window.innerHeight };
}

export function intersectTooltipRects(rects: Rect[]): Rect {
  const first = rects[0];
  if (!first) throw new Error('intersectTooltipRects: rects 不得为空（末位恒为视口 rect）');
  let left = -Infinity;
  let top = -Infinity;
  let right = Infinity;
  let bottom = Infinity;
  for (const r of rects) {
    left = Math.max(left, r.left);
    top = Math.max(top, r.top);
    right = Math.min(right, r.left + r.width);
    bottom = Math.min(bottom, r.top + r.height);
  }
  if (right - left <= 0 || bottom - top <= 0) return first;
  return { left, top, width: right - left, height: bottom - top };
}

function clipsAxis(value: string): boolean {
  return value !== '' && value !== 'visible';
}

function clips(el: Element): boolean {
  const style = getComputedStyle(el);
  return clipsAxis(style.overflowX || style.overflow) || clipsAxis(style.overflowY || style.overflow);
}

export function getClipBoundary(el: Element): Rect {
  const rects: Rect[] = [];
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (!clips(node)) continue;
    const r = node.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) rects.push(toRect(r));
  }
  rects.push(viewportRect());
  return intersectTooltipRects(rects);
}

function fits(anchor: Rect, size: Size, side: Side, b: Rect): boolean {
  switch (side) {
    case 'top':
      return anchor.top - OVERLAY_GAP - size.height >= b.top;
    case 'bottom':
      return anchor.top + anchor.height + OVERLAY_GAP + size.height <= b.top + b.height;
    case 'left':
      return anchor.left - OVERLAY_GAP - size.width >= b.left;
    case 'right':
      return anchor.left + anchor.width + OVERLAY_GAP + size.width <= b.left + b.width;
  }
}

export function choosePlacement(anchor: Rect, size: Size, preferred: Side, boundary: Rect): Side {
  if (fits(anchor, size, preferred, boundary)) return preferred;
  const opposite = OPPOSITE[preferred];
  return fits(anchor, size, opposite, boundary) ? opposite : preferred;
}

export function placeBeside(anchor: Rect, size: Size, side: Side): { left: number; top: number } {
  const centreX = anchor.left + anchor.width / 2 - size.width / 2;
  const centreY = anchor.top + anchor.height / 2 - size.height / 2;
  switch (side) {
    case 'top':
      return { left: centreX, top: anchor.top - OVERLAY_GAP - size.height };
    case 'bottom':
      return { left: centreX, top: anchor.top + anchor.height + OVERLAY_GAP };
    case 'left':
      return { left: anchor.left - OVERLAY_GAP - size.width, top: centreY };
    case 'right':
      return { left: anchor.left + anchor.width + OVERLAY_GAP, top: centreY };
  }
}

export function clampToBoundary(left: number, size: Size, boundary: Rect): number {
  const min = boundary.left + BOUNDARY_MARGIN;
  const max = boundary.left + boundary.width - BOUNDARY_MARGIN - size.width;
  if (max < min) return boundary.left + (boundary.width - size.width) / 2;
  return Math.min(Math.max(left, min), max);
}

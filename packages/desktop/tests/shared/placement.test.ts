import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  choosePlacement,
  clampToBoundary,
  getClipBoundary,
  intersectTooltipRects,
  placeBeside,
  type Rect,
  type Side,
} from '@/shared/overlay/placement';

const win: Rect = { left: 0, top: 0, width: 1000, height: 800 };
const size = { width: 100, height: 40 };
const at = (left: number, top: number, width = 80, height = 20): Rect => ({ left, top, width, height });

describe('choosePlacement at the window edges', () => {
  it.each<[string, Rect, Side, Side]>([
    ['room everywhere keeps the preferred side', at(400, 400), 'top', 'top'],
    ['anchor at the top edge flips top to bottom', at(400, 10), 'top', 'bottom'],
    ['anchor at the bottom edge flips bottom to top', at(400, 770), 'bottom', 'top'],
    ['anchor at the left edge flips left to right', at(20, 400), 'left', 'right'],
    ['anchor at the right edge flips right to left', at(900, 400), 'right', 'left'],
    ['exactly enough room above still fits', at(400, 46), 'top', 'top'],
    ['one pixel short above flips', at(400, 45), 'top', 'bottom'],
    ['exactly enough room below still fits', at(400, 734), 'bottom', 'bottom'],
  ])('%s', (_label, anchor, preferred, expected) => {
    expect(choosePlacement(anchor, size, preferred, win)).toBe(expected);
  });

  it('stays on the preferred side when neither side fits', () => {
    const short: Rect = { left: 0, top: 0, width: 1000, height: 60 };
    expect(choosePlacement(at(400, 20), size, 'top', short)).toBe('top');
    expect(choosePlacement(at(400, 20), size, 'bottom', short)).toBe('bottom');
  });
});

describe('placeBeside', () => {
  const anchor = at(100, 200, 80, 20);
  it.each<[Side, { left: number; top: number }]>([
    ['top', { left: 90, top: 154 }],
    ['bottom', { left: 90, top: 226 }],
    ['left', { left: -6, top: 190 }],
    ['right', { left: 186, top: 190 }],
  ])('%s', (side, expected) => expect(placeBeside(anchor, size, side)).toEqual(expected));
});

describe('clampToBoundary', () => {
  it.each([
    ['inside stays', 300, 100, 300],
    ['past the left margin is pulled to 8 px', -30, 100, 8],
    ['past the right margin is pulled in', 950, 100, 892],
    ['wider than the boundary minus margins is centred', 0, 990, 5],
  ])('%s', (_l, left, width, expected) => {
    expect(clampToBoundary(left, { width, height: 10 }, win)).toBe(expected);
  });
});

describe('intersectTooltipRects', () => {
  it('intersects, and falls back to the first rect when the intersection is empty', () => {
    expect(intersectTooltipRects([at(0, 0, 100, 100), at(50, 50, 100, 100)])).toEqual(at(50, 50, 50, 50));
    const offscreen = at(2000, 0, 100, 100);
    expect(intersectTooltipRects([offscreen, win])).toEqual(offscreen);
  });

  it('refuses an empty list', () => {
    expect(() => intersectTooltipRects([])).toThrow('intersectTooltipRects: rects 不得为空（末位恒为视口 rect）');
  });
});

describe('getClipBoundary', () => {
  afterEach(() => vi.restoreAllMocks());

  function box(el: HTMLElement, r: Rect) {
    el.getBoundingClientRect = () => ({ ...r, right: r.left + r.width, bottom: r.top + r.height, x: r.left, y: r.top, toJSON: () => r });
  }

  it('intersects the scrolling ancestors with the viewport, skipping visible and empty ones', () => {
    const outer = document.createElement('div');
    const list = document.createElement('div');
    const collapsed = document.createElement('div');
    const cell = document.createElement('span');
    outer.append(list);
    list.append(collapsed);
    collapsed.append(cell);
    document.body.append(outer);
    list.style.overflowY = 'auto';
    collapsed.style.overflow = 'hidden';
    box(outer, at(0, 0, 5000, 5000)); // overflow visible: ignored
    box(list, at(100, 300, 400, 200));
    box(collapsed, at(0, 0, 0, 0)); // no area: ignored
    box(cell, at(120, 310, 50, 10));
    vi.stubGlobal('innerWidth', 1000);
    vi.stubGlobal('innerHeight', 800);
    expect(getClipBoundary(cell)).toEqual(at(100, 300, 400, 200));
    outer.remove();
  });
});

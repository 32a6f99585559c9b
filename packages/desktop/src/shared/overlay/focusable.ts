// Elements that keyboard focus can reach inside an overlay, in document order.

const CANDIDATES = 'a[href], button:not([disabled]), textarea, input, select, [tabindex]:not([tabindex="-1"])';

export function focusableWithin(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(CANDIDATES)).filter((el) => el.tabIndex >= 0);
}

/**
 * Tab and Shift+Tab wrap around inside `container`. Returns true when the key
 * press was taken (and its default cancelled).
 */
export function trapTab(event: KeyboardEvent, container: HTMLElement, preventScroll = false): boolean {
  if (event.key !== 'Tab') return false;
  const items = focusableWithin(container);
  const focus = (el: HTMLElement) => el.focus(preventScroll ? { preventScroll: true } : undefined);
  if (items.length === 0) {
    event.preventDefault();
    return true;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const active = document.activeElement;
  if (event.shiftKey) {
    if (active === first || active === container) {
      event.preventDefault();
      focus(last);
      return true;
    }
  } else if (active === last) {
    event.preventDefault();
    focus(first);
    return true;
  }
  return false;
}

// Elements that keyboard focus can reach inside an overlay, in document order.

const CANDIDATES = 'a[href], button:not([disabled]), textarea, input, select, [tabindex]:not([tabindex="-1"])';

export function focusableWithin(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(CANDIDATES)).filter((el) => el.tabIndex >= 0);
}

/**
 * A press of Tab, with or without Shift. WebKitGTK reports Shift+Tab (the
 * keyboard's ISO_Left_Tab) with the key "Unidentified", so the physical key
 * decides too.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab';
}

/**
 * Tab and Shift+Tab wrap around inside `container`. Returns true when the key
 * press was taken (and its default cancelled).
 */
export function trapTab(event: KeyboardEvent, container: HTMLElement, preventScroll = false): boolean {
  if (!isTabKey(event)) return false;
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

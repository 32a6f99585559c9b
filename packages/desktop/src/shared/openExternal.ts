// Opens a link outside the application. Links often come from data, so only
// web, mail and phone addresses are handed to the system (or the fallback window).

import { opener } from '@/framework';

const ALLOWED = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function isSafeExternalUrl(url: string): boolean {
  try {
    return ALLOWED.has(new URL(url.trim()).protocol);
  } catch {
    return false;
  }
}

// A scheme name without a dot ("mailto:", "javascript:"), or any name followed by "//".
const SCHEME = /^([a-z][a-z0-9+.-]*):(\/\/)?/i;

/**
 * A web address as data gives it (a company website, a LinkedIn page) as a
 * link: a value without a scheme, such as "acme.com" or "www.acme.com/about",
 * is a web address and opens as https; a value with a scheme is kept as it
 * is, so that `openExternal` still refuses the schemes it does not allow.
 * Null when the value is blank or names no host.
 */
export function webAddress(value: string | null | undefined): string | null {
  const text = (value ?? '').trim();
  if (!text) return null;
  const scheme = SCHEME.exec(text);
  if (scheme && (!scheme[1]!.includes('.') || scheme[2])) return text;
  const candidate = `https://${text.replace(/^\/\//, '')}`;
  try {
    const url = new URL(candidate);
    return url.hostname.includes('.') && !/\s/.test(text) ? candidate : null;
  } catch {
    return null;
  }
}

/** Resolves true when the link was handed on; an address of another scheme is refused. */
export async function openExternal(url: string): Promise<boolean> {
  const target = url.trim();
  if (!isSafeExternalUrl(target)) {
    console.warn('外链已拦截（仅允许 http/https/mailto/tel）:', url);
    return false;
  }
  try {
    await opener.openUrl(target);
  } catch (error) {
    console.warn(`外链打开失败（opener）: ${target}`, error);
    window.open(target, '_blank', 'noopener,noreferrer');
  }
  return true;
}

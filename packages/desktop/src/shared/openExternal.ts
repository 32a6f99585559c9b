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

// Whether the saved login was refused for good: the gateway would not mint a
// ticket with it, or the data service refused its re-login. Neither side
// tries again with it until the user logs in again; the workspace says so and
// offers the way back to the login screen.

import { computed, readonly, ref, type ComputedRef } from 'vue';

export type LoginSide = 'gateway' | 'data';

export const LOGIN_EXPIRED_TEXT = '登录已过期，需要重新登录后才能继续对话';

export function createLoginExpiry() {
  const sides = ref<Record<LoginSide, boolean>>({ gateway: false, data: false });
  return {
    sides: readonly(sides),
    /** Either side refused the login: the user has to log in again. */
    expired: computed(() => sides.value.gateway || sides.value.data) as ComputedRef<boolean>,
    isExpired: (side: LoginSide): boolean => sides.value[side],
    expire(side: LoginSide): void {
      sides.value = { ...sides.value, [side]: true };
    },
    /** The side logged in again by itself (a channel opened), or sign-out forgot the login (no side). */
    clear(side?: LoginSide): void {
      sides.value = side ? { ...sides.value, [side]: false } : { gateway: false, data: false };
    },
  };
}

export type LoginExpiry = ReturnType<typeof createLoginExpiry>;

let instance: LoginExpiry | null = null;

/** The page's one login-expiry state; created on first use. */
export function useLoginExpiry(): LoginExpiry {
  instance ??= createLoginExpiry();
  return instance;
}

// Which login is the current one. A login attempt and a sign-out each begin a
// new epoch; anything awaited for an older one (a login side still retrying,
// a data-service re-login) finds it over and writes nothing.

let epoch = 0;

export const loginEpoch = {
  /** The epoch now, for work that has to know later whether its login still holds. */
  current: (): number => epoch,
  /** A login attempt or a sign-out begins: everything of the earlier one is over. */
  advance: (): number => ++epoch,
  holds: (seen: number): boolean => seen === epoch,
};

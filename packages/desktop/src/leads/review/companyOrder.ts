// Requests for one company go out in the order they were made, each after
// the one before has settled, so a restore never overtakes the rejection it
// undoes.

export function createCompanyOrder() {
  const chains = new Map<string, Promise<unknown>>();

  /** Runs `send` after every earlier request for the same company has settled. */
  return function inOrder<T>(companyId: string, send: () => Promise<T>): Promise<T> {
    const before = chains.get(companyId) ?? Promise.resolve();
    const next = before.then(send, send);
    const tail = next.catch(() => undefined);
    chains.set(companyId, tail);
    void tail.then(() => {
      if (chains.get(companyId) === tail) chains.delete(companyId);
    });
    return next;
  };
}

type Listener<T> = (value: T) => void;

export interface Listeners<T> {
  add(listener: Listener<T>): () => void;
  emit(value: T): void;
}

export function listeners<T>(): Listeners<T> {
  const set = new Set<Listener<T>>();
  return {
    add(listener) {
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    },
    emit(value) {
      for (const listener of [...set]) listener(value);
    },
  };
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return JSON.stringify(error);
}

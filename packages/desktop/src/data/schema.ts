// A small structural checker for data-service payloads: each schema either
// returns the cleaned value (defaults filled in, unlisted keys dropped) or
// fails with a message that names the offending path.

export class SchemaError extends Error {
  override readonly name = 'SchemaError';
}

export interface Schema<T> {
  readonly check: (value: unknown, path: string) => T;
}

export type Infer<S> = S extends Schema<infer T> ? T : never;

/** The key may be missing; when present it must match. */
export class Optional<T> {
  readonly optional = true;
  constructor(readonly schema: Schema<T>) {}
}

/** A missing key takes the fallback; a present one must match. */
export class WithDefault<T> {
  constructor(
    readonly schema: Schema<T>,
    readonly fallback: T,
  ) {}
}

type Entry = Schema<unknown> | Optional<unknown> | WithDefault<unknown>;
type Shape = Record<string, Entry>;

type RequiredKeys<S extends Shape> = { [K in keyof S]: S[K] extends Optional<unknown> ? never : K }[keyof S];
type OptionalKeys<S extends Shape> = { [K in keyof S]: S[K] extends Optional<unknown> ? K : never }[keyof S];
type EntryType<E> = E extends Schema<infer T> ? T : E extends WithDefault<infer T> ? T : E extends Optional<infer T> ? T : never;
type Simplify<T> = { [K in keyof T]: T[K] } & {};

export type ObjectOf<S extends Shape> = Simplify<
  { [K in RequiredKeys<S>]: EntryType<S[K]> } & { [K in OptionalKeys<S>]?: EntryType<S[K]> }
>;

function describe(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

function fail(path: string, expected: string, value: unknown): never {
  throw new SchemaError(`${path || '<root>'}: 期望 ${expected}，实际 ${describe(value)}`);
}

function schema<T>(check: (value: unknown, path: string) => T): Schema<T> {
  return { check };
}

function copyDefault<T>(value: T): T {
  return (Array.isArray(value) ? [...value] : value) as T;
}

export const s = {
  string: (): Schema<string> => schema((v, p) => (typeof v === 'string' ? v : fail(p, 'text', v))),
  number: (): Schema<number> =>
    schema((v, p) => (typeof v === 'number' && Number.isFinite(v) ? v : fail(p, 'number', v))),
  boolean: (): Schema<boolean> => schema((v, p) => (typeof v === 'boolean' ? v : fail(p, 'boolean', v))),
  any: (): Schema<unknown> => schema((v) => v),
  oneOf: <const L extends readonly string[]>(...values: L): Schema<L[number]> =>
    schema((v, p) =>
      typeof v === 'string' && (values as readonly string[]).includes(v) ? (v as L[number]) : fail(p, values.join('|'), v),
    ),
  nullable: <T>(inner: Schema<T>): Schema<T | null> => schema((v, p) => (v === null ? null : inner.check(v, p))),
  array: <T>(item: Schema<T>): Schema<T[]> =>
    schema((v, p) => (Array.isArray(v) ? v.map((x, i) => item.check(x, `${p}[${i}]`)) : fail(p, 'list', v))),
  record: <T>(item: Schema<T>): Schema<Record<string, T>> =>
    schema((v, p) => {
      if (typeof v !== 'object' || v === null || Array.isArray(v)) fail(p, 'object', v);
      const out: Record<string, T> = {};
      for (const [k, x] of Object.entries(v)) out[k] = item.check(x, `${p}.${k}`);
      return out;
    }),
  object: <S extends Shape>(shape: S, options: { strict?: boolean } = {}): Schema<ObjectOf<S>> =>
    schema((v, p) => {
      if (typeof v !== 'object' || v === null || Array.isArray(v)) fail(p, 'object', v);
      const input = v as Record<string, unknown>;
      if (options.strict) {
        for (const key of Object.keys(input)) {
          if (!(key in shape)) throw new SchemaError(`${p || '<root>'}: 未知字段 ${key}`);
        }
      }
      const out: Record<string, unknown> = {};
      for (const [key, entry] of Object.entries(shape)) {
        const present = key in input && input[key] !== undefined;
        const at = p ? `${p}.${key}` : key;
        if (entry instanceof Optional) {
          if (present) out[key] = entry.schema.check(input[key], at);
        } else if (entry instanceof WithDefault) {
          out[key] = present ? entry.schema.check(input[key], at) : copyDefault(entry.fallback);
        } else {
          if (!present) throw new SchemaError(`${at}: 缺少必填字段`);
          out[key] = entry.check(input[key], at);
        }
      }
      return out as ObjectOf<S>;
    }),
  /** Checked by `test`, failing with `expected` in the message. */
  refine: <T>(inner: Schema<T>, test: (value: T) => boolean, expected: string): Schema<T> =>
    schema((v, p) => {
      const value = inner.check(v, p);
      return test(value) ? value : fail(p, expected, v);
    }),
  /** A value that does not pass reads as null instead of failing its parent. */
  orNull: <T>(inner: Schema<T>): Schema<T | null> =>
    schema((v, p) => {
      try {
        return inner.check(v, p);
      } catch (error) {
        if (error instanceof SchemaError) return null;
        throw error;
      }
    }),
};

export const optional = <T>(inner: Schema<T>) => new Optional(inner);
export const withDefault = <T>(inner: Schema<T>, fallback: T) => new WithDefault(inner, fallback);

export type Validation<T> = { ok: true; value: T } | { ok: false; message: string };

export function validate<T>(shape: Schema<T>, value: unknown, path = 'data'): Validation<T> {
  try {
    return { ok: true, value: shape.check(value, path) };
  } catch (error) {
    if (error instanceof SchemaError) return { ok: false, message: error.message };
    throw error;
  }
}

// Values taken from data go into data-service paths and queries encoded:
// every byte outside ASCII letters, digits and - . _ ~ as %XX (upper case,
// over UTF-8), which is also exactly what the backend's path and query checks let through.

const UNRESERVED = /^[A-Za-z0-9\-._~]$/;

export function encodeDataValue(value: string | number | boolean): string {
  let out = '';
  for (const byte of new TextEncoder().encode(String(value))) {
    const ch = String.fromCharCode(byte);
    out += byte < 0x80 && UNRESERVED.test(ch) ? ch : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return out;
}

export type QueryValue = string | number | boolean | null | undefined;

/** "a=1&b=x%20y"; null and undefined members are left out, order is kept. */
export function buildQuery(params: Record<string, QueryValue> | [string, QueryValue][]): string {
  const entries = Array.isArray(params) ? params : Object.entries(params);
  return entries
    .filter((entry): entry is [string, string | number | boolean] => entry[1] !== null && entry[1] !== undefined)
    .map(([key, value]) => `${encodeDataValue(key)}=${encodeDataValue(value)}`)
    .join('&');
}

/**
 * A data-service path with every interpolated value encoded as one segment:
 * apiPath`/api/v1/workspace/leads/${companyId}/review`.
 */
export function apiPath(strings: TemplateStringsArray, ...values: (string | number)[]): string {
  return strings.reduce((path, part, i) => path + part + (i < values.length ? encodeDataValue(values[i]!) : ''), '');
}

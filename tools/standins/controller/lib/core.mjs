// HTTP plumbing shared by the gateway and the data service: routing, body
// reading, the request log, connection counts, scripted faults and the
// /__control/ API that tests use to steer both servers.
import http from 'node:http';
import { sleep } from './util.mjs';

const MAX_BODY = 16 * 1024 * 1024;
const LOG_CAP = 20_000;

export class HttpError extends Error {
  constructor(status, detail, extra = {}) {
    super(detail);
    this.status = status;
    this.detail = detail;
    this.extra = extra;
  }
}

export const fail = (status, detail, extra) => {
  throw new HttpError(status, detail, extra);
};

function isLoopback(address) {
  return address === '127.0.0.1' || address === '::1' || address === '::ffff:127.0.0.1' || /^(::ffff:)?127\./.test(address ?? '');
}

// Routes are written like '/api/v1/leads/:company/enrich'; a parameter is one
// percent-decoded path segment, so an encoded "/" never adds a segment.
export class Router {
  constructor() {
    this.routes = [];
  }

  add(method, pattern, handler, options = {}) {
    const parts = pattern.split('/').slice(1);
    this.routes.push({ method, parts, handler, options });
    return this;
  }

  match(method, pathname) {
    const segs = pathname.split('/').slice(1);
    let pathMatched = false;
    for (const route of this.routes) {
      if (route.parts.length !== segs.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < segs.length; i += 1) {
        const p = route.parts[i];
        if (p.startsWith(':')) {
          if (segs[i] === '') {
            ok = false;
            break;
          }
          try {
            params[p.slice(1)] = decodeURIComponent(segs[i]);
          } catch {
            ok = false;
            break;
          }
        } else if (p !== segs[i]) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      pathMatched = true;
      if (route.method === method) return { route, params };
    }
    return pathMatched ? { methodNotAllowed: true } : null;
  }
}

export class Context {
  constructor(server, req, res, url, body) {
    this.server = server;
    this.req = req;
    this.res = res;
    this.url = url;
    this.query = url.searchParams;
    this.rawBody = body;
    this.params = {};
  }

  json() {
    if (this.rawBody.length === 0) fail(422, 'request body must be JSON');
    try {
      return JSON.parse(this.rawBody.toString('utf8'));
    } catch {
      fail(422, 'request body is not valid JSON');
    }
    return undefined;
  }

  object() {
    const value = this.json();
    if (value === null || typeof value !== 'object' || Array.isArray(value)) fail(422, 'request body must be a JSON object');
    return value;
  }
}

export function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': body.length, ...headers });
  res.end(body);
}

export function sendProblem(res, status, detail, extra = {}) {
  sendJson(res, status, { detail, ...extra });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, 'request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function bodyForLog(buf, headers) {
  if (buf.length === 0) return '';
  const text = buf.toString('utf8');
  const type = String(headers['content-type'] ?? '');
  if (type.includes('json')) {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

// Everything that both servers share: faults, the request log and the counters.
export class Hub {
  constructor() {
    this.faults = [];
    this.nextFaultId = 1;
    this.requests = [];
    this.stats = { connections: { gateway: 0, data: 0 }, requests: { gateway: 0, data: 0 } };
    this.controllers = [];
    // Page origins allowed to read the services directly (a benchmark's
    // bare fetch beside the application's own reads); none unless asked.
    this.allowedOrigins = new Set();
  }

  resetTraffic() {
    this.faults = [];
    this.requests = [];
    this.stats = { connections: { gateway: 0, data: 0 }, requests: { gateway: 0, data: 0 } };
  }

  record(entry) {
    this.requests.push(entry);
    if (this.requests.length > LOG_CAP) this.requests.splice(0, this.requests.length - LOG_CAP);
  }

  addFault(order) {
    if (order === null || typeof order !== 'object' || Array.isArray(order)) fail(422, 'fault must be an object');
    const server = order.server ?? 'any';
    if (!['gateway', 'data', 'any'].includes(server)) fail(422, 'server must be gateway, data or any');
    const method = String(order.method ?? '*').toUpperCase();
    if (typeof order.path !== 'string' || !order.path.startsWith('/')) fail(422, 'path must be a path prefix beginning with /');
    const times = order.times === undefined ? 1 : Number(order.times);
    if (!Number.isInteger(times) || times < 0) fail(422, 'times must be a non-negative integer (0 = until cleared)');
    const action = order.action ?? {};
    if (action === null || typeof action !== 'object') fail(422, 'action must be an object');
    if (action.status !== undefined && !(Number.isInteger(action.status) && action.status >= 100 && action.status <= 999)) fail(422, 'action.status must be an HTTP status code');
    if (action.hugeBodyBytes !== undefined && !(Number.isInteger(action.hugeBodyBytes) && action.hugeBodyBytes >= 0)) fail(422, 'action.hugeBodyBytes must be a byte count');
    const fault = { id: this.nextFaultId++, server, method, path: order.path, times, remaining: times, action, hits: 0 };
    this.faults.push(fault);
    return fault;
  }

  takeFault(server, method, target) {
    for (const f of this.faults) {
      if (f.server !== 'any' && f.server !== server) continue;
      if (f.method !== '*' && f.method !== method) continue;
      if (!target.startsWith(f.path)) continue;
      f.hits += 1;
      if (f.times !== 0) {
        f.remaining -= 1;
        if (f.remaining <= 0) this.faults.splice(this.faults.indexOf(f), 1);
      }
      return f;
    }
    return null;
  }
}

async function writeHuge(res, status, bytes, contentType) {
  res.writeHead(status, { 'content-type': contentType ?? 'application/json', 'content-length': bytes });
  const chunk = Buffer.alloc(64 * 1024, 0x78);
  let left = bytes;
  while (left > 0 && !res.destroyed) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
    left -= piece.length;
    if (!res.write(piece)) await new Promise((r) => res.once('drain', r));
  }
  res.end();
}

// Returns true when the fault produced the whole answer.
export async function applyFault(fault, req, res) {
  const a = fault.action;
  if (a.delayMs) await sleep(Number(a.delayMs));
  if (res.destroyed) return true;
  if (a.drop) {
    req.socket.destroy();
    return true;
  }
  const headers = a.headers && typeof a.headers === 'object' ? a.headers : {};
  if (a.redirect) {
    res.writeHead(a.redirectStatus ?? 302, { location: a.redirect, 'content-length': 0, ...headers });
    res.end();
    return true;
  }
  if (a.hugeBodyBytes !== undefined) {
    await writeHuge(res, a.status ?? 200, a.hugeBodyBytes, a.contentType);
    return true;
  }
  if (a.malformed) {
    const body = '{"detail": "truncated", "items": [1, 2,';
    res.writeHead(a.status ?? 200, { 'content-type': a.contentType ?? 'application/json', 'content-length': Buffer.byteLength(body), ...headers });
    res.end(body);
    return true;
  }
  if (a.status !== undefined) {
    let body = '';
    let type = a.contentType;
    if (typeof a.body === 'string') {
      body = a.body;
      type ??= 'text/plain; charset=utf-8';
    } else if (a.body !== undefined) {
      body = JSON.stringify(a.body);
      type ??= 'application/json';
    }
    const h = { 'content-length': Buffer.byteLength(body), ...headers };
    if (type) h['content-type'] = type;
    res.writeHead(a.status, h);
    res.end(body);
    return true;
  }
  return false;
}

// One listening service. `controller` answers /__control/ requests (both
// servers share one), `router` the service's own paths.
export function createService({ name, hub, router, control, onUpgrade, before }) {
  const sockets = new Set();
  const server = http.createServer({ keepAliveTimeout: 60_000, headersTimeout: 65_000, requestTimeout: 0 }, async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://stand-in');
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      if (!res.headersSent && !res.destroyed) sendProblem(res, e.status ?? 400, e.detail ?? 'cannot read request body');
      return;
    }
    if (url.pathname.startsWith('/__control/')) {
      if (!isLoopback(req.socket.remoteAddress)) return sendProblem(res, 403, 'control API is reachable from loopback only');
      try {
        const reply = await control(new Context(name, req, res, url, body));
        if (!res.headersSent) sendJson(res, 200, reply ?? { ok: true });
      } catch (e) {
        if (!res.headersSent) sendProblem(res, e.status ?? 500, e.status ? (e.detail ?? e.message) : String(e?.stack ?? e), e.extra);
      }
      return;
    }
    if (req.headers.origin && hub.allowedOrigins.has(req.headers.origin)) res.setHeader('access-control-allow-origin', req.headers.origin);
    hub.stats.requests[name] += 1;
    hub.record({
      server: name,
      method: req.method,
      path: url.pathname,
      query: url.search.slice(1),
      headers: { ...req.headers },
      body: bodyForLog(body, req.headers),
      at: new Date().toISOString(),
    });
    const fault = hub.takeFault(name, req.method, url.pathname + url.search);
    // `applied`: the request is carried out first and only its answer is lost or spoilt.
    if (fault && !fault.action.applied && (await applyFault(fault, req, res))) return;
    const ctx = new Context(name, req, res, url, body);
    try {
      if (before) await before(ctx);
      const m = router.match(req.method, url.pathname);
      if (!m) fail(404, `no route for ${url.pathname}`);
      if (m.methodNotAllowed) fail(405, `method ${req.method} not allowed on ${url.pathname}`);
      ctx.params = m.params;
      ctx.route = m.route;
      const reply = await m.route.handler(ctx);
      if (fault?.action.applied && (await applyFault(fault, req, res))) return;
      if (res.headersSent || res.writableEnded) return;
      if (reply === undefined) {
        res.writeHead(204);
        res.end();
      } else {
        sendJson(res, 200, reply);
      }
    } catch (e) {
      if (res.headersSent || res.destroyed) return;
      if (e instanceof HttpError) sendProblem(res, e.status, e.detail, e.extra);
      else {
        process.stderr.write(`[standin:${name}] handler failed: ${e?.stack ?? e}\n`);
        sendProblem(res, 500, 'internal error in stand-in');
      }
    }
  });
  server.on('connection', (socket) => {
    hub.stats.connections[name] += 1;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  if (onUpgrade) server.on('upgrade', onUpgrade);
  server.closeAll = () =>
    new Promise((resolve) => {
      server.close(() => resolve());
      for (const s of sockets) s.destroy();
    });
  return server;
}

export function listen(server, host, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

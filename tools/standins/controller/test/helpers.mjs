// Starts the stand-in as its users do (a child process, one JSON line on
// stdout) and offers small clients for its HTTP, SSE and WebSocket sides.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import WebSocket from 'ws';

const MAIN = join(dirname(fileURLToPath(import.meta.url)), '..', 'main.mjs');

export async function startStandin(args = []) {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const ready = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`stand-in did not start: ${stderr}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve({ line: out.slice(0, nl), json: JSON.parse(out.slice(0, nl)) });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`stand-in exited with ${code}: ${stderr}`));
    });
  });
  const s = {
    child,
    line: ready.line,
    ...ready.json,
    get stderr() {
      return stderr;
    },
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const done = new Promise((r) => child.once('exit', (code) => r(code)));
      child.kill('SIGTERM');
      return done;
    },
  };
  s.control = (method, path, body) => request(`${s.dataServiceUrl}/__control${path}`, { method, body });
  s.gw = (path, opts = {}) => request(`${s.gatewayUrl}${path}`, { ...opts, headers: { 'x-ostrel-session-token': s.token, ...(opts.headers ?? {}) } });
  s.data = (path, opts = {}) => request(`${s.dataServiceUrl}${path}`, opts);
  s.login = async () => {
    const r = await request(`${s.dataServiceUrl}/api/auth/login`, { method: 'POST', body: { username: 'demo', password: 'tirn-demo' } });
    return r.json.token;
  };
  s.authed = async () => {
    const token = await s.login();
    return (path, opts = {}) => request(`${s.dataServiceUrl}${path}`, { ...opts, headers: { authorization: `Bearer ${token}`, ...(opts.headers ?? {}) } });
  };
  return s;
}

// A plain HTTP request on a fresh connection, so that tests see exactly what
// the server sent (status, headers, raw body).
export function request(url, { method = 'GET', headers = {}, body, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const payload = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const h = { ...headers };
    if (payload !== undefined && !Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['content-type'] = 'application/json';
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method, headers: h, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Reads a server-sent-event stream and splits it into frames and comments.
export function openStream(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const req = http.get({ host: u.hostname, port: u.port, path: u.pathname, headers, agent: false }, (res) => {
      const stream = {
        status: res.statusCode,
        headers: res.headers,
        raw: '',
        ended: false,
        error: null,
        res,
        close: () => req.destroy(),
        frames() {
          return parseFrames(stream.raw);
        },
        async waitFor(pred, ms = 3000) {
          const until = Date.now() + ms;
          while (Date.now() < until) {
            if (pred(stream)) return true;
            await new Promise((r) => setTimeout(r, 10));
          }
          throw new Error(`stream condition not met; got ${JSON.stringify(stream.raw.slice(-300))}`);
        },
      };
      res.on('data', (c) => {
        stream.raw += c.toString('utf8');
      });
      res.on('end', () => {
        stream.ended = true;
      });
      res.on('error', (e) => {
        stream.error = e;
      });
      res.on('close', () => {
        stream.ended = true;
      });
      resolve(stream);
    });
    req.on('error', reject);
  });
}

export function parseFrames(raw) {
  const frames = [];
  let comments = 0;
  for (const block of raw.split('\n\n')) {
    if (block === '') continue;
    let event = '';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) comments += 1;
      else if (line.startsWith('event:')) event = line.slice(6).trimStart();
      else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
    }
    if (event || data.length) frames.push({ event, data: data.join('\n') });
  }
  return { frames, comments };
}

// A JSON-RPC client like the page's: requests with ids, events, server requests.
export async function openChannel(url) {
  const ws = new WebSocket(url);
  const ch = { ws, events: [], serverRequests: [], pending: new Map(), nextId: 0, closed: false };
  ws.on('message', (data) => {
    const text = data.toString('utf8');
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      ch.events.push({ malformed: text });
      return;
    }
    if (msg.method === 'event') ch.events.push(msg.params);
    else if (msg.method) ch.serverRequests.push(msg);
    else {
      const p = ch.pending.get(msg.id);
      if (!p) return;
      ch.pending.delete(msg.id);
      if (msg.error) p.reject(Object.assign(new Error(msg.error.message), { code: msg.error.code }));
      else p.resolve(msg.result);
    }
  });
  ws.on('close', () => {
    ch.closed = true;
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`upgrade refused: ${res.statusCode}`), { status: res.statusCode })));
  });
  ch.call = (method, params = {}) =>
    new Promise((resolve, reject) => {
      ch.nextId += 1;
      const id = `r${ch.nextId}`;
      ch.pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    });
  ch.reply = (id, result) => ws.send(JSON.stringify({ jsonrpc: '2.0', id: String(id), result }));
  ch.waitFor = async (pred, ms = 3000) => {
    const until = Date.now() + ms;
    while (Date.now() < until) {
      const hit = pred(ch);
      if (hit) return hit;
      await new Promise((r) => setTimeout(r, 5));
    }
    throw new Error(`channel condition not met; events: ${ch.events.map((e) => e.type).join(',')}`);
  };
  ch.waitEvent = (type, ms) => ch.waitFor((c) => c.events.find((e) => e.type === type), ms);
  ch.close = () => ws.close();
  return ch;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

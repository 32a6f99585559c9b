// GET /api/v1/workspace/revision/stream: server-sent events with "revision"
// frames, ": ping" comments as heartbeats, and scripted misbehaviour.
import { fail } from './core.mjs';

const HANDSHAKE_KINDS = ['unauthorized', 'no-stream', 'status'];
const OPEN_KINDS = ['stall', 'drop', 'end', 'malformed', 'long-line'];

export class RevisionStream {
  constructor(service) {
    this.service = service;
    this.streams = new Set();
    this.defaultHeartbeatMs = service.ctx.options.heartbeatMs;
    this.reset();
  }

  reset() {
    this.handshakeScript = [];
    this.openScript = [];
    this.setHeartbeat(this.defaultHeartbeatMs);
  }

  get openCount() {
    return this.streams.size;
  }

  open(ctx) {
    const scripted = this.handshakeScript[0];
    if (scripted) {
      if (scripted.remaining !== Infinity) {
        scripted.remaining -= 1;
        if (scripted.remaining <= 0) this.handshakeScript.shift();
      }
      if (scripted.kind === 'unauthorized') fail(401, 'stream token refused', { error_code: 'token_invalid', error_source: 'auth' });
      if (scripted.kind === 'no-stream') fail(404, 'revision stream not available');
      fail(scripted.status, `scripted stream status ${scripted.status}`);
    }
    this.service.authorize(ctx);
    const { res, req } = ctx;
    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-cache',
      connection: 'keep-alive',
      'x-accel-buffering': 'no',
    });
    res.flushHeaders();
    const stream = { res, req, stalled: false, timer: null, opened: Date.now() };
    this.streams.add(stream);
    res.on('close', () => this.drop(stream));
    res.write(': stream open\n\n');
    this.startHeartbeat(stream);
    const pending = this.openScript.splice(0);
    for (const step of pending) this.applyTo(stream, step);
    return undefined;
  }

  drop(stream) {
    clearInterval(stream.timer);
    this.streams.delete(stream);
  }

  startHeartbeat(stream) {
    clearInterval(stream.timer);
    stream.timer = null;
    if (this.heartbeatMs > 0) {
      stream.timer = setInterval(() => {
        if (!stream.stalled) stream.res.write(': ping\n\n');
      }, this.heartbeatMs);
    }
  }

  setHeartbeat(ms) {
    this.heartbeatMs = ms;
    for (const s of this.streams) this.startHeartbeat(s);
  }

  emit(data, event = 'revision') {
    const lines = String(typeof data === 'string' ? data : JSON.stringify(data))
      .split('\n')
      .map((l) => `data: ${l}`)
      .join('\n');
    return this.emitRaw(`${event ? `event: ${event}\n` : ''}${lines}\n\n`);
  }

  emitRaw(text) {
    let sent = 0;
    for (const s of this.streams) {
      if (s.stalled) continue;
      s.res.write(text);
      sent += 1;
    }
    return sent;
  }

  applyTo(stream, step) {
    const { res } = stream;
    switch (step.kind) {
      case 'stall':
        stream.stalled = true;
        break;
      case 'drop':
        this.drop(stream);
        res.socket?.destroy();
        break;
      case 'end':
        this.drop(stream);
        res.end();
        break;
      case 'malformed':
        res.write('event: revision\ndata: {"domain": "leads", "revision": \n\n');
        break;
      case 'long-line':
        res.write(`event: revision\ndata: ${'x'.repeat(step.bytes)}\n\n`);
        break;
      default:
        break;
    }
  }

  // Handshake kinds wait for the next connections; the others act on the
  // streams that are open now, or on the next one when none is.
  script(order) {
    const kind = order?.kind;
    if (HANDSHAKE_KINDS.includes(kind)) {
      const times = order.times === undefined ? 1 : Number(order.times);
      if (!Number.isInteger(times) || times < 0) fail(422, 'times must be a non-negative integer (0 = until cleared)');
      const status = kind === 'status' ? Number(order.status) : undefined;
      if (kind === 'status' && !(Number.isInteger(status) && status >= 100 && status <= 999)) fail(422, 'status kind needs an HTTP status');
      this.handshakeScript.push({ kind, status, remaining: times === 0 ? Infinity : times });
      return { ok: true, applied: 'next-handshake' };
    }
    if (OPEN_KINDS.includes(kind)) {
      const step = { kind, bytes: Number(order.bytes ?? 1024 * 1024) };
      if (kind === 'long-line' && !(Number.isInteger(step.bytes) && step.bytes > 0)) fail(422, 'bytes must be a positive integer');
      if (this.streams.size === 0) {
        this.openScript.push(step);
        return { ok: true, applied: 'next-stream' };
      }
      const open = [...this.streams];
      for (const s of open) this.applyTo(s, step);
      return { ok: true, applied: 'open-streams', streams: open.length };
    }
    if (kind === 'clear') {
      this.handshakeScript = [];
      this.openScript = [];
      return { ok: true };
    }
    fail(422, `unknown stream kind ${kind}; use ${[...HANDSHAKE_KINDS, ...OPEN_KINDS, 'clear'].join(', ')}`);
    return undefined;
  }

  closeAll() {
    for (const s of [...this.streams]) {
      this.drop(s);
      s.res.end();
    }
  }
}

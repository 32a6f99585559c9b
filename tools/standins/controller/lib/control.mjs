// /__control/ on both servers: one handler over the shared App.
import { fail } from './core.mjs';
import { mailControl } from './mail.mjs';

function bodyOf(ctx) {
  return ctx.rawBody.length ? ctx.json() : {};
}

function requestFilter(query) {
  const server = query.get('server');
  const method = query.get('method');
  const path = query.get('path');
  return (r) => (!server || r.server === server) && (!method || r.method === method.toUpperCase()) && (!path || r.path.startsWith(path));
}

export function makeControl(app) {
  return async (ctx) => {
    const path = ctx.url.pathname.slice('/__control'.length).replace(/\/+$/, '');
    const route = `${ctx.req.method} ${path}`;
    try {
      return await dispatch(app, ctx, route);
    } catch (e) {
      if (e.status) throw e;
      if (e.code !== undefined || e instanceof TypeError) fail(422, e.message);
      throw e;
    }
  };
}

async function dispatch(app, ctx, route) {
  const { hub } = app;
  switch (route) {
    case 'GET /health':
      return { ok: true };
    case 'GET /state':
      return {
        ...app.ready,
        config: app.state.config,
        agent: app.agent.config,
        revisions: app.revisions,
        openStreams: app.data.stream.openCount,
        wsConnections: app.agent.connections.size,
        heartbeatMs: app.data.stream.heartbeatMs,
      };
    case 'POST /faults': {
      const body = bodyOf(ctx);
      const specs = Array.isArray(body) ? body : [body];
      const added = specs.map((s) => hub.addFault(s));
      return { ok: true, faults: added };
    }
    case 'GET /faults':
      return hub.faults;
    case 'DELETE /faults':
      hub.faults = [];
      return { ok: true };
    case 'GET /requests':
      return hub.requests.filter(requestFilter(ctx.query));
    case 'DELETE /requests':
      hub.requests = [];
      return { ok: true };
    case 'POST /cors': {
      const origin = bodyOf(ctx).origin;
      if (typeof origin !== 'string' || origin === '') fail(422, 'origin must be a non-empty string');
      hub.allowedOrigins.add(origin);
      return { ok: true, origins: [...hub.allowedOrigins] };
    }
    case 'DELETE /cors':
      hub.allowedOrigins.clear();
      return { ok: true };
    case 'GET /stats':
      return hub.stats;
    case 'POST /reset':
      app.reset();
      return { ok: true };
    case 'POST /revision': {
      const b = bodyOf(ctx);
      if (b.raw !== undefined) return { ok: true, streams: app.data.stream.emitRaw(String(b.raw)) };
      if (b.data !== undefined) return { ok: true, streams: app.data.stream.emit(b.data, b.event ?? 'revision') };
      if (typeof b.domain !== 'string' || b.domain === '') fail(422, 'domain must be a non-empty string (or give data / raw)');
      if (b.revision !== undefined) {
        if (!Number.isFinite(b.revision)) fail(422, 'revision must be a number');
        app.revisions[b.domain] = b.revision;
        app.seq = Math.max(app.seq, Math.floor(b.revision));
        const streams = app.data.stream.emit({ domain: b.domain, revision: b.revision }, b.event ?? 'revision');
        return { ok: true, revision: b.revision, streams };
      }
      app.bump([b.domain]);
      return { ok: true, revision: app.revisions[b.domain], streams: app.data.stream.openCount };
    }
    case 'POST /stream':
      return app.data.stream.script(bodyOf(ctx));
    case 'POST /heartbeat': {
      const b = bodyOf(ctx);
      if (!Number.isInteger(b.intervalMs) || b.intervalMs < 0) fail(422, 'intervalMs must be a non-negative integer (0 = off)');
      app.data.stream.setHeartbeat(b.intervalMs);
      return { ok: true, intervalMs: b.intervalMs };
    }
    case 'POST /ws':
      return app.agent.script(bodyOf(ctx));
    case 'DELETE /ws':
      app.agent.rules = [];
      return { ok: true };
    case 'POST /ws/send': {
      const b = bodyOf(ctx);
      if (b.frame === undefined) fail(422, 'frame is required (object or text)');
      return { ok: true, connections: app.agent.broadcast(b.frame) };
    }
    case 'GET /ws/messages':
      return app.agent.inbox;
    case 'DELETE /ws/messages':
      app.agent.inbox = [];
      return { ok: true };
    case 'GET /config':
      return app.state.config;
    case 'POST /config':
      return app.setConfig(bodyOf(ctx));
    case 'GET /agent':
      return app.agent.config;
    case 'POST /agent':
      return app.setAgentConfig(bodyOf(ctx));
    case 'POST /tasks/finish': {
      const b = bodyOf(ctx);
      const status = b.status ?? 'completed';
      if (!['completed', 'failed'].includes(status)) fail(422, 'status must be completed or failed');
      const running = app.state.tasks.filter((t) => ['queued', 'accepted', 'running'].includes(t.status) && (!b.task_id || t.task_id === b.task_id));
      if (b.task_id && running.length === 0) fail(404, `no running task ${b.task_id}`);
      for (const t of running) app.data.finishTask(t, status, b.error_message, b.failure_kind);
      return { ok: true, finished: running.map((t) => t.task_id) };
    }
    case 'POST /rotate-token':
      return app.rotateToken(bodyOf(ctx));
    case 'POST /expire-tokens': {
      const server = bodyOf(ctx).server ?? 'any';
      if (server === 'data' || server === 'any') app.data.expireTokens();
      if (server === 'gateway' || server === 'any') app.gateway.expireTokens();
      return { ok: true };
    }
    default:
      if (route.startsWith('POST /mail/')) return mailControl(app, route, bodyOf(ctx)) ?? fail(404, `unknown control route ${route}`);
      fail(404, `unknown control route ${route}`);
  }
  return undefined;
}

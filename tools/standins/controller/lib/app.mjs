// Wires the two servers to one workspace state, the shared hub and the agent.
import * as seedModule from './seed.mjs';
import { Hub, createService, fail, listen } from './core.mjs';
import { DataService } from './data-service.mjs';
import { Gateway } from './gateway.mjs';
import { Agent, DEFAULT_AGENT_CONFIG } from './agent.mjs';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { randomToken } from './util.mjs';

export const DEFAULT_OPTIONS = {
  host: '127.0.0.1',
  gatewayPort: 0,
  dataPort: 0,
  token: null,
  username: 'demo',
  password: 'tirn-demo',
  seed: 'demo',
  profile: 'tirn-agent',
  gated: false,
  dataOpen: false,
  heartbeatMs: 15_000,
  cliVersion: '0.9.3',
  minClientVersion: '0.5.0',
  sudoPassword: '',
  serveJson: null,
  tirnBin: null,
  activeProfile: false,
  leads: null,
};

function baseConfig(options) {
  return {
    gated: options.gated,
    dataTokenRequired: !options.dataOpen,
    staleViews: false,
    autoAdvanceTasks: true,
    taskQueueMs: 1500,
    taskRunMs: 5000,
    previewMs: 1200,
    previewFailure: null,
    complianceWarnings: [],
    healthStatus: 'ok',
  };
}

const CONFIG_TYPES = {
  gated: 'boolean',
  dataTokenRequired: 'boolean',
  staleViews: 'boolean',
  autoAdvanceTasks: 'boolean',
  taskQueueMs: 'number',
  taskRunMs: 'number',
  previewMs: 'number',
  previewFailure: 'object',
  complianceWarnings: 'object',
  healthStatus: 'string',
};

export class App {
  constructor(opts) {
    this.options = { ...DEFAULT_OPTIONS, ...opts };
    if (!this.options.token) this.options.token = randomToken(24);
    this.startToken = this.options.token;
    this.hub = new Hub();
    this.seq = 2;
    this.revisions = { tasks: 1, leads: 2 };
    this.loadSeed();
    const shared = {
      hub: this.hub,
      options: this.options,
      state: () => this.state,
      bump: (domains) => this.bump(domains),
      revisions: () => this.revisions,
      seedModule,
    };
    this.data = new DataService(shared);
    this.agent = new Agent({ ...shared, launchTask: (product, market) => this.data.newTask('discover', { product, market, product_line_id: seedModule.PRODUCT_LINES.find((p) => p.name === product)?.product_line_id ?? '' }) });
    this.gateway = new Gateway({ ...shared, agent: this.agent });
    this.agent.reset();
  }

  loadSeed() {
    this.state = seedModule.buildSeed(this.options.seed, Date.now(), { leads: this.options.leads ?? undefined });
    this.state.config = baseConfig(this.options);
  }

  bump(domains) {
    for (const domain of domains) {
      this.seq += 1;
      this.revisions[domain] = this.seq;
      this.data.stream.emit({ domain, revision: this.seq });
    }
  }

  reset() {
    if (this.options.token !== this.startToken) this.rotateToken({ token: this.startToken });
    this.hub.resetTraffic();
    this.data.reset();
    this.gateway.reset();
    this.loadSeed();
    this.agent.reset();
    // Revisions keep growing across a reset, so that open pages refresh.
    this.bump(['tasks', 'leads', 'mail']);
  }

  // serve.json carries the session token: written whole and readable by the owner only.
  writeServeState(token = this.options.token) {
    const o = this.options;
    if (!o.serveJson || !this.ready) return false;
    const doc = {
      token,
      bindHost: o.host,
      ostrelPort: this.ready.gatewayPort,
      dataPort: this.ready.dataPort,
      ...(o.tirnBin ? { tirnBin: o.tirnBin } : {}),
      installForm: 'dev',
      cliVersion: o.cliVersion,
      minClientVersion: o.minClientVersion,
    };
    mkdirSync(dirname(o.serveJson), { recursive: true });
    const tmp = `${o.serveJson}.${process.pid}.tmp`;
    writeFileSync(tmp, `${JSON.stringify(doc, null, 2)}\n`, { mode: 0o600 });
    renameSync(tmp, o.serveJson);
    return true;
  }

  // What a restart of the tool's services does to its clients: a new session
  // token, the old one refused, open channels cut. `serveState: false` keeps
  // the old token in serve.json, so that the file's token is refused too.
  rotateToken({ token, serveState = true } = {}) {
    if (token !== undefined && (typeof token !== 'string' || token === '')) fail(422, 'token must be a non-empty string');
    if (typeof serveState !== 'boolean') fail(422, 'serveState must be a boolean');
    const previous = this.options.token;
    this.options.token = token ?? randomToken(24);
    if (this.ready) this.ready.token = this.options.token;
    const written = serveState ? this.writeServeState() : false;
    this.agent.closeAll();
    return { ok: true, token: this.options.token, previous, serveState: written };
  }

  setConfig(patch) {
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) fail(422, 'config must be an object');
    for (const [k, v] of Object.entries(patch)) {
      const type = CONFIG_TYPES[k];
      if (!type) fail(422, `unknown config key ${k}`);
      if (v !== null && typeof v !== type) fail(422, `${k} must be a ${type}`);
    }
    Object.assign(this.state.config, patch);
    if (patch.autoAdvanceTasks) this.data.runner.resume();
    return this.state.config;
  }

  setAgentConfig(patch) {
    if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) fail(422, 'agent config must be an object');
    for (const [k, v] of Object.entries(patch)) {
      if (!(k in DEFAULT_AGENT_CONFIG)) fail(422, `unknown agent key ${k}`);
      if (!Number.isFinite(v) || v < 0) fail(422, `${k} must be a non-negative number`);
    }
    Object.assign(this.agent.config, patch);
    return this.agent.config;
  }

  async start(control) {
    const { host } = this.options;
    this.gatewayServer = createService({ name: 'gateway', hub: this.hub, router: this.gateway.router, control, onUpgrade: (req, socket, head) => this.gateway.upgrade(req, socket, head) });
    this.dataServer = createService({ name: 'data', hub: this.hub, router: this.data.router, control });
    const gatewayPort = await listen(this.gatewayServer, host, this.options.gatewayPort);
    const dataPort = await listen(this.dataServer, host, this.options.dataPort);
    const urlHost = host === '0.0.0.0' || host === '::' ? '127.0.0.1' : host.includes(':') ? `[${host}]` : host;
    this.ready = {
      gatewayPort,
      dataPort,
      gatewayUrl: `http://${urlHost}:${gatewayPort}`,
      dataServiceUrl: `http://${urlHost}:${dataPort}`,
      token: this.options.token,
    };
    return this.ready;
  }

  async stop() {
    this.data.close();
    this.agent.closeAll();
    await Promise.all([this.gatewayServer?.closeAll(), this.dataServer?.closeAll()]);
  }
}

#!/usr/bin/env node
// Stand-in controller: the agent gateway and the data service on loopback,
// with seeded demo data and scriptable faults. Prints one JSON line when
// ready and runs until SIGTERM or SIGINT.
import { mkdirSync, renameSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { App, DEFAULT_OPTIONS } from './lib/app.mjs';
import { makeControl } from './lib/control.mjs';

const USAGE = `usage: node main.mjs [--host 127.0.0.1] [--gateway-port N] [--data-port N] [--token T]
                    [--username U] [--password P] [--serve-json PATH] [--tirn-bin PATH]
                    [--seed demo|empty] [--profile NAME] [--write-active-profile] [--gated]
                    [--data-open] [--heartbeat-ms N] [--sudo-password P]`;

function parseArgs(argv) {
  const opts = {};
  const value = (i, flag) => {
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    return argv[i + 1];
  };
  const port = (text, flag) => {
    const n = Number(text);
    if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${flag} must be a port number (0 picks a free one)`);
    return n;
  };
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i];
    switch (flag) {
      case '--host':
        opts.host = value(i, flag);
        i += 1;
        break;
      case '--gateway-port':
        opts.gatewayPort = port(value(i, flag), flag);
        i += 1;
        break;
      case '--data-port':
        opts.dataPort = port(value(i, flag), flag);
        i += 1;
        break;
      case '--token':
        opts.token = value(i, flag);
        if (opts.token === '') throw new Error('--token must not be empty');
        i += 1;
        break;
      case '--username':
        opts.username = value(i, flag);
        i += 1;
        break;
      case '--password':
        opts.password = value(i, flag);
        i += 1;
        break;
      case '--serve-json':
        opts.serveJson = value(i, flag);
        i += 1;
        break;
      case '--tirn-bin':
        opts.tirnBin = value(i, flag);
        i += 1;
        break;
      case '--seed':
        opts.seed = value(i, flag);
        if (!['demo', 'empty'].includes(opts.seed)) throw new Error('--seed must be demo or empty');
        i += 1;
        break;
      case '--profile':
        opts.profile = value(i, flag);
        i += 1;
        break;
      case '--write-active-profile':
        opts.activeProfile = true;
        break;
      case '--gated':
        opts.gated = true;
        break;
      case '--data-open':
        opts.dataOpen = true;
        break;
      case '--heartbeat-ms':
        opts.heartbeatMs = Number(value(i, flag));
        if (!Number.isInteger(opts.heartbeatMs) || opts.heartbeatMs < 0) throw new Error('--heartbeat-ms must be a non-negative integer');
        i += 1;
        break;
      case '--sudo-password':
        opts.sudoPassword = value(i, flag);
        i += 1;
        break;
      case '--help':
      case '-h':
        process.stdout.write(`${USAGE}\n`);
        process.exit(0);
        break;
      default:
        throw new Error(`unknown argument ${flag}`);
    }
  }
  return opts;
}

// serve.json carries the session token: written whole and readable by the owner only.
function writeServeJson(path, app, ready) {
  const o = app.options;
  const doc = {
    token: ready.token,
    bindHost: o.host,
    ostrelPort: ready.gatewayPort,
    dataPort: ready.dataPort,
    ...(o.tirnBin ? { tirnBin: o.tirnBin } : {}),
    installForm: 'dev',
    cliVersion: o.cliVersion,
    minClientVersion: o.minClientVersion,
  };
  mkdirSync(dirname(path), { recursive: true });
  const tmp = `${path}.${process.pid}.tmp`;
  writeFileSync(tmp, `${JSON.stringify(doc, null, 2)}\n`, { mode: 0o600 });
  renameSync(tmp, path);
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`${e.message}\n${USAGE}\n`);
    process.exit(2);
  }
  const app = new App({ ...DEFAULT_OPTIONS, ...opts });
  let ready;
  try {
    ready = await app.start(makeControl(app));
  } catch (e) {
    process.stderr.write(`[standin] cannot listen: ${e.message}\n`);
    process.exit(1);
  }
  const written = [];
  let stopping = false;
  const stop = async (signal) => {
    if (stopping) return;
    stopping = true;
    process.stderr.write(`[standin] ${signal}: shutting down\n`);
    for (const f of written) rmSync(f, { force: true });
    const force = setTimeout(() => process.exit(0), 3000);
    force.unref();
    await app.stop();
    process.exit(0);
  };
  // Installed before the ready line: a signal sent right after it must not
  // meet the default action and leave serve.json behind.
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  if (app.options.serveJson) {
    writeServeJson(app.options.serveJson, app, ready);
    written.push(app.options.serveJson);
    if (app.options.activeProfile) {
      const file = join(dirname(app.options.serveJson), 'active_profile');
      if (!existsSync(file)) {
        writeFileSync(file, `${app.options.profile}\n`);
        written.push(file);
      }
    }
  }
  process.stdout.write(`${JSON.stringify(ready)}\n`);
}

main();

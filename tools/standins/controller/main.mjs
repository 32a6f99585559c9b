#!/usr/bin/env node
// Stand-in controller: the agent gateway and the data service on loopback,
// with seeded demo data and scriptable faults. Prints one JSON line when
// ready and runs until SIGTERM or SIGINT.
import { rmSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { App, DEFAULT_OPTIONS } from './lib/app.mjs';
import { makeControl } from './lib/control.mjs';

const USAGE = `usage: node main.mjs [--host 127.0.0.1] [--gateway-port N] [--data-port N] [--token T]
                    [--username U] [--password P] [--serve-json PATH] [--tirn-bin PATH]
                    [--seed demo|empty] [--profile NAME] [--write-active-profile] [--gated]
                    [--data-open] [--heartbeat-ms N] [--sudo-password P] [--leads N]`;

const portValue = (text, flag) => {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`${flag} must be a port number (0 picks a free one)`);
  return n;
};
const nonEmpty = (text, flag) => {
  if (text === '') throw new Error(`${flag} must not be empty`);
  return text;
};
const oneOf = (...allowed) => (text, flag) => {
  if (!allowed.includes(text)) throw new Error(`${flag} must be ${allowed.join(' or ')}`);
  return text;
};
const millis = (text, flag) => {
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0) throw new Error(`${flag} must be a non-negative integer`);
  return n;
};
const asIs = (text) => text;

// flag -> [option key, reader of its value] (no reader: a switch)
const FLAGS = {
  '--host': ['host', nonEmpty],
  '--gateway-port': ['gatewayPort', portValue],
  '--data-port': ['dataPort', portValue],
  '--token': ['token', nonEmpty],
  '--username': ['username', asIs],
  '--password': ['password', asIs],
  '--serve-json': ['serveJson', nonEmpty],
  '--tirn-bin': ['tirnBin', nonEmpty],
  '--seed': ['seed', oneOf('demo', 'empty')],
  '--profile': ['profile', nonEmpty],
  '--write-active-profile': ['activeProfile'],
  '--gated': ['gated'],
  '--data-open': ['dataOpen'],
  '--heartbeat-ms': ['heartbeatMs', millis],
  '--sudo-password': ['sudoPassword', asIs],
  '--leads': ['leads', millis],
};

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i];
    if (flag === '--help' || flag === '-h') {
      process.stdout.write(`${USAGE}\n`);
      process.exit(0);
    }
    const entry = FLAGS[flag];
    if (!entry) throw new Error(`unknown argument ${flag}`);
    const [key, read] = entry;
    if (!read) {
      opts[key] = true;
      continue;
    }
    if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
    opts[key] = read(argv[i + 1], flag);
    i += 1;
  }
  return opts;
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
    app.writeServeState();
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

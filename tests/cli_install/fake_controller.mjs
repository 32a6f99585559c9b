// A minimal service controller for the role tests: writes serve.json, prints
// its ready line and runs until SIGTERM, removing serve.json on the way out.
import fs from 'node:fs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const serveJson = opt('--serve-json');
const dataPort = Number(opt('--data-port', '9719'));
const ready = {
  gatewayPort: 18787,
  dataPort,
  gatewayUrl: 'http://127.0.0.1:18787',
  dataServiceUrl: `http://127.0.0.1:${dataPort}`,
  token: 'fake-token',
};
fs.writeFileSync(serveJson, JSON.stringify({ token: ready.token, bindHost: '127.0.0.1', ostrelPort: ready.gatewayPort,
  dataPort, tirnBin: opt('--tirn-bin') }));
console.log(JSON.stringify(ready));
process.on('SIGTERM', () => {
  fs.rmSync(serveJson, { force: true });
  process.exit(0);
});
setInterval(() => {}, 1 << 30);

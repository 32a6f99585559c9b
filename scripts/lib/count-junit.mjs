// Sums test cases of the JUnit files given: prints "<passed> <failed>".
// Skipped cases count as neither.
import { readFileSync } from 'node:fs';

let passed = 0;
let failed = 0;
for (const file of process.argv.slice(2)) {
  const xml = readFileSync(file, 'utf8');
  const cases = xml.match(/<testcase\b[^>]*?(\/>|>[\s\S]*?<\/testcase>)/g) ?? [];
  for (const c of cases) {
    if (/<(failure|error)\b/.test(c)) failed += 1;
    else if (/<skipped\b/.test(c) || /status="(notrun|disabled|skipped)"/.test(c)) continue;
    else passed += 1;
  }
}
console.log(`${passed} ${failed}`);

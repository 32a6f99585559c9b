// @vitest-environment node
import { fileURLToPath } from 'node:url';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const eslint = new ESLint({ cwd: fileURLToPath(new URL('..', import.meta.url)) });
// The first case loads the whole lint set-up (parsers, plugins, the config),
// which takes far beyond the default 5 s on a loaded two-core machine.
const LINT_BUDGET_MS = 120_000;

/** The import-direction complaints the page's lint makes about `code` placed at `filePath`. */
async function directionMessages(filePath: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath });
  return result!.messages.filter((m) => m.ruleId === 'no-restricted-imports' || m.ruleId === 'no-restricted-syntax').map((m) => m.message);
}

describe('imports between page areas run one way', () => {
  it.each([
    ['settings reads mail', 'src/settings/probe.ts', "import '@/mail/requests';", 'settings/ imports no other area.'],
    ['settings reads the shell', 'src/settings/components/probe.ts', "import { useVersionGate } from '@/shell/versionGate';\nvoid useVersionGate;", 'settings/ imports no other area.'],
    ['settings reads tasks on its own line', 'src/settings/probe.ts', "import '@/tasks/enrich';", 'settings/ imports no other area.'],
    ['mail reads leads', 'src/mail/probe.ts', "import '@/leads/selectionBasket';", 'mail/ imports only the areas below it: settings, tasks, chat.'],
    ['mail passes leads on', 'src/mail/probe.ts', "export * from '@/leads/leadsData';", 'mail/ imports only the areas below it: settings, tasks, chat.'],
    ['leads climbs into the shell', 'src/leads/components/batch/probe.ts', "import '../../../shell/workspace';", 'leads/ imports only the areas below it: mail, settings, tasks, chat.'],
    ['tasks loads leads later', 'src/tasks/probe.ts', "void import('@/leads/leadsView');", 'tasks/ imports no other area.'],
    ['chat reads the shell by its folder alone', 'src/chat/probe.ts', "import '@/shell';", 'chat/ imports no other area.'],
    ['a lower layer reads an area', 'src/data/probe.ts', "import '@/automation/probes';", 'data/, shared/, bindings/ and framework/ do not import an area.'],
    ['a lower layer climbs into an area', 'src/shared/components/probe.ts', "import '../../chat/markdown';", 'data/, shared/, bindings/ and framework/ do not import an area.'],
  ])('refuses %s', async (_name, filePath, code, message) => {
    expect(await directionMessages(filePath, code)).toEqual([expect.stringContaining(message)]);
  }, LINT_BUDGET_MS);

  it.each([
    ['the shell reads every area', 'src/shell/probe.ts', "import '@/leads/leadsView';\nimport '@/automation/probes';\nvoid import('@/chat/index');"],
    ['leads read mail and tasks', 'src/leads/probe.ts', "import '@/mail/requests';\nimport '@/tasks/enrich';"],
    ['mail reads settings and the lower layers', 'src/mail/components/probe.ts', "import '@/settings/outputs';\nimport '@/data/mailVocabulary';\nimport '@/shared/selectionBasket';"],
    ['an area climbs within itself', 'src/leads/components/batch/probe.ts', "import '../../selectionBasket';\nimport '../../review/reviewQueue';"],
    ['a lower layer reads another', 'src/data/probe.ts', "import '@/shared/toolErrors';\nimport '../bindings/commands';"],
  ])('lets %s', async (_name, filePath, code) => {
    expect(await directionMessages(filePath, code)).toEqual([]);
  }, LINT_BUDGET_MS);
});

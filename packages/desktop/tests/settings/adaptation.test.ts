import { describe, expect, it } from 'vitest';
import type { commands } from '@/bindings/commands';
import type { CliSpawnOutcome } from '@/bindings/records';
import { createAdaptationCard, fieldName, snapshotJson, type AdaptationEntry } from '@/settings/adaptation';

const entry = (key: string, over: Partial<AdaptationEntry> = {}): AdaptationEntry => ({
  key,
  status: 'draft',
  source: '源',
  source_sha256: 'sha',
  candidate_revision: 1,
  candidate_text: 'old',
  confirmed_text: null,
  previous_confirmed_text: null,
  review_text: null,
  direct_text: null,
  candidate_origin: 'manual',
  candidate_prompt_version: null,
  confirmed_origin: null,
  confirmed_prompt_version: null,
  ...over,
});
const ok = (stdout: unknown, exitCode = 0, stderr = ''): { status: 'ok'; data: CliSpawnOutcome } => ({
  status: 'ok',
  data: { exitCode, stdout: typeof stdout === 'string' ? stdout : JSON.stringify(stdout), stderr, timedOut: false },
});

/** A tool with a list of entries the test changes between calls; every call is recorded. */
function tool(initial: AdaptationEntry[]) {
  let entries = initial;
  const calls: [string, ...unknown[]][] = [];
  let release: (() => void) | null = null;
  const fake = {
    spawnTirnMailProfileAdaptationShow: async () => (calls.push(['show']), ok({ target_language: 'en', entries })),
    spawnTirnMailProfileAdaptationGenerate: (id: string, all: boolean, fields: string[]) => {
      calls.push(['generate', all, fields]);
      return new Promise((resolve) => (release = () => resolve(ok('{}'))));
    },
    spawnTirnMailProfileAdaptationCancel: async () => (calls.push(['cancel']), true),
    spawnTirnMailProfileAdaptationSet: async (field: string, text: string, rev: number) => {
      calls.push(['set', field, text, rev]);
      return ok(entry(field, { candidate_text: text, candidate_revision: rev + 1 }));
    },
    spawnTirnMailProfileAdaptationConfirm: async (field: string, rev: number) => (calls.push(['confirm', field, rev]), ok('{}')),
    spawnTirnMailProfileAdaptationDiscard: async (field: string, rev: number) => (calls.push(['discard', field, rev]), ok('{}')),
    spawnTirnMailProfileAdaptationRestore: async (field: string, snap: string, rev: number) => (calls.push(['restore', field, snap, rev]), ok('{}')),
  };
  return {
    card: createAdaptationCard(fake as unknown as typeof commands),
    calls,
    setEntries: (next: AdaptationEntry[]) => (entries = next),
    finishGenerate: () => release?.(),
  };
}

describe('adaptation card', () => {
  it('names fields', () => {
    expect(
      [entry('brand_short'), entry('advantages:0'), entry('product_line:x', { source: ' 泵 ' }), entry('product_line:y', { source: ' ' }), entry('zz')].map(fieldName),
    ).toEqual(['品牌名称', '竞争优势 1', '产品线「泵」', '未命名产品线', '其他英文内容']);
  });

  it('confirming an unchanged candidate sends only the confirm; an edited one sets first', async () => {
    const t = tool([entry('brand_short'), entry('business_description', { candidate_revision: 4 })]);
    await t.card.load();
    await t.card.confirm('brand_short');
    t.card.edit('business_description', 'new text');
    await t.card.confirm('business_description');
    expect(t.calls.filter(([n]) => n !== 'show')).toEqual([
      ['confirm', 'brand_short', 1],
      ['set', 'business_description', 'new text', 4],
      ['confirm', 'business_description', 5],
    ]);
  });

  it('a reload after one field changed keeps the unsaved edits of the others', async () => {
    const t = tool([entry('brand_short'), entry('business_description')]);
    await t.card.load();
    t.card.edit('brand_short', 'typed, not saved');
    t.card.edit('business_description', 'saved text');
    await t.card.saveCandidate('business_description');
    t.setEntries([entry('brand_short'), entry('business_description', { candidate_text: 'from tool', candidate_revision: 2 })]);
    await t.card.load('business_description');
    expect(t.card.edited.brand_short).toBe('typed, not saved');
    expect(t.card.edited.business_description).toBe('from tool');
  });

  it('a cancelled generation restores the earlier candidate only when its own candidate landed', async () => {
    const before = [entry('brand_short', { candidate_revision: 1 }), entry('business_description', { candidate_revision: 7 })];
    const t = tool(before);
    await t.card.load();
    const run = t.card.generateAll();
    expect(t.card.runState.brand_short).toBe('generating');
    await t.card.cancel('business_description');
    expect([t.card.runState.brand_short, t.card.runState.business_description]).toEqual(['canceled', 'canceled']);
    // The run got as far as the first field; the second was changed by hand meanwhile.
    t.setEntries([
      entry('brand_short', { candidate_revision: 2, candidate_text: '[EN] 源', candidate_origin: 'generated', candidate_prompt_version: 3 }),
      entry('business_description', { candidate_revision: 8, candidate_text: 'hand', candidate_origin: 'manual' }),
    ]);
    t.finishGenerate();
    await run;
    const restores = t.calls.filter(([n]) => n === 'restore');
    expect(restores).toEqual([['restore', 'brand_short', snapshotJson({ source_sha256: 'sha', candidate_revision: 1, candidate: { target_text: 'old', origin: 'manual', prompt_version: null } }), 2]]);
    expect(restores[0]![2]).toBe('{"source_sha256":"sha","candidate":{"target_text":"old","origin":"manual","prompt_version":null}}');
  });

  it.each([
    ['report in another language', ok({ target_language: 'de', entries: [] }), '英文开发信版本格式与桌面端不一致。', null],
    ['payload without message', ok('', 1, '{"error_code":"llm_unconfigured","error_source":"llm"}'), '英文开发信版本操作失败。', 'llm_unconfigured'],
    ['JSON plus other text is plain text', ok('', 1, '{"error_code":"x","error_source":"y"} trailing'), '英文开发信版本操作失败。', null],
  ])('load: %s', async (_name, reply, text, code) => {
    const card = createAdaptationCard({ spawnTirnMailProfileAdaptationShow: async () => reply } as unknown as typeof commands);
    await card.load();
    expect(card.cardError.value).toBe(text);
    expect(card.problem.value?.error_code ?? null).toBe(code);
  });
});

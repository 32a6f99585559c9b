import { describe, expect, it } from 'vitest';
import {
  customerTypeGroups,
  emptyBusinessForm,
  legacyToForm,
  regionChoices,
  toBusinessPayload,
  toggleValue,
  validateBusinessForm,
} from '@/settings/business';
import { CRON_TEXTS, cronChange, cronSummary, readToolList, skillStateText } from '@/settings/jobs';
import { llmSetView, llmStatusLines, missingLlmFields } from '@/settings/llm';
import { cronReportSchema, type LlmStatusReport } from '@/settings/outputs';
import { insertTemplateVariable, shownFooter, spintaxBalanced, validateTemplateDraft } from '@/settings/templates';

const report = (over: Partial<LlmStatusReport> = {}, platform: Partial<LlmStatusReport['platform']> = {}): LlmStatusReport => ({
  local: { configured: true, api_key_masked: null, base_url: null, model: 'deepseek-chat', provider: 'deepseek', plan: 'payg' },
  platform: { state: 'configured', detail: null, provider: 'glm', plan: 'coding', model: null, api_key_masked: null, ...platform },
  in_sync: false,
  ok: true,
  ...over,
});

describe('LLM status lines', () => {
  it.each([
    ['configured both sides', report(), 'DeepSeek / 按量付费 / deepseek-chat', '已配置 · 智谱 GLM / Coding 会员 / —', '未同步', true],
    ['unreachable with detail', report({ in_sync: null }, { state: 'unreachable', detail: ' 超时 ' }), 'DeepSeek / 按量付费 / deepseek-chat', '状态未知（超时）', '未知（平台不可达或两侧未配置）', false],
    ['unreachable without detail', report({}, { state: 'unreachable', detail: '  ' }), 'DeepSeek / 按量付费 / deepseek-chat', '状态未知（平台不可达）', '未同步', true],
    ['missing on the platform', report({ in_sync: true }, { state: 'missing' }), 'DeepSeek / 按量付费 / deepseek-chat', '未配置（平台无记录）', '已同步', false],
    ['no account key', report({}, { state: 'no_api_key' }), 'DeepSeek / 按量付费 / deepseek-chat', '无法探测（未配置账号密钥）', '未同步', true],
    [
      'local not configured and out of sync: no sync button',
      report({ local: { configured: false, api_key_masked: null, base_url: null, model: null, provider: 'other', plan: null } }),
      '未配置（本机 .env 无 LLM_API_KEY）',
      '已配置 · 智谱 GLM / Coding 会员 / —',
      '未同步',
      false,
    ],
  ])('%s', (_name, r, local, platform, sync, canSync) => {
    expect(llmStatusLines(r)).toEqual({ local, platform, sync, canSync });
  });

  it('names the missing fields in order on trimmed values', () => {
    expect(missingLlmFields({ provider: ' ', plan: 'payg', model: '', key: '  ' })).toEqual(['服务商', '模型', '密钥']);
  });
});

describe('LLM change results', () => {
  const ok = (stderr = '') => ({ ok: true as const, stdout: '{}', stderr });
  const receipt = (status: 'done' | 'partial') => ({ status, provider: 'kimi', plan: 'token', model: 'kimi-k2', uploaded: status === 'done' });
  it.each([
    ['failure', { ok: false as const, code: 'unknown' as const, message: '未知的服务商：x' }, null, 'error', '未知的服务商：x'],
    ['unreadable receipt', ok(' warn '), null, 'error', 'warn'],
    ['unreadable receipt, no stderr', ok(), null, 'error', '命令已退出，但回执无法解析。'],
    ['done', ok(), receipt('done'), 'ok', '模型已更新：Kimi / Token 套餐 / kimi-k2（客户机与云端均已同步）'],
    [
      'partial with only a tool hint on stderr',
      ok('请运行 `tirn llm sync` 重试'),
      receipt('partial'),
      'warning',
      '客户机配置已写入（Kimi / Token 套餐 / kimi-k2）。\n云端上传失败（本机已保存）。请在上方『当前状态』点『同步到平台』重试。',
    ],
    [
      'partial with a reason',
      ok('平台上传失败。请运行 `tirn llm sync` 重试'),
      receipt('partial'),
      'warning',
      '客户机配置已写入（Kimi / Token 套餐 / kimi-k2）。\n平台上传失败。\n云端上传失败（本机已保存）。请在上方『当前状态』点『同步到平台』重试。',
    ],
  ])('%s', (_name, outcome, r, severity, body) => {
    expect(llmSetView(outcome, r)).toEqual({ severity, body });
  });
});

describe('business form', () => {
  const form = () => ({ ...emptyBusinessForm(), companyNameEn: 'Jia Co', businessDescription: 'pumps' });
  it.each([
    ['complete', {}, []],
    ['accented Latin passes', { companyNameEn: 'Société Générale' }, []],
    ['Chinese in the English name', { companyNameEn: 'Jia 甲' }, ['英文公司全称只能包含 Latin 字母、数字、空白和标点']],
    ['everything missing in order', { companyNameEn: ' ', businessDescription: '', targetCustomerTypes: [] }, ['英文公司全称不能为空', '主营业务不能为空', '至少选择一种目标客户类型']],
    [
      'row with only a model',
      { productLines: [{ productLineId: 'a', name: '', models: ['', ''], hsCode: '' }, { productLineId: 'b', name: ' ', models: ['M1'], hsCode: '' }] },
      ['产品线第 2 行缺少产品名'],
    ],
  ])('%s', (_name, over, issues) => {
    expect(validateBusinessForm({ ...form(), ...over })).toEqual(issues);
  });

  it('builds the payload: trimmed, empties and blank rows dropped, ids kept', () => {
    const payload = toBusinessPayload({
      ...form(),
      companyNameZh: ' 甲 ',
      advantages: [' fast ', ' '],
      productLines: [
        { productLineId: 'keep-id', name: ' Pump ', models: [' M1 ', ''], hsCode: ' 8413 ' },
        { productLineId: 'blank', name: ' ', models: [' '], hsCode: '' },
      ],
      targetRegions: ['欧洲', ''],
    });
    expect(payload).toMatchObject({
      company_name_zh: '甲',
      advantages: ['fast'],
      product_lines: [{ product_line_id: 'keep-id', name: 'Pump', models: ['M1'], hs_code: '8413' }],
      target_regions: ['欧洲'],
      target_customer_types: ['distributor', 'importer'],
    });
  });

  it('a legacy profile fills the Chinese name only, and the English name issue comes first', () => {
    const f = legacyToForm({
      company_name: '甲公司',
      brand_short: '',
      business_description: 'pumps',
      advantages: [],
      product_lines: [],
      target_regions: [],
      target_customer_types: ['importer'],
      legacy: true,
    });
    expect([f.companyNameZh, f.companyNameEn]).toEqual(['甲公司', '']);
    expect(validateBusinessForm(f)[0]).toBe('英文公司全称不能为空');
  });

  it('choice lists put stored values first and group customer types', () => {
    expect(regionChoices(['火星', '欧洲'], ['欧洲', '北美'])).toEqual([
      { value: '火星', existing: true },
      { value: '欧洲', existing: false },
      { value: '北美', existing: false },
    ]);
    const groups = customerTypeGroups(['wholesaler'], [
      { value: 'service_provider', label: '服务提供商', group: 'other' },
      { value: 'distributor', label: '分销商', group: 'buyer' },
    ]);
    expect(groups.map((g) => [g.label, g.options.map((o) => o.text)])).toEqual([
      ['买方 / 渠道', ['分销商（Distributor）']],
      ['其他', ['wholesaler（既有值）', '服务提供商（Service provider）']],
    ]);
    expect(toggleValue(['欧洲', '北美', '欧洲'], '欧洲', false)).toEqual(['北美']);
  });
});

describe('a list read the tool refused', () => {
  it.each([
    ['a path and a command hint', '/home/u/.tirn/bin/tirn: cron 服务未启动。请运行 `tirn serve start` 后重试', '读取定时任务清单失败。（详情：'],
    ['no words at all', '  ', '读取定时任务清单失败。'],
  ])('reads plain Chinese first with %s', async (_n, stderr, start) => {
    const read = await readToolList(async () => ({ status: 'ok' as const, data: { exitCode: 1, stdout: '', stderr, timedOut: false } }), cronReportSchema, CRON_TEXTS);
    expect(read.ok).toBe(false);
    const text = read.ok ? '' : read.error;
    expect(text.startsWith(start)).toBe(true);
    expect(text).not.toContain('/home/u');
    expect(text).not.toContain('tirn serve start');
  });
});

describe('skills and scheduled jobs', () => {
  it.each([
    [{ enabled: true, synced: true }, '已启用'],
    [{ enabled: true, synced: false }, '已启用（profile 侧未就位——下次同步会补齐）'],
    [{ enabled: false, synced: true }, '已停用（profile 侧仍有副本）'],
    [{ enabled: false, synced: false }, '已停用'],
  ])('skill %j', (skill, text) => expect(skillStateText(skill)).toBe(text));

  const job = (over = {}) => ({ job_id: 'j', name: 'n', schedule: 'every 1h', deliver: 'local', status: 'active', managed: true, ...over });
  it.each([
    [job(), 'every 1h · 投递 local · 执行中'],
    [job({ deliver: 'telegram,local', status: 'archived' }), 'every 1h · 投递 telegram,local（多目标） · archived'],
    [job({ schedule: ' ', deliver: '', status: ' ' }), '（未设置） · 投递 （未设置） · （未知）'],
  ])('summary %#', (j, text) => expect(cronSummary(j)).toBe(text));

  it.each([
    ['nothing', '', ' ', 'keep', null],
    ['only a pause', '', '', 'disabled', { job: 'n', schedule: null, deliver: null, enabled: false }],
    ['schedule and resume', ' every 5m ', '', 'enabled', { job: 'n', schedule: 'every 5m', deliver: null, enabled: true }],
  ] as const)('change: %s', (_name, schedule, deliver, toggle, expected) => {
    expect(cronChange(' n ', schedule, deliver, toggle)).toEqual(expected);
  });
});

describe('template drafts', () => {
  it.each([
    ['blank subject only reports that', { subject: '  ', body: 'Hi' }, 'basic', ['subject 不能为空。']],
    ['five words', { subject: 'a b c d e', body: 'Hi' }, 'basic', ['subject 需为 1–4 个词（当前 5）。']],
    ['too long', { subject: 'x'.repeat(121), body: 'y'.repeat(5001) }, 'basic', ['subject 超过 120 字符。', '正文超过 5000 字符。']],
    ['brace in basic mode', { subject: 'Hi', body: 'Hello {a|b}' }, 'basic', ['正文 含 { } ——基础模式只支持纯文本与变量；spintax 请切到高级模式。']],
    ['paired braces in advanced mode', { subject: '{Hi|Hello}', body: 'Hello {a|b}' }, 'advanced', []],
    ['one closing brace too many', { subject: 'Hi', body: 'a}b{c}' }, 'advanced', ['正文 的 spintax 括号不配对（{ 与 } 数量不一致）。']],
  ] as const)('%s', (_name, draft, mode, issues) => {
    expect(validateTemplateDraft(draft, mode)).toEqual(issues);
  });

  it('spintax balance never goes below zero', () => {
    expect(spintaxBalanced('}{')).toBe(false);
    expect(spintaxBalanced('{{}}')).toBe(true);
  });

  it.each([
    ['at the start', 'Hello', 0, { text: '$brandHello', cursor: 6 }],
    ['no text area', 'Hi ', null, { text: 'Hi $brand', cursor: 9 }],
    ['cursor past the end is clamped', 'Hi', 99, { text: 'Hi$brand', cursor: 8 }],
  ])('insert variable %s', (_name, body, cursor, expected) => {
    expect(insertTemplateVariable(body, 'brand', cursor)).toEqual(expected);
  });

  it('footer separator lines are emptied', () => {
    expect(shownFooter('\n---\nJia Co\n--- \n')).toBe('Jia Co\n---');
  });
});

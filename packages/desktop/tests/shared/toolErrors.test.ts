import { describe, expect, it } from 'vitest';
import {
  businessConfigErrorText,
  businessConfigTexts,
  friendlyToolError,
  parseToolErrorPayload,
  repairPanelFor,
  sanitizeToolError,
  stripCliHints,
  toolErrorReplacements,
} from '@/shared/toolErrors';

const FB = '兜底';

describe('sanitizeToolError', () => {
  it.each([
    ['absent text', undefined, FB],
    ['only a home path', '/home/ana/.tirn/profiles/default/business.json', FB],
    ['path after a Chinese colon keeps the colon', '读取失败：/Users/ana/x.json，请检查', '读取失败：，请检查'],
    ['path in quotes', "无法写入 '/tmp/tirn-1/out.json'", "无法写入 ''"],
    ['path after equals', 'file=/var/lib/tirn/a.json missing', 'file= missing'],
    ['windows and tilde paths', '写入 C:\\Users\\ana\\b.json 和 ~/x/y 失败', '写入 和 失败'],
    ['a path glued to a word is not a path', 'see/home/ana', 'see/home/ana'],
    ['two lines, the second a tool command', '业务画像已过期。\n请运行 `tirn onboard` 重新生成', '业务画像已过期。'],
    ['business file name and type', 'Business.json 解析失败；BusinessInfo 缺失; businessinfo stays', '业务画像 解析失败；业务画像 缺失; businessinfo stays'],
    ['not-found tag removed', '[NOT-FOUND]   模板 x', '模板 x'],
    ['space collapsed, none after punctuation', '第一句。  第二句：\n  细节  a:  b', '第一句。第二句：细节 a:b'],
    ['profile conflict phrase', 'Profile 归属冲突: a vs b', '当前 Profile 配置不一致，请到 Profile 设置检查后重试。'],
    ['home then active_profile on one line', 'OSTREL_HOME=/x 与 active_profile=y 不一致', '当前 Profile 配置不一致，请到 Profile 设置检查后重试。'],
    ['reverse order also', 'active_profile 与 ostrel_home 不同', '当前 Profile 配置不一致，请到 Profile 设置检查后重试。'],
    ['on different lines no conflict', 'OSTREL_HOME 已设置\nactive_profile 为 default', 'OSTREL_HOME 已设置 active_profile 为 default'],
    ['reserved names without conflict phrase', 'profile default 已存在', 'profile default 已存在'],
  ])('%s', (_name, text, expected) => {
    expect(sanitizeToolError(text, FB)).toBe(expected);
  });
});

describe('friendlyToolError replacements, in order', () => {
  // One row per replacement, in table order; each input is what the tool writes.
  const rows: [string, string][] = [
    ['product_line:3fa85f64-5717 不存在', '产品线 不存在'],
    ['候选 revision 已过期', '英文候选版本 已过期'],
    ['源 hash 不一致', '内容校验信息 不一致'],
    ['prompt version 太旧；prompt版本 不符', '英文内容版本 太旧；英文内容版本 不符'],
    ['advantages:0 为空', '竞争优势 1 为空'],
    ['advantages[2] 太长', '竞争优势 3 太长'],
    ['advantages 不能为空', '竞争优势 不能为空'],
    ['product_lines[1].models 为空', '产品线 为空'],
    ['product_line.hs_code 格式错', '产品线 格式错'],
    ['brand_short 太长', '品牌名称 太长'],
    ['business_description 为空', '主营业务描述 为空'],
    ['company_name_zh 为空', '中文公司全称 为空'],
    ['company_name_en 为空', '英文公司全称 为空'],
    ['company_name 为空', '公司名称 为空'],
    ['product_line_id 未知', '产品线 未知'],
    ['PRODUCT_LINES 为空', '产品线 为空'],
    ['models 为空', '型号 为空'],
    ['hs_code 非法', 'HS 编码 非法'],
    ['target_regions 为空', '目标区域 为空'],
    ['target_customer_type 未知', '目标客户类型 未知'],
    ['target_language 不支持', '目标语言 不支持'],
    ['entries 为空', '英文内容 为空'],
    ['profile-adaptations.json 损坏，catalog.json 与 IDENTITY.md 不一致', '业务画像 损坏，业务画像 与 业务画像 不一致'],
    ['candidate_revision 与 source_sha256 不符', '英文内容版本 与 英文内容版本 不符'],
    ['business_schema_legacy', '业务画像'],
    ['translation_failed: 超时', '英文内容生成:超时'],
    ['任务 3FA85F64-5717-4562-B3FC-2C963F66AFA6 失败', '任务 相关标识 失败'],
  ];

  it('has one row per replacement', () => {
    expect(rows).toHaveLength(toolErrorReplacements.length);
  });

  it.each(rows.map((row, i) => [i + 1, ...row]))('#%i %s', (_n, text, expected) => {
    expect(friendlyToolError(text, FB)).toBe(expected);
  });

  it.each([
    ['brace start, not even JSON', '{oops', FB],
    ['array start', '[1,2]', FB],
    ['embedded JSON key', '失败 { "field": 1 }', FB],
    ['--data flag', '参数 --DATA 无效', '业务画像数据不完整或包含无法识别的字段，请重新保存后再试。'],
    ['missing field with colon', '缺字段：brand_short', '业务画像数据不完整或包含无法识别的字段，请重新保存后再试。'],
    ['missing field without colon goes through the table', '缺字段 brand_short', '缺字段 品牌名称'],
    ['white space only gives the fallback', '   ', FB],
    ['whole word only', 'my_models_x 与 modelsy', 'my_models_x 与 modelsy'],
  ])('%s', (_name, text, expected) => {
    expect(friendlyToolError(text, FB)).toBe(expected);
  });
});

describe('businessConfigErrorText', () => {
  it.each([
    ['empty', '  ', businessConfigTexts.unavailable],
    ['conflict phrase', 'profile归属冲突', businessConfigTexts.profileMismatch],
    ['home then active profile', 'OSTREL_HOME 与 active_profile 冲突', businessConfigTexts.profileMismatch],
    ['reverse order gets the profile message of sanitize', 'active_profile 与 OSTREL_HOME 冲突', '当前 Profile 配置不一致，请到 Profile 设置检查后重试。'],
    ['original file missing', '未找到业务画像原值文件', businessConfigTexts.notFound],
    ['not found then file', '未找到 /home/a/business.json', businessConfigTexts.notFound],
    ['file then missing', 'business.json 不存在', businessConfigTexts.notFound],
    ['onboard advice', '请先运行 tirn  onboard', businessConfigTexts.notFound],
    ['no such file', 'ENOENT: No such file or directory', businessConfigTexts.notFound],
    ['key set differs', '键集与预期不符', businessConfigTexts.incomplete],
    ['line starting with field', '错误\n字段 brand_short 为空', businessConfigTexts.incomplete],
    ['product line row', '产品线第 2 行须为对象', businessConfigTexts.incomplete],
    ['unreadable', '业务画像不可读', businessConfigTexts.unreadable],
    ['must be a JSON object', '业务画像须为 JSON 对象', businessConfigTexts.unreadable],
    ['JSON parse', 'JSON 解析出错', businessConfigTexts.unreadable],
    ['other text goes friendly', 'brand_short 太长', '品牌名称 太长'],
    ['JSON text goes to the fallback', '{"error_code":"x"}', businessConfigTexts.unavailable],
  ])('%s', (_name, text, expected) => {
    expect(businessConfigErrorText(text)).toBe(expected);
  });
});

describe('parseToolErrorPayload', () => {
  it.each([
    ['absent', undefined, null],
    ['plain text', 'failed', null],
    ['invalid JSON', '{error', null],
    ['null', 'null', null],
    ['array', '[{"error_code":"a","error_source":"b"}]', null],
    ['numeric code', '{"error_code":1,"error_source":"b"}', null],
    ['missing source', '{"error_code":"a"}', null],
    ['extra keys ignored', ' \n{"error_code":"stale","error_source":"business","message":"m","x":1}', { error_code: 'stale', error_source: 'business', message: 'm' }],
    ['non-text message dropped', '{"error_code":"a","error_source":"b","message":3}', { error_code: 'a', error_source: 'b' }],
  ])('%s', (_name, text, expected) => {
    expect(parseToolErrorPayload(text)).toEqual(expected);
  });
});

describe('repairPanelFor', () => {
  const p = (error_code: string, error_source = 'x') => ({ error_code, error_source });
  it.each([
    [p('llm_unconfigured'), 'llm'],
    [p('translation_failed'), 'llm'],
    [p('invalid_output'), 'llm'],
    [p('language_violation', 'template'), 'templates'],
    [p('language_violation', 'sender_identity'), 'credentials'],
    [p('language_violation', 'business'), 'business'],
    [p('render_changed'), 'templates'],
    [p('unsupported_target_language'), 'templates'],
    [p('invalid_template'), 'templates'],
    [p('profile_resolution_conflict'), 'profile'],
    [p('profile_unavailable'), 'profile'],
    [p('stale'), 'business'],
    [p('adaptation_budget_exceeded'), 'business'],
    [p('toString'), 'business'],
    [p('something_new'), 'business'],
    [null, 'business'],
    ['llm_unconfigured', 'business'],
  ])('%j -> %s', (payload, panel) => {
    expect(repairPanelFor(payload)).toBe(panel);
  });
});

describe('stripCliHints', () => {
  it.each([
    ['keeps the fact before a back-quoted command', '已保存配置。请运行 `tirn onboard` 完成初始化', '已保存配置。'],
    ['drops a line with no sentence end before the command', '请先运行 `tirn serve start`', ''],
    ['keeps a line without a command whole', '配置无效\n请运行 tirn llm set', '配置无效'],
    ['bare tirn plus subcommand', '服务未启动！可执行 tirn serve start 启动；或者重装', '服务未启动！'],
    ['last sentence end before the command wins', '一。二；三 tirn doctor', '一。二；'],
    ['capitalised Tirn is not a command', 'Tirn Desktop 已连接', 'Tirn Desktop 已连接'],
    ['tirn without a lower-case word stays', 'tirn 123 ok', 'tirn 123 ok'],
    ['blank lines go', '\n  \n第一行\n\n', '第一行'],
  ])('%s', (_l, input, expected) => expect(stripCliHints(input)).toBe(expected));
});

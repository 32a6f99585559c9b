import { describe, expect, it } from 'vitest';
import * as vocabulary from '@/data/mailVocabulary';

describe('mail vocabulary', () => {
  it.each([
    ['b2b-value', '  ', '价值说明'],
    ['  custom-x ', undefined, 'custom-x'],
    ['b2b-intro', ' 我的首封 ', '我的首封'],
    [undefined, undefined, ''],
    ['toString', undefined, 'toString'],
  ])('template %s with display name %s reads %s', (name, display, shown) => {
    expect(vocabulary.templateDisplayName(name, display)).toBe(shown);
  });

  it('labels reply kinds', () => {
    expect(vocabulary.replyKindLabel('auto_reply')).toBe('自动回复');
    expect(vocabulary.replyKindLabel('real_reply')).toBe('真人回复');
    expect(vocabulary.replyKindLabel('')).toBe('真人回复');
  });

  it.each([
    ['names the template and sequence', 'template b2b-breakup-soft of standard-4step failed', '模板 x', 'template 温和收尾 of 标准节奏 failed'],
    ['ignores case and partial tokens', 'B2B-INTRO, b2b-intro-v2, aggressive-7step', 'x', '首次联系, b2b-intro-v2, 深度跟进'],
    ['missing template wins', '未知模板 b2b-intro 在 standard-4step', 'x', '所选模板不存在或已移除，请返回跟进计划重新选择后重试。'],
    ['missing template in English', 'Unknown Template: foo', 'x', '所选模板不存在或已移除，请返回跟进计划重新选择后重试。'],
    ['only a path gives the fallback', '/home/me/.tirn/business.json', '退列失败，请稍后重试。', '退列失败，请稍后重试。'],
    ['empty gives the fallback', undefined, '保存失败', '保存失败'],
  ])('mail error text: %s', (_name, input, fallback, output) => {
    expect(vocabulary.mailErrorText(input, fallback)).toBe(output);
  });

  it.each([
    ['a bracketed kind', '[upstream] smtp down', '入列没有完成。（详情：[upstream] smtp down）'],
    ['no Chinese at all', 'preview not found or expired', '入列没有完成。（详情：preview not found or expired）'],
    ['a Chinese lead-in with a service text', '草稿保存失败：[not-found] preview expired', '入列没有完成。（详情：草稿保存失败：preview expired）'],
    ['a code in brackets', 'AI 改写失败 (invalid_output)', '入列没有完成。（详情：AI 改写失败 (invalid_output)）'],
    ['a sentence written for people stays alone', '预览会话已中断，请重新生成。', '预览会话已中断，请重新生成。'],
    ['empty gives the fallback alone', '', '入列失败，请重试。'],
  ])('mail failure text: %s', (_name, input, output) => {
    expect(vocabulary.mailFailureText('入列没有完成。', input, '入列失败，请重试。')).toBe(output);
  });

  it.each([
    ['MISSING_SENDER_ADDRESS: fill it', true],
    ['公司邮寄地址未填写', true],
    ['物理地址 尚 缺少', true],
    ['缺失：物理地址', true],
    ['公司邮寄地址已填写', false],
    ['未配置发件域', false],
    ['', false],
  ])('sender address warning %s: %s', (warning, expected) => {
    expect(vocabulary.isSenderAddressWarning(warning)).toBe(expected);
  });

  const full = { company_name_en: 'Acme', business_description: 'CNC', product_lines: [{ name: 'Lathes' }], target_customer_types: ['oem'] };
  it.each([
    ['complete', JSON.stringify(full), []],
    ['not JSON', '{oops', null],
    ['an array', '[]', null],
    ['null', 'null', null],
    ['empty object', '{}', ['公司名称', '主营业务', '产品线', '目标客户类型']],
    ['blank name, unnamed lines, empty types', JSON.stringify({ ...full, company_name_en: ' ', product_lines: [{ name: ' ' }, 'x'], target_customer_types: [] }), ['公司名称', '产品线', '目标客户类型']],
    ['numeric description', JSON.stringify({ ...full, business_description: 3 }), ['主营业务']],
  ])('mail profile fields: %s', (_name, input, expected) => {
    expect(vocabulary.missingMailProfileFields(input)).toEqual(expected);
  });
});

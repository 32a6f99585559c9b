import { describe, expect, it, vi } from 'vitest';
import { DataViewError } from '@/data/dataService';
import { marketIntelRows, producedNote } from '@/tasks/drilldown';
import { batchEstimateText, downstreamBlock, profilingRunDisplay } from '@/tasks/profiling';
import { appendixParts, markdownLinkCount, renderReportMarkdown, reportPieces } from '@/tasks/reportSections';
import {
  cancelTask,
  classifyTaskFailure,
  failedTaskHint,
  isTerminalDataError,
  marketFromCountryCity,
  rerunConfirmBody,
  useConfirmedSubmit,
} from '@/tasks/taskActions';

const REPORT = [
  '# Acme 背景调查报告',
  '',
  '摘要',
  '## 1. 主体核实',
  '正文一 [来源](https://registry.example/a)',
  '## 2. 联网调查',
  '正文二',
  '## 3. 风险分析',
  '正文三',
  '## 4. 来源附录',
  '',
  '1. [登记](https://registry.example/a)',
  '2. [官网](https://acme.example)',
  '',
  '---',
  '',
  '免责声明：仅供参考。',
].join('\n');

describe('report sections', () => {
  it('cuts before every second-level heading and numbers the numbered ones', () => {
    const pieces = reportPieces(REPORT);
    expect(pieces.map((p) => [p.number, p.appendix])).toEqual([
      [null, false],
      ['1', false],
      ['2', false],
      ['3', false],
      ['4', true],
    ]);
    expect(pieces[0]!.text.startsWith('# Acme')).toBe(true);
  });

  it('keeps a disclaimer after the last line of three hyphens below the fold', () => {
    const appendix = appendixParts(reportPieces(REPORT)[4]!.text);
    expect(appendix.content).toBe('1. [登记](https://registry.example/a)\n2. [官网](https://acme.example)');
    expect(appendix.footer).toBe('---\n\n免责声明：仅供参考。');
    expect(markdownLinkCount(appendix.content)).toBe(2);
  });

  it('keeps everything inside the appendix when no disclaimer follows the hyphens', () => {
    const piece = '## 来源附录\n\n[a](https://a.example)\n\n---\n\n附注：无\n';
    expect(appendixParts(piece)).toEqual({ content: '[a](https://a.example)\n\n---\n\n附注：无\n', footer: null });
  });

  it.each([
    ['unnumbered headings', '# T\n## 主体\nx\n## 结论\ny', [null, null, null]],
    ['no second-level heading', '# T\ntext', [null]],
    ['a blank report', '  \n', []],
    ['a "## " inside a line', 'a ## b\n## 1. x', [null, '1']],
  ])('handles %s', (_label, md, numbers) => {
    expect(reportPieces(md).map((p) => p.number)).toEqual(numbers);
  });

  it('does not take "##来源附录" without white space as the appendix', () => {
    expect(reportPieces('##来源附录\nx').map((p) => p.appendix)).toEqual([false]);
  });
});

describe('report Markdown', () => {
  const host = (html: string) => {
    const div = document.createElement('div');
    div.innerHTML = html;
    return div;
  };

  it('escapes raw HTML and drops links of other schemes', () => {
    const div = host(renderReportMarkdown('<img src=x onerror=alert(1)> [x](javascript:alert(1)) <script>1</script>'));
    expect(div.querySelector('img, script')).toBeNull();
    expect(div.querySelector('a')?.getAttribute('href') ?? null).toBeNull();
    expect(div.textContent).toContain('<img src=x onerror=alert(1)>');
  });

  it.each([
    ['来源', true],
    ['  来源  ', true],
    ['来源链接', false],
  ])('draws a link with the text "%s" as the source icon: %s', (text, icon) => {
    const a = host(renderReportMarkdown(`[${text}](https://www.court.example/c/1)`)).querySelector('a')!;
    expect(a.classList.contains('report-source-link')).toBe(icon);
    if (icon) {
      expect(a.getAttribute('aria-label')).toBe('来源');
      expect(a.getAttribute('title')).toBe('www.court.example');
      expect(a.querySelector('svg')?.getAttribute('viewBox')).toBe('0 0 24 24');
      expect(a.querySelector('path')?.getAttribute('d')).toMatch(/^M/);
    } else {
      expect(a.textContent).toBe(text);
    }
  });
});

describe('failure classification and texts', () => {
  it.each([
    [new DataViewError('upstream', false, ''), true],
    [new DataViewError('not-found', false, ''), true],
    [new DataViewError('upstream', true, ''), false],
    [new DataViewError('auth', false, ''), false],
    [new DataViewError('unreachable', true, ''), false],
  ])('terminal: %o → %s', (error, terminal) => {
    expect(isTerminalDataError(error)).toBe(terminal);
  });

  it.each([
    ['config', { retryable: false, guide: '该失败无法通过重新发起恢复，请先按上方信息处理。' }],
    ['transient', { retryable: true, guide: null }],
    [null, { retryable: true, guide: null }],
  ])('classifies failure kind %s', (kind, expected) => {
    expect(classifyTaskFailure(kind)).toEqual(expected);
  });

  it.each([
    ['enrich', '该任务上次执行失败。将新建一个任务；将消耗 50 credits（挖到联系人时扣，未挖到不计费）。'],
    ['profiling', '该任务上次执行失败。将新建一个任务；将按当前档位重新消耗一次背调额度（快速 30 / 标准 50 / 深度 100 credits）。'],
    ['discover', '该任务上次执行失败。将新建一个任务；将按新增条数消耗拓客额度（每条 10 credits）。'],
    [null, '该任务上次执行失败。将新建一个任务；将按新增条数消耗拓客额度（每条 10 credits）。'],
  ])('states the cost of re-running a %s task', (kind, body) => {
    expect(rerunConfirmBody(kind)).toBe(body);
  });

  it('hints at the cost of retrying a failed check', () => {
    expect(failedTaskHint('profiling')).toBe('该任务已失败；重试将按原参数重新发起，将按当前档位重新消耗一次背调额度（快速 30 / 标准 50 / 深度 100 credits）。');
    expect(batchEstimateText(3, 'deep')).toBe('预计消耗：3 家 × 深度档 100 credits');
    expect(batchEstimateText(2, 'turbo')).toBe('预计消耗：2 家 × turbo档 0 credits');
  });

  it.each([
    ['queued', 3, { statusLabel: '排队中', queueText: '前方还有 3 个调查任务' }],
    ['accepted', null, { statusLabel: '已受理，即将开始', queueText: null }],
    ['whatever', 0, { statusLabel: '调查进行中', queueText: null }],
    ['running', Number.NaN, { statusLabel: '调查进行中', queueText: null }],
  ])('shows progress of a %s check', (status, position, display) => {
    expect(profilingRunDisplay(status, position)).toEqual(display);
  });

  it.each([
    ['Hanoi, VN', 'VN'],
    ['São Paulo, BR ', 'BR'],
    ['Berlin, Germany', ''],
    ['Springfield, 62704', ''],
    ['', ''],
  ])('takes the market of "%s" as "%s"', (text, market) => {
    expect(marketFromCountryCity(text)).toBe(market);
  });

  it.each([
    [{ reviewState: 'human_rejected', needsReview: true }, '该线索已被人工拒绝复核，无法发起下游动作。请先「撤销拒绝」后再试。', false],
    [{ reviewState: 'pending', needsReview: false, ignoreReason: 'non_buyer' }, '该线索已被忽略，无法发起下游动作。请先「撤销忽略」后再试。', false],
    [{ reviewState: 'pending', needsReview: true }, null, true],
    [{ reviewState: 'human_cleared', needsReview: true }, null, false],
  ])('blocks downstream actions for %o', (input, reason, pending) => {
    expect(downstreamBlock(input)).toEqual({ blockReason: reason, pendingReview: pending });
  });
});

describe('confirmed submit and cancel', () => {
  it('ignores the answer of a submit that a reset superseded', async () => {
    let resolve!: () => void;
    const submit = useConfirmedSubmit({ submit: () => new Promise<void>((r) => (resolve = r)) });
    submit.openConfirm();
    const pending = submit.confirm();
    submit.reset();
    resolve();
    await pending;
    expect(submit.done.value).toBe(false);
    expect(submit.pending.value).toBe(false);
  });

  it('sends once per confirm, with the failure text, and not while one is pending', async () => {
    const calls = vi.fn(() => Promise.reject(new Error('')));
    const submit = useConfirmedSubmit({ submit: calls });
    await Promise.all([submit.confirm(), submit.confirm()]);
    expect(calls).toHaveBeenCalledTimes(1);
    expect(submit.error.value).toBe('重新发起失败，请稍后重试');
  });

  it.each([
    [{ outcome: 'cancelled' }, null],
    [{ outcome: 'not_cancellable', message: '任务状态为 completed，无法取消' }, '任务状态为 completed，无法取消'],
    [{ outcome: 'not_cancellable' }, '任务已开始执行，无法取消'],
    [{ outcome: 'sure' }, '取消失败，请稍后重试'],
    [new DataViewError('unreachable', true, 'x'), '取消失败，请稍后重试'],
  ])('cancels with the reply %o', async (reply, error) => {
    const ds = { postData: vi.fn(() => (reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply))) };
    const result = await cancelTask('/api/v1/leads/tasks/t-1/cancel', ds).then(() => null, (e: Error) => e.message);
    expect(result).toBe(error);
    expect(ds.postData).toHaveBeenCalledWith('/api/v1/leads/tasks/t-1/cancel', {});
  });
});

describe('drill-down values', () => {
  it.each([
    [-3, 0, null],
    [12, 10, '本任务累计产出 12'],
    [10, 10, null],
  ])('produced %s of %s total leads shows %s', (produced, total, note) => {
    expect(producedNote(produced, total)).toBe(note);
  });

  it('reads market intelligence leniently', () => {
    const rows = marketIntelRows(
      {
        market_data: { market_size: 'USD 1.2B', cagr: '5.1%' },
        competitor_data: { top_competitors: ['A', 3, null, ''] },
        growth_rate: 4.2,
        growth_rate_source: 'world_bank',
        confidence: 0.856,
        search_queries_executed: 12,
        snippets_collected: '40',
      },
      '2026-03-01T00:00:00Z',
    )!;
    expect(rows.growth).toBe('5.1% · 4.2%（世界银行）');
    expect(rows.competitors).toBe('· A\n· 3');
    expect(rows.confidence).toBe('86%');
    expect(rows.scale).toBe('12 次查询 / 40 条片段');
    expect(marketIntelRows({ confidence: 3, market_data: 'x' }, '')!).toMatchObject({ confidence: '3', marketSize: '—', growth: '—', competitors: '无', collectedAt: '—' });
  });
});

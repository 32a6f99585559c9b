import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { nextTick } from 'vue';
import ChatView from '@/chat/components/ChatView.vue';
import { markdownStats } from '@/chat/markdown';
import { CommandFailure } from '../fakeFramework';
import { settle } from './fakeSocket';
import { chatHarness, type ChatHarness } from './harness';

let h: ChatHarness;
let view: VueWrapper | null = null;

// The bubble loads its Markdown renderer on first use; have the module ready.
beforeAll(async () => {
  await import('@/chat/components/MarkdownContent.vue');
});

beforeEach(() => {
  for (const level of ['warn', 'error', 'info'] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  h = chatHarness();
});
afterEach(() => {
  view?.unmount();
  view = null;
});

async function mountView() {
  view = mount(ChatView, { props: { session: h.store }, attachTo: document.body });
  await flushPromises();
  return view;
}

/** Lets the async Markdown component load and Vue render. */
async function rendered() {
  for (let i = 0; i < 5; i += 1) {
    await flushPromises();
    await new Promise((r) => setTimeout(r, 0));
  }
}

describe('ChatView', () => {
  it('shows the six suggestions disabled while not connected, and sends a pick once open', async () => {
    const v = await mountView();
    const chips = v.findAll('.chips__chip');
    expect(chips.map((c) => c.text())).toEqual(['今日概览', 'ICP 评分', '拓客历史', '邮件状态', '域名健康', '最近报告']);
    expect(chips.every((c) => c.attributes('disabled') !== undefined)).toBe(true);
    expect(v.find('.status-bar').text()).toBe('未连接');
    await h.connect();
    await flushPromises();
    expect(v.find('.status-bar').text()).toBe('已连接');
    await v.findAll('.chips__chip')[0]?.trigger('click');
    await settle();
    expect(h.gw.socket.requests('prompt.submit').at(-1)?.params).toEqual({ session_id: 'live-1', text: '给我今日概览' });
    expect(v.find('[aria-label="正在等待回复"]').exists()).toBe(true);
  });

  it('renders a streamed reply as Markdown, raw HTML as text, and opens links outside', async () => {
    const opened: unknown[] = [];
    h.fake.onPlugin('opener', 'open_url', (args) => opened.push(args.url));
    await h.connect();
    const v = await mountView();
    for (const piece of ['### 概况\n\n', '- [x] 已读取\n', '- 共 **12** 条 <img src=x onerror=alert(1)>\n\n', '[文档](https://tirn.example/docs)']) {
      h.gw.event('message.delta', { text: piece });
      h.frames.run();
    }
    await rendered();
    const md = v.find('.md');
    expect(md.find('h3').text()).toBe('概况');
    expect(md.find('strong').text()).toBe('12');
    expect(md.find('img').exists()).toBe(false);
    expect(md.text()).toContain('<img src=x onerror=alert(1)>');
    expect(md.find('input[type="checkbox"]').attributes('disabled')).toBeDefined();
    const link = md.find('a');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.element.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await flushPromises();
    expect(opened).toEqual(['https://tirn.example/docs']);
    // the copy button appears only once the reply is done
    expect(v.find('.bubble__copy').exists()).toBe(false);
    h.gw.event('message.complete', {});
    await rendered();
    expect(v.find('.bubble__copy').exists()).toBe(true);
  });

  it('does not hand a non-web link to the opener', async () => {
    const opened: unknown[] = [];
    h.fake.onPlugin('opener', 'open_url', (args) => opened.push(args.url));
    await h.connect();
    const v = await mountView();
    h.gw.event('message.delta', { text: '[x](javascript:alert(1)) [y](https://ok.example)' });
    h.gw.event('message.complete', {});
    await rendered();
    const links = v.findAll('.md a');
    for (const a of links) a.element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    await flushPromises();
    expect(opened).toEqual(['https://ok.example']);
  });

  it('bounds Markdown renders of a 2,000-delta reply by frames, not deltas, and parses incrementally', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.event('message.delta', { text: '开始\n\n' });
    await rendered();
    const rendersBefore = markdownStats.renders;
    const charsBefore = markdownStats.parsedChars;
    const DELTAS = 2000;
    const PER_FRAME = 50;
    let text = '开始\n\n';
    let frames = 0;
    for (let i = 0; i < DELTAS; i += 1) {
      const piece = `拓客分领先${i % 40 === 39 ? '\n\n' : ''}`;
      text += piece;
      h.gw.event('message.delta', { text: piece });
      // Each delta is its own socket message: let Vue flush between them, as it would.
      await nextTick();
      if (i % PER_FRAME === PER_FRAME - 1) {
        h.frames.run();
        frames += 1;
        await flushPromises();
      }
    }
    await rendered();
    const renders = markdownStats.renders - rendersBefore;
    // one render of the open tail per frame, plus one per finished block
    const blocks = DELTAS / 40;
    expect(renders).toBeLessThanOrEqual(frames + blocks + 2);
    expect(renders).toBeLessThan(DELTAS / 10);
    // finished blocks are not parsed again: the work stays near the text's own size
    expect(markdownStats.parsedChars - charsBefore).toBeLessThan(text.length * 3);
    expect(v.find('.md').text().replace(/\s/g, '')).toBe(text.replace(/\s/g, ''));
  });

  it('keeps the elements of a streamed reply when it completes', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.event('message.delta', { text: '### 概况\n\n' });
    h.gw.event('message.delta', { text: '第一段\n\n第二段' });
    h.frames.run();
    await rendered();
    const blocks = v.findAll('.md__block').map((w) => w.element);
    expect(blocks.length).toBeGreaterThan(1);
    h.gw.event('message.complete', { turn_id: 't1', interrupted: false });
    await rendered();
    const after = v.findAll('.md__block').map((w) => w.element);
    expect(after.length).toBe(blocks.length);
    expect(after.every((b, i) => b === blocks[i] && !b.classList.contains('md__block--new'))).toBe(true);
    expect(v.find('.md h3').text()).toBe('概况');
  });

  it('leaves a finished block untouched and grows the open paragraph in its own text node', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.event('message.delta', { text: '第一段\n\n第二' });
    h.frames.run();
    await rendered();
    const [first, second] = v.findAll('.md__block').map((w) => w.element);
    const open = second?.querySelector('p');
    const openText = open?.firstChild;
    const changes: MutationRecord[] = [];
    const watch = new MutationObserver((records) => changes.push(...records));
    watch.observe(first as Element, { subtree: true, childList: true, characterData: true, attributes: true });
    for (const piece of ['段', '，继续写', '**加粗**']) {
      h.gw.event('message.delta', { text: piece });
      h.frames.run();
      await rendered();
    }
    expect(v.findAll('.md__block')[1]?.element.querySelector('p')).toBe(open);
    expect(open?.firstChild).toBe(openText);
    expect(open?.innerHTML).toBe('第二段，继续写<strong>加粗</strong>');
    h.gw.event('message.delta', { text: '\n\n第三段' });
    h.frames.run();
    await rendered();
    expect(v.findAll('.md__block').map((w) => w.element.textContent?.trim())).toEqual(['第一段', '第二段，继续写加粗', '第三段']);
    expect(changes.splice(0).concat(watch.takeRecords())).toEqual([]);
    watch.disconnect();
  });

  it('answers an approval in place and shows the next one', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.serverRequest(1, 'approval', { request_id: 'apr-1', command: 'tirn leads export', description: '导出线索' });
    h.gw.serverRequest(2, 'approval', { request_id: 'apr-2', command: 'tirn mail send' });
    await flushPromises();
    const card = v.find('.hitl');
    expect(card.text()).toContain('导出线索');
    expect(card.text()).toContain('+1 待审');
    await card.findAll('button').find((b) => b.text() === '允许一次')?.trigger('click');
    await flushPromises();
    expect(h.gw.socket.replies()).toEqual([{ jsonrpc: '2.0', id: '1', result: { choice: 'once' } }]);
    expect(v.find('.hitl code').text()).toBe('tirn mail send');
    expect(v.find('.hitl').text()).not.toContain('全部批准');
  });

  it('answers sudo and secret requests in place and never keeps the values', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.serverRequest(5, 'sudo', {});
    h.gw.serverRequest(6, 'secret', { prompt: 'Hunter API Key', env_var: 'HUNTER_API_KEY' });
    await flushPromises();
    const sudoField = v.find('input[aria-label="sudo 密码"]');
    await sudoField.setValue(' ');
    await v.find('.sudo').trigger('submit');
    const secretField = v.find('input[aria-label="值（存为 HUNTER_API_KEY）"]');
    expect(secretField.attributes('type')).toBe('password');
    await v.find('button[aria-label="显示明文"]').trigger('click');
    expect(secretField.attributes('type')).toBe('text');
    await secretField.setValue('k-123');
    await v.find('.secret').trigger('submit');
    await flushPromises();
    expect(h.gw.socket.replies()).toEqual([
      { jsonrpc: '2.0', id: '5', result: { value: ' ' } },
      { jsonrpc: '2.0', id: '6', result: { value: 'k-123' } },
    ]);
    expect(v.find('.sudo').exists()).toBe(false);
    expect(v.find('.secret').exists()).toBe(false);
  });

  it('answers a clarification question by question in place', async () => {
    const remaining = [['depth'], []];
    h.gw.handle('clarify.lock', () => ({ status: 'ok', remaining: remaining.shift() }));
    await h.connect();
    const v = await mountView();
    h.gw.serverRequest(9, 'clarify', {
      questions: [
        { qid: 'market', question: '\r\n目标市场？\r\n\r\n\r\n可多选\r\n', choices: ['越南', '墨西哥 (Recommended)'], multi_select: true },
        { qid: 'depth', question: '深度？', choices: ['快速', '标准'] },
      ],
    });
    await flushPromises();
    const first = v.findAll('.clarify__question')[0];
    expect(first?.find('.clarify__title').text()).toBe('1目标市场？');
    expect(first?.findAll('.clarify__gap')).toHaveLength(1);
    expect(first?.find('.clarify__pill').text()).toBe('推荐');
    const confirm = () => v.findAll('.clarify__question')[0]?.find('.clarify__submit');
    expect(confirm()?.attributes('disabled')).toBeDefined();
    await first?.findAll('input[type="checkbox"]')[1]?.setValue(true);
    await confirm()?.trigger('click');
    await flushPromises();
    expect(h.gw.socket.requests('clarify.lock')[0]?.params).toEqual({ request_id: '9', question_id: 'market', answer: ['墨西哥 (Recommended)'] });
    expect(v.find('.clarify__answered').text()).toContain('墨西哥');
    expect(v.find('.clarify__progress').text()).toContain('已答 1/2');
    const second = v.findAll('.clarify__question')[1];
    await second?.findAll('input[type="radio"]')[2]?.setValue(true);
    await second?.find('textarea[aria-label="其他答案"]').setValue('   ');
    expect(second?.find('.clarify__submit').attributes('disabled')).toBeDefined();
    await second?.findAll('input[type="radio"]')[1]?.setValue(true);
    expect(second?.find('textarea[aria-label="其他答案"]').exists()).toBe(false);
    await second?.find('.clarify__submit').trigger('click');
    await flushPromises();
    expect(v.find('.clarify').exists()).toBe(false);
  });

  it('shows a stalled tool with its cancel, which interrupts the turn', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    try {
      h.gw.handle('session.interrupt', () => ({}));
      await h.connect();
      const v = await mountView();
      h.gw.event('tool.start', { name: 'terminal', args: { command: 'crawl' } });
      await vi.advanceTimersByTimeAsync(17_000);
      await flushPromises();
      expect(v.find('.progress').text()).toContain('命令已运行 17s 无输出');
      await v.find('.progress__cancel').trigger('click');
      await settle();
      expect(h.gw.socket.requests('session.interrupt')).toHaveLength(1);
      await flushPromises();
      expect(v.find('.progress').exists()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('slash skill picker', () => {
  beforeEach(() => {
    h.gw.handle('commands.catalog', () => ({
      pairs: [['/weekly-report', '生成本周周报'], ['/lead-scan', '扫描线索质量'], ['/mail-check', '检查邮件退信']],
      skills: { '/weekly-report': {}, '/lead-scan': {}, '/mail-check': {} },
    }));
    h.gw.handle('command.dispatch', (p) => ({ type: 'skill', message: `EXPANDED ${String(p.name)}`, display: `/${String(p.name)} ${String(p.arg)}` }));
  });

  it('filters by slug and description, chooses with the keyboard and sends as a skill', async () => {
    await h.connect();
    const v = await mountView();
    const area = v.find('textarea');
    await area.setValue('/');
    expect(v.findAll('[role="option"]').map((o) => o.find('.picker__slug').text())).toEqual(['/lead-scan', '/mail-check', '/weekly-report']);
    await area.setValue('/退信');
    expect(v.findAll('[role="option"]').map((o) => o.find('.picker__slug').text())).toEqual(['/mail-check']);
    await area.setValue('/');
    await area.trigger('keydown', { key: 'ArrowDown' });
    await area.trigger('keydown', { key: 'ArrowDown' });
    await area.trigger('keydown', { key: 'ArrowDown' });
    expect(v.find('[aria-selected="true"] .picker__slug').text()).toBe('/weekly-report');
    await area.trigger('keydown', { key: 'Enter' });
    expect(v.find('.input__chip').text()).toContain('⚡ /weekly-report');
    expect(area.attributes('placeholder')).toBe('将以 /weekly-report 执行');
    expect(v.find('[role="listbox"]').exists()).toBe(false);
    // a chosen skill with blank text cannot be sent
    await area.trigger('keydown', { key: 'Enter' });
    expect(h.gw.socket.requests('command.dispatch')).toEqual([]);
    await area.setValue('  本周重点 ');
    await area.trigger('keydown', { key: 'Enter' });
    await flushPromises();
    await settle();
    expect(h.gw.socket.requests('command.dispatch')[0]?.params).toEqual({ name: 'weekly-report', arg: '本周重点' });
    expect(v.find('.input__chip').exists()).toBe(false);
    expect(h.store.messages.value.at(-1)?.content).toBe('/weekly-report 本周重点');
  });

  it('sends the text as a plain prompt when nothing matches, and Escape dismisses until the text changes', async () => {
    await h.connect();
    const v = await mountView();
    const area = v.find('textarea');
    await area.setValue('/');
    await area.trigger('keydown', { key: 'Escape' });
    expect(v.find('[role="listbox"]').exists()).toBe(false);
    await area.setValue('/w');
    expect(v.find('[role="listbox"]').exists()).toBe(true);
    await area.setValue('/zzz 直接发');
    expect(v.find('[role="listbox"]').exists()).toBe(false);
    await area.trigger('keydown', { key: 'Enter' });
    await settle();
    expect(h.gw.socket.requests('prompt.submit').at(-1)?.params).toMatchObject({ text: '/zzz 直接发' });
  });

  it('says the catalogue is loading, and does not send while an input method composes', async () => {
    h.gw.handlers.delete('commands.catalog');
    await h.connect();
    const v = await mountView();
    const area = v.find('textarea');
    await area.setValue('/');
    expect(v.find('.picker__empty').text()).toBe('正在加载 skills…');
    await area.setValue('你好');
    await area.trigger('keydown', { key: 'Enter', isComposing: true });
    await settle();
    expect(h.gw.socket.requests('prompt.submit')).toEqual([]);
  });

  it('shows a failed skill dispatch for a while and adds nothing', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      h.gw.handle('command.dispatch', () => ({ type: 'unknown' }));
      await h.connect();
      const v = await mountView();
      const area = v.find('textarea');
      await area.setValue('/lead');
      await area.trigger('keydown', { key: 'Tab' });
      await area.setValue('go');
      await area.trigger('keydown', { key: 'Enter' });
      await settle();
      await flushPromises();
      expect(v.find('.chat__skill-error').text()).toBe('skill 发送失败：command.dispatch 返回异常（type=unknown），消息未发送（未发送，skills 列表已刷新）');
      expect(h.store.messages.value).toEqual([]);
      await vi.advanceTimersByTimeAsync(6000);
      expect(v.find('.chat__skill-error').exists()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['while the channel is down', true, '连接恢复前无法发送 skill：内容已保留在输入框中，连接恢复后再发送。'],
    ['when the dispatch fails', false, 'skill 发送失败：dispatch exploded（未发送，skills 列表已刷新）'],
  ])('keeps an unsent skill prompt in the box %s', async (_name, offline, alert) => {
    h.gw.handle('command.dispatch', () => {
      throw new Error('dispatch exploded');
    });
    await h.connect();
    const v = await mountView();
    if (offline) {
      h.gw.refuseConnect = true;
      h.gw.socket.drop();
      await flushPromises();
    }
    const area = v.find('textarea');
    await area.setValue('/weekly');
    await area.trigger('keydown', { key: 'Tab' });
    await area.setValue('本周重点');
    await area.trigger('keydown', { key: 'Enter' });
    await settle();
    await flushPromises();
    expect(v.find('.chat__skill-error').text()).toBe(alert);
    expect((v.find('textarea').element as HTMLTextAreaElement).value).toBe('本周重点');
    expect(v.find('.input__chip').text()).toContain('/weekly-report');
    expect(h.store.messages.value).toEqual([]);
  });
});

describe('the composer draft', () => {
  it('outlives the view and stays with its own conversation', async () => {
    h.fake.onCommand('fetch_session_messages', (args) => JSON.stringify({ session_id: String(args.sessionId), messages: [] }));
    h.gw.handle('session.resume', (p) => ({ session_id: `live-${String(p.session_id)}`, status: 'idle' }));
    await h.connect();
    let v = await mountView();
    await v.find('textarea').setValue('half typed');
    v.unmount();
    v = await mountView();
    const box = () => (v.find('textarea').element as HTMLTextAreaElement).value;
    expect(box()).toBe('half typed');
    await h.store.resumeSession('other');
    await flushPromises();
    expect(box()).toBe('');
    await v.find('textarea').setValue('for the other one');
    await h.store.resumeSession('stored-1');
    await flushPromises();
    expect(box()).toBe('half typed');
    // Sent, it is gone from its conversation's box.
    await v.find('textarea').trigger('keydown', { key: 'Enter' });
    await settle();
    h.gw.event('message.complete', { text: 'a' });
    await h.store.resumeSession('other');
    await h.store.resumeSession('stored-1');
    await flushPromises();
    expect(box()).toBe('');
    h.store.disconnect();
    await h.connect();
    await h.store.resumeSession('other');
    await flushPromises();
    // A sign-out forgets every draft.
    expect(box()).toBe('');
  });
});

describe('ChatView when things go wrong', () => {
  it('keeps the stop until the reply completes and marks the stopped reply', async () => {
    await h.connect();
    const v = await mountView();
    h.store.send('q');
    await flushPromises();
    expect(v.find('[aria-label=停止生成]').exists()).toBe(true);
    h.gw.event('message.delta', { text: 'part' });
    h.frames.run();
    await rendered();
    expect(v.find('[aria-label=停止生成]').exists()).toBe(true);
    await v.find('form.input').trigger('submit');
    await rendered();
    expect(v.find('[aria-label=停止生成]').exists()).toBe(false);
    expect(v.findAll('.bubble__note').map((n) => n.text())).toEqual(['已停止生成']);
  });

  it('lets the user type while the channel is down and marks the prompt waiting', async () => {
    await h.connect();
    const v = await mountView();
    h.gw.refuseConnect = true;
    h.gw.socket.drop();
    await flushPromises();
    expect(v.find('.status-bar').text()).toMatch(/^连接已断开，1 秒后重新连接…$/);
    const area = v.find('textarea');
    expect(area.attributes('disabled')).toBeUndefined();
    await area.setValue('later');
    await area.trigger('keydown', { key: 'Enter' });
    await rendered();
    expect(v.find('.bubble--user .bubble__note').text()).toBe('等待连接，恢复后自动发送');
  });

  it('shows every reply of a resumed history in its first frame, so the conversation keeps its height', async () => {
    await h.connect();
    const v = await mountView();
    const stored = [
      { id: 1, role: 'user', content: 'q1' },
      { id: 2, role: 'assistant', content: '**a1**' },
      { id: 3, role: 'user', content: 'q2' },
      { id: 4, role: 'assistant', content: 'a2' },
    ];
    h.fake.onCommand('fetch_session_messages', () => JSON.stringify({ session_id: 'stored-1', messages: stored }));
    h.gw.handle('session.resume', () => ({ session_id: 'live-r', status: 'idle' }));
    await h.store.resumeSession('stored-1');
    await nextTick();
    expect(v.findAll('.bubble--agent .md').map((m) => m.text())).toEqual(['a1', 'a2']);
  });

  it('offers the way back to the login when the login expired', async () => {
    h.fake.onCommand('mint_ws_ticket', () => ({ ticket: 't' }));
    await h.connect('tok', { mode: 'gated' });
    const v = await mountView();
    h.fake.onCommand('mint_ws_ticket', () => {
      throw new CommandFailure('ws-ticket failed: HTTP 401 Unauthorized');
    });
    h.gw.socket.drop();
    await new Promise((r) => setTimeout(r, 1100));
    await rendered();
    expect(v.find('.status-bar').text()).toContain('登录已过期，需要重新登录后才能继续对话');
    expect(v.find('textarea').attributes('disabled')).toBeDefined();
    await v.find('.status-bar__action').trigger('click');
    expect(v.emitted('relogin')).toHaveLength(1);
  });
});

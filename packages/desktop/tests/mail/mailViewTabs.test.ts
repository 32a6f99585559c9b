import { flushPromises, mount } from '@vue/test-utils';
import { describe, expect, it, vi } from 'vitest';

const paths: string[] = [];
vi.mock('@/data/dataService', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/data/dataService')>();
  const client = {
    fetchView: async (view: string) => {
      paths.push(`view ${view}`);
      throw new real.DataViewError('upstream', true, 'down');
    },
    getData: async (path: string) => {
      paths.push(path);
      if (path.startsWith('/api/v1/mail/sequences')) return { sequences: [] };
      if (path.startsWith('/api/v1/mail/outbox')) return { outbox: [], total: 0, limit: 50, offset: 0 };
      return { replies: [{ id: 1, company_id: 'c1', imap_uid: '1', from_email: '', body_text: '<b>hi</b>' }], total: 1, limit: 100 };
    },
  };
  return { ...real, useDataService: () => client };
});

import MailView from '@/mail/components/MailView.vue';
import { setPendingMailTab } from '@/mail/requests';

const activeTab = (w: ReturnType<typeof mount>) => w.find('.mail-view__tab.is-active').text();

describe('mail view visits', () => {
  it('opens the pending tab once, then the overview; each visit starts its six reads', async () => {
    setPendingMailTab('sequences');
    const first = mount(MailView);
    await flushPromises();
    expect(activeTab(first)).toBe('序列');
    expect(paths).toHaveLength(6);
    first.unmount();
    const second = mount(MailView);
    await flushPromises();
    expect(activeTab(second)).toBe('概览');
    expect(second.text()).toContain('无法加载邮件状态');
    expect(paths).toHaveLength(12);
  });

  it('shows a reply body as text and names an unknown sender', async () => {
    const w = mount(MailView);
    await flushPromises();
    expect(w.find('[data-reply] .mail-body').html()).toContain('&lt;b&gt;hi&lt;/b&gt;');
    expect(w.find('[data-reply]').text()).toContain('未知发件人');
    await w.findAll('[data-reply] button').find((b) => b.text() === '查看线索')!.trigger('click');
    expect(w.emitted('goto-lead')).toEqual([[{ company_id: 'c1', company_name: '' }]]);
  });
});

import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import LeadContactBlock from '@/leads/components/drilldown/LeadContactBlock.vue';
import type { LeadDetail } from '@/data/shapes';
import { installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
beforeEach(() => {
  fake = installFake();
  fake.onPlugin('opener', 'open_url', () => null);
});

const detail = (website: string) => ({ phone: '', website, address: '' }) as LeadDetail;

describe('LeadContactBlock website', () => {
  it.each([
    ['acme.com', [{ url: 'https://acme.com' }]],
    ['https://acme.com/about', [{ url: 'https://acme.com/about' }]],
    ['javascript:alert(1)', []],
  ])('opens %j through the opener as %j', async (website, opened) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const w = mount(LeadContactBlock, { props: { detail: detail(website) } });
    await w.find('button[aria-label="打开网站"]').trigger('click');
    await flushPromises();
    expect(fake.pluginCalls.map((c) => c.args)).toEqual(opened);
  });
});

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { isSafeExternalUrl, openExternal, webAddress } from '@/shared/openExternal';
import { installFake, type FakeFramework } from '../fakeFramework';

let fake: FakeFramework;
beforeEach(() => {
  fake = installFake();
});

describe('openExternal', () => {
  it.each([
    ['https://acme.example/about', true],
    ['http://acme.example', true],
    ['mailto:sales@acme.example', true],
    ['  HTTPS://ACME.EXAMPLE  ', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['data:text/html,<script>1</script>', false],
    ['acme.example', false],
    ['', false],
  ])('%j allowed: %s', async (url, allowed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    fake.onPlugin('opener', 'open_url', () => null);
    expect(isSafeExternalUrl(url)).toBe(allowed);
    await expect(openExternal(url)).resolves.toBe(allowed);
    expect(fake.pluginCalls.length).toBe(allowed ? 1 : 0);
    expect(open).not.toHaveBeenCalled();
  });

  it('falls back to a new browsing context without opener when the opener fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    fake.onPlugin('opener', 'open_url', () => {
      throw new Error('not granted');
    });
    await openExternal('https://acme.example');
    expect(warn.mock.calls[0]?.[0]).toBe('外链打开失败（opener）: https://acme.example');
    expect(open).toHaveBeenCalledWith('https://acme.example', '_blank', 'noopener,noreferrer');
  });
});

describe('webAddress', () => {
  it.each([
    ['acme.com', 'https://acme.com'],
    ['  www.acme.com/about?x=1 ', 'https://www.acme.com/about?x=1'],
    ['acme.com:8080/shop', 'https://acme.com:8080/shop'],
    ['//acme.com', 'https://acme.com'],
    ['linkedin.com/company/acme', 'https://linkedin.com/company/acme'],
    ['http://acme.com', 'http://acme.com'],
    ['HTTPS://ACME.COM', 'HTTPS://ACME.COM'],
    // Other schemes stay as they are, for openExternal to refuse.
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['file:///etc/passwd', 'file:///etc/passwd'],
    ['ftp://acme.com', 'ftp://acme.com'],
    ['localhost', null],
    ['acme com', null],
    ['   ', null],
    [null, null],
  ])('%j links to %j', (value, link) => {
    expect(webAddress(value)).toBe(link);
  });

  it('opens a bare domain as https and still refuses another scheme', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    fake.onPlugin('opener', 'open_url', () => null);
    await expect(openExternal(webAddress('acme.com')!)).resolves.toBe(true);
    await expect(openExternal(webAddress('javascript:alert(1)')!)).resolves.toBe(false);
    expect(fake.pluginCalls.map((c) => c.args)).toEqual([{ url: 'https://acme.com' }]);
  });
});

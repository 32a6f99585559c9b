// What the user reads about a failed data request: first, in plain Chinese,
// what happened and what to do; after it, as detail, the service's or the
// library's own text. Every data error panel and the status dialog take their
// words from here.

import type { InjectionKey } from 'vue';
import type { DataViewErrorKind } from './dataService';

export interface DataErrorWords {
  /** What happened and what to do, for anyone. */
  message: string;
  /** The raw text behind it, shown after the message; empty when it adds nothing. */
  detail: string;
}

/** A refusal that ended a login rather than a refusal of the token itself. */
export function isRefusedLogin(detail: string): boolean {
  return /^login failed: /i.test(detail.trim());
}

const UNREACHABLE = /could(?:n'?t| not) (?:connect|resolve)|connection refused|timed? ?out|no route to host|network is unreachable/i;

export function dataErrorWords(kind: DataViewErrorKind, detail: string): DataErrorWords {
  const raw = detail.trim();
  let message: string;
  switch (kind) {
    case 'unreachable':
      message = UNREACHABLE.test(raw)
        ? '连接不上数据服务：请确认数据服务已启动、地址填写正确且网络通畅，然后重试。'
        : '与数据服务的连接中断了：请检查网络后重试。';
      break;
    case 'auth':
      message = isRefusedLogin(raw)
        ? '数据服务拒绝了登录：请重新登录后重试。'
        : '数据服务不再接受当前的登录凭证：请重新登录后重试。';
      break;
    case 'not-found':
      message = '数据服务上找不到这项数据或接口：数据服务的版本可能较旧，升级后重试。';
      break;
    default:
      // A failed status covers both a fault of the service and its refusal of the change: the detail tells which.
      message = '数据服务没有完成这次请求：原因见详情，稍后可重试。';
  }
  return { message, detail: raw === message ? '' : raw };
}

/** The way back to the login screen, offered by the workspace to the panels inside it. */
export const reloginKey: InjectionKey<() => void> = Symbol('relogin');

/** The status dialog's short verdict on the last data request: what it found, in a few words. */
export function lastRequestVerdict(error: { kind: DataViewErrorKind; detail: string } | null): { text: string; failed: boolean } {
  if (!error) return { text: '正常（数据服务已应答）', failed: false };
  switch (error.kind) {
    case 'auth':
      return {
        text: isRefusedLogin(error.detail) ? '登录被拒绝：请重新登录' : '登录凭证被拒绝：请重新登录',
        failed: true,
      };
    case 'unreachable':
      return { text: '连接不上数据服务', failed: true };
    case 'not-found':
      return { text: '数据或接口不存在', failed: true };
    default:
      return { text: '数据服务出错', failed: true };
  }
}

/** The same words on one line, for notes and inline failures: the plain sentence, then the raw text. */
export function dataErrorLine(kind: DataViewErrorKind, detail: string): string {
  const words = dataErrorWords(kind, detail);
  return words.detail ? `${words.message}（详情：${words.detail}）` : words.message;
}

// Control switches for the mail preview: how long a preview renders, which
// named failure the next one ends in, and expiring the previews held, so
// the page's waiting, failure and expiry paths can each be driven.
import { fail } from './core.mjs';

const MINUTE = 60_000;

export const PREVIEW_FAILURES = {
  llm_unconfigured: { error: '未配置 LLM Key，无法生成英文个性化句', error_code: 'llm_unconfigured', error_source: 'llm' },
  translation_failed: { error: '英文版本生成失败（translation_failed）', error_code: 'translation_failed', error_source: 'llm' },
  invalid_output: { error: 'LLM 输出无法解析（invalid_output）', error_code: 'invalid_output', error_source: 'llm' },
  template_language: { error: '模板 b2b-intro 含非英文字符', error_code: 'language_violation', error_source: 'template', step: 1 },
  sender_language: { error: '发件人签名含非英文字符', error_code: 'language_violation', error_source: 'sender_identity', field_key: 'sender_name' },
  lead_language: { error: '线索 c-1002 第 2 步未通过英文语言校验', error_code: 'language_violation', error_source: 'lead', lead_id: 'c-1002', step: 2 },
  business_language: { error: '业务画像英文版本含非英文字符', error_code: 'language_violation', error_source: 'business', field_key: 'business_description' },
  render_changed: { error: '模板在生成期间被修改，请重新生成', error_code: 'render_changed', error_source: 'template' },
  unsupported_target_language: { error: '不支持的目标语言', error_code: 'unsupported_target_language', error_source: 'template' },
  invalid_template: { error: '未知模板 b2b-custom-9', error_code: 'invalid_template', error_source: 'template' },
  profile_unavailable: { error: '业务画像暂时不可用', error_code: 'profile_unavailable', error_source: 'profile' },
  business_profile_incomplete: { error: '业务画像缺少：产品线', error_code: 'business_profile_incomplete', error_source: 'business' },
  missing_sender_address: { error: '发件人签名缺少公司邮寄地址', error_code: 'missing_sender_address', error_source: 'mail_profile', field_key: 'sender_address' },
  no_detail: {},
};

/** `POST /__control/mail/preview` {previewMs?, failure?: name | object | null, expire?: true}. */
export function mailControl(app, route, body) {
  if (route !== 'POST /mail/preview') return undefined;
  const { config, previews } = app.state;
  if (body.previewMs !== undefined) {
    if (!Number.isFinite(body.previewMs) || body.previewMs < 0) fail(422, 'previewMs must be a non-negative number');
    config.previewMs = body.previewMs;
  }
  if (body.failure !== undefined) {
    if (typeof body.failure === 'string') {
      const named = PREVIEW_FAILURES[body.failure];
      if (!named) fail(422, `unknown preview failure ${body.failure}; one of ${Object.keys(PREVIEW_FAILURES).join(', ')}`);
      config.previewFailure = { ...named };
    } else if (body.failure === null || (typeof body.failure === 'object' && !Array.isArray(body.failure))) {
      config.previewFailure = body.failure;
    } else {
      fail(422, 'failure must be a failure name, an object or null');
    }
  }
  let expired = 0;
  if (body.expire === true) {
    for (const p of previews.values()) {
      p.expires = Date.now() - MINUTE;
      expired += 1;
    }
  }
  return { ok: true, previewMs: config.previewMs, previewFailure: config.previewFailure, expired };
}

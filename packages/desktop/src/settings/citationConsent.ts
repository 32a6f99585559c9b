// The user's consent to the verification of background-check reports, kept
// by the data service; one store for the dialog, its panel and the role guide.

import { readonly, ref } from 'vue';
import { commands } from '@/bindings/commands';
import { toDataViewError, useDataService, type DataServiceClient } from '@/data/dataService';
import { validate } from '@/data/schema';
import { useCliForm } from '@/settings/cliOutcome';
import { citationConsentSchema, type CitationConsentState } from '@/settings/outputs';

export const CONSENT_PATH = '/api/v1/settings/citation-consent';
export const DEFAULT_CONSENT_DOC_VERSION = '2026-10-25-v1';

export const consentTexts = {
  title: '报告增强核验',
  optInTitle: '开启报告增强核验（可选）',
  consented: '已同意',
  notConsented: '未同意',
  paragraphs: [
    '开启后，每份背调报告中的事实条目会经过 AI 语义核验，在报告中标注「证据部分支撑」「证据未支持」「证据未覆盖」，帮助你识别证据不足的结论。核验只做标注，不会自动修改报告结论或评分。',
    '为此，系统会将报告中的事实摘要与其来源摘录发送给我们的判断服务供应商 TypeSafe AI（美国托管）进行核验。发送内容不包含联系人个人信息（邮箱、电话已自动清除），也不用于对方模型训练（以供应商书面条款为准）。',
    '你可以随时在「设置 → 报告增强核验」中关闭；关闭后新生成的报告不再进行核验，已生成报告不变。',
  ],
  desktopOnlyNote: '本机是纯桌面客户端，同意与撤回请在主控机上修改。',
} as const;

export type ConsentPhase = 'idle' | 'loading' | 'ready' | 'error';

export function createCitationConsent(deps: { data: Pick<DataServiceClient, 'getData' | 'putData'>; ensureForm: () => Promise<void> }) {
  const phase = ref<ConsentPhase>('idle');
  const state = ref<CitationConsentState | null>(null);
  const errorDetail = ref('');
  const saving = ref(false);
  let reading: Promise<void> | null = null;
  let device: Promise<string> | null = null;

  function deviceText(): Promise<string> {
    device ??= commands.loadConfig().then(
      (r) => (r.status === 'ok' && r.data?.deviceName ? `desktop:${r.data.deviceName}` : 'desktop'),
      () => 'desktop',
    );
    return device;
  }

  function load(): Promise<void> {
    void deps.ensureForm();
    reading ??= (async () => {
      phase.value = 'loading';
      try {
        const body = await deps.data.getData(CONSENT_PATH);
        const checked = validate(citationConsentSchema, body);
        if (!checked.ok) {
          console.warn('同意状态 schema 校验失败（服务端与桌面端对镜失配）:', checked.message);
          errorDetail.value = '';
          phase.value = 'error';
          return;
        }
        state.value = checked.value;
        errorDetail.value = '';
        phase.value = 'ready';
      } catch (error) {
        const e = toDataViewError(error);
        console.warn('同意状态查询失败:', e.kind, e.detail);
        errorDetail.value = e.detail;
        phase.value = 'error';
      }
    })().finally(() => {
      reading = null;
    });
    return reading;
  }

  async function save(consented: boolean): Promise<boolean> {
    if (saving.value) return false;
    saving.value = true;
    try {
      const body = {
        consented,
        // Consent is given to the text this build shows, whatever version was agreed to before.
        consent_doc_version: consented ? DEFAULT_CONSENT_DOC_VERSION : (state.value?.consent_doc_version ?? DEFAULT_CONSENT_DOC_VERSION),
        consented_by: await deviceText(),
        channel: 'desktop_master',
      };
      let reply: unknown;
      try {
        reply = await deps.data.putData(CONSENT_PATH, body);
      } catch (error) {
        const e = toDataViewError(error);
        console.warn('同意写入失败:', e.kind, e.detail);
        errorDetail.value = e.detail;
        return false;
      }
      const checked = validate(citationConsentSchema, reply);
      if (!checked.ok) {
        console.warn('同意写入回执 schema 校验失败:', checked.message);
        errorDetail.value = '';
        return false;
      }
      state.value = checked.value;
      errorDetail.value = '';
      return true;
    } finally {
      saving.value = false;
    }
  }

  return {
    phase: readonly(phase),
    state: readonly(state),
    errorDetail: readonly(errorDetail),
    saving: readonly(saving),
    load,
    save,
  };
}

export type CitationConsent = ReturnType<typeof createCitationConsent>;
let store: CitationConsent | null = null;

export function useCitationConsent(): CitationConsent {
  store ??= createCitationConsent({ data: useDataService(), ensureForm: () => useCliForm().ensure() });
  return store;
}

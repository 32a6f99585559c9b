// The page's only door to the backend commands: one member per command.
// Members neither validate, retry nor log; callers decide what a reply means.

import { invoke } from '@/framework';
import type {
  BusinessInfoPayload,
  CliSpawnOutcome,
  DataLoginResult,
  DataServiceError,
  DataServiceHealth,
  DataViewType,
  DeploymentRole,
  EmbedPayload,
  GatewayMode,
  InstallError,
  InstallOutcome,
  InstallRoleRecord,
  LoginResult,
  OnboardPairing,
  ProbeResult,
  RoleApplyMode,
  RoleApplyOutcome,
  ServeState,
  SkillAction,
  TirnCliForm,
  TirnConfig,
  WsTicket,
} from './records';

export type CommandResult<T, E = string> = { status: 'ok'; data: T } | { status: 'error'; error: E };

/** Data-service commands fail with a `DataServiceError`, or a plain text when the bridge refused the arguments. */
export type DataCommandResult<T> = CommandResult<T, DataServiceError | string>;

/**
 * A command failure arrives as a rejection with the command's JSON error
 * value; only an `Error` object means the bridge or the page itself failed,
 * and that is passed on.
 */
async function call<T, E = string>(name: string, args: Record<string, unknown> = {}): Promise<CommandResult<T, E>> {
  try {
    const data = await invoke<T>(name, args);
    return { status: 'ok', data: (data === undefined ? null : data) as T };
  } catch (error) {
    if (error instanceof Error) throw error;
    return { status: 'error', error: error as E };
  }
}

export const commands = {
  loadConfig: () => call<TirnConfig>('load_config'),
  saveConfig: (config: TirnConfig) => call<null>('save_config', { config }),
  probeGateway: (gatewayUrl: string) => call<ProbeResult>('probe_gateway', { gatewayUrl }),
  loginPassword: (gatewayUrl: string, username: string, password: string) =>
    call<LoginResult>('login_password', { gatewayUrl, username, password }),
  loadOnboardPairing: () => call<OnboardPairing | null>('load_onboard_pairing'),
  clearOnboardPairing: () => call<null>('clear_onboard_pairing'),
  loadServeState: () => call<ServeState | null>('load_serve_state'),
  saveOnboardPairing: (gatewayUrl: string, sessionToken: string, profile: string) =>
    call<null>('save_onboard_pairing', { gatewayUrl, sessionToken, profile }),
  mintWsTicket: (gatewayUrl: string, accessToken: string) =>
    call<WsTicket>('mint_ws_ticket', { gatewayUrl, accessToken }),
  fetchSessions: (gatewayUrl: string, sessionToken: string, mode: GatewayMode, profile?: string | null) =>
    call<string>('fetch_sessions', { gatewayUrl, sessionToken, mode, profile }),
  fetchCronJobs: (gatewayUrl: string, sessionToken: string, mode: GatewayMode) =>
    call<string>('fetch_cron_jobs', { gatewayUrl, sessionToken, mode }),
  fetchSessionMessages: (
    gatewayUrl: string,
    sessionToken: string,
    mode: GatewayMode,
    sessionId: string,
    profile?: string | null,
    limit?: number | null,
    offset?: number | null,
  ) => call<string>('fetch_session_messages', { gatewayUrl, sessionToken, mode, sessionId, profile, limit, offset }),
  fetchSessionSearch: (gatewayUrl: string, sessionToken: string, mode: GatewayMode, q: string, profile?: string | null) =>
    call<string>('fetch_session_search', { gatewayUrl, sessionToken, mode, q, profile }),
  probeDataService: (dataServiceUrl: string) => call<DataServiceHealth>('probe_data_service', { dataServiceUrl }),
  fetchDataView: (
    dataServiceUrl: string,
    viewType: DataViewType,
    taskId?: string | null,
    query?: string | null,
    token?: string | null,
  ) =>
    call<EmbedPayload, DataServiceError | string>('fetch_data_view', { dataServiceUrl, viewType, taskId, query, token }),
  loginDataService: (dataServiceUrl: string, username: string, password: string) =>
    call<DataLoginResult>('login_data_service', { dataServiceUrl, username, password }),
  fetchCronExecutions: (dataServiceUrl: string, jobId: string, limit: number, offset: number, token?: string | null) =>
    call<string, DataServiceError | string>('fetch_cron_executions', { dataServiceUrl, jobId, limit, offset, token }),
  getDataServiceRaw: (dataServiceUrl: string, path: string, token?: string | null) =>
    call<string, DataServiceError | string>('get_data_service_raw', { dataServiceUrl, path, token }),
  postDataService: (dataServiceUrl: string, path: string, payload: unknown, token?: string | null) =>
    call<string, DataServiceError | string>('post_data_service', { dataServiceUrl, path, payload, token }),
  patchDataService: (dataServiceUrl: string, path: string, payload: unknown, token?: string | null) =>
    call<string, DataServiceError | string>('patch_data_service', { dataServiceUrl, path, payload, token }),
  putDataService: (dataServiceUrl: string, path: string, payload: unknown, token?: string | null) =>
    call<string, DataServiceError | string>('put_data_service', { dataServiceUrl, path, payload, token }),
  spawnTirnUpgradeCheck: (remoteMinClientVersion?: string | null) =>
    call<CliSpawnOutcome>('spawn_tirn_upgrade_check', { remoteMinClientVersion }),
  spawnTirnUpgradeAll: () => call<CliSpawnOutcome>('spawn_tirn_upgrade_all'),
  /** Plain value: resolves with the record itself and passes every rejection on. */
  spawnTirnCliForm: () => invoke<TirnCliForm>('spawn_tirn_cli_form', {}),
  spawnTirnConfigSetBusiness: (payload: BusinessInfoPayload) =>
    call<CliSpawnOutcome>('spawn_tirn_config_set_business', { payload }),
  spawnTirnConfigGetBusiness: () => call<CliSpawnOutcome>('spawn_tirn_config_get_business'),
  spawnTirnConfigGetBusinessLegacy: () => call<CliSpawnOutcome>('spawn_tirn_config_get_business_legacy'),
  spawnTirnConfigRegions: () => call<CliSpawnOutcome>('spawn_tirn_config_regions'),
  spawnTirnConfigCustomerTypes: () => call<CliSpawnOutcome>('spawn_tirn_config_customer_types'),
  spawnTirnConfigLlmOptions: (provider?: string | null, plan?: string | null) =>
    call<CliSpawnOutcome>('spawn_tirn_config_llm_options', { provider, plan }),
  spawnTirnConfigSetLlm: (provider: string, plan: string, model: string, key: string, entryUrl?: string | null) =>
    call<CliSpawnOutcome>('spawn_tirn_config_set_llm', { provider, plan, model, key, entryUrl }),
  spawnTirnLlmStatus: () => call<CliSpawnOutcome>('spawn_tirn_llm_status'),
  spawnTirnLlmSync: () => call<CliSpawnOutcome>('spawn_tirn_llm_sync'),
  spawnTirnCronList: () => call<CliSpawnOutcome>('spawn_tirn_cron_list'),
  spawnTirnProfileUse: (name: string, force: boolean) => call<CliSpawnOutcome>('spawn_tirn_profile_use', { name, force }),
  spawnTirnSkillsList: () => call<CliSpawnOutcome>('spawn_tirn_skills_list'),
  spawnTirnSkillsSet: (action: SkillAction, id: string) => call<CliSpawnOutcome>('spawn_tirn_skills_set', { action, id }),
  spawnTirnCronSet: (job: string, schedule?: string | null, deliver?: string | null, enabled?: boolean | null) =>
    call<CliSpawnOutcome>('spawn_tirn_cron_set', { job, schedule, deliver, enabled }),
  spawnTirnAccountKeyRotate: () => call<CliSpawnOutcome>('spawn_tirn_account_key_rotate'),
  spawnTirnMailTemplateList: () => call<CliSpawnOutcome>('spawn_tirn_mail_template_list'),
  spawnTirnMailTemplateShow: (name: string) => call<CliSpawnOutcome>('spawn_tirn_mail_template_show', { name }),
  spawnTirnMailTemplateSet: (name: string, subject: string, body: string, overrideExisting: boolean) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_template_set', { name, subject, body, overrideExisting }),
  spawnTirnMailTemplateDelete: (name: string) => call<CliSpawnOutcome>('spawn_tirn_mail_template_delete', { name }),
  spawnTirnMailTemplateReset: (name: string) => call<CliSpawnOutcome>('spawn_tirn_mail_template_reset', { name }),
  spawnTirnMailTemplatePreview: (name: string, product?: string | null) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_template_preview', { name, product }),
  spawnTirnMailTemplateVariables: () => call<CliSpawnOutcome>('spawn_tirn_mail_template_variables'),
  spawnTirnMailSettings: () => call<CliSpawnOutcome>('spawn_tirn_mail_settings'),
  spawnTirnMailSettingsSet: (senderAddress: string) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_settings_set', { senderAddress }),
  spawnTirnMailProfileAdaptationShow: () => call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_show'),
  spawnTirnMailProfileAdaptationGenerate: (operationId: string, all: boolean, fields: string[]) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_generate', { operationId, all, fields }),
  /** Plain value: true when a running generation was told to stop. */
  spawnTirnMailProfileAdaptationCancel: (operationId: string) =>
    invoke<boolean>('spawn_tirn_mail_profile_adaptation_cancel', { operationId }),
  spawnTirnMailProfileAdaptationSet: (field: string, text: string, expectedRevision: number) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_set', { field, text, expectedRevision }),
  spawnTirnMailProfileAdaptationConfirm: (field: string, expectedRevision: number) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_confirm', { field, expectedRevision }),
  spawnTirnMailProfileAdaptationDiscard: (field: string, expectedRevision: number) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_discard', { field, expectedRevision }),
  spawnTirnMailProfileAdaptationRestore: (field: string, snapshotJson: string, expectedRevision: number) =>
    call<CliSpawnOutcome>('spawn_tirn_mail_profile_adaptation_restore', { field, snapshotJson, expectedRevision }),
  spawnTirnInstallCli: () => call<InstallOutcome, InstallError>('spawn_tirn_install_cli'),
  spawnTirnApplyRole: (role: DeploymentRole, mode: RoleApplyMode) =>
    call<RoleApplyOutcome>('spawn_tirn_apply_role', { role, mode }),
  loadInstallRole: () => call<InstallRoleRecord | null>('load_install_role'),
  saveInstallRole: (record: InstallRoleRecord) => call<null>('save_install_role', { record }),
  revisionStreamRestart: (token: string | null) => call<null>('revision_stream_restart', { token }),
};

export type Commands = typeof commands;

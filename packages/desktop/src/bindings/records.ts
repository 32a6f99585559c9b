// Records exchanged with the backend commands. Every caller imports these
// from here, so a reply shape lives in exactly one place.

/** The desktop settings record (`config.json`). */
export interface TirnConfig {
  gatewayUrl: string;
  deviceName: string;
  displayName: string;
  hasAuthToken: boolean;
  lastConnectedAt: string | null;
  theme: string | null;
  dataServiceUrl: string;
  /** Absent when there is none; a patch member set to undefined removes it. */
  profile?: string;
}

/** What the local tool publishes in `serve.json`. */
export interface ServeState {
  token: string;
  bindHost: string;
  ostrelPort: number;
  dataPort: number;
  tirnBin?: string;
  installForm?: string;
  installRoot?: string;
  cliVersion?: string;
  minClientVersion?: string;
  profile?: string;
}

export interface OnboardPairing {
  gatewayUrl: string;
  sessionToken: string;
  profile: string;
}

/** One run of the local tool; `exitCode` is null when it was killed or stopped. */
export interface CliSpawnOutcome {
  exitCode: number | null;
  stdout: string;
  stderr: string;
  timedOut: boolean;
}

export type DeploymentRole = 'controller' | 'desktop';
export type RoleApplyMode = 'ensure' | 'reinstall';

export interface TirnCliForm {
  found: boolean;
  path: string | null;
  form: DeploymentRole;
}

export interface InstallRoleRecord {
  role: DeploymentRole;
  chosenAt: string;
}

export interface RoleStep {
  argv: string[];
  outcome: CliSpawnOutcome;
}

export interface RoleApplyOutcome {
  role: DeploymentRole;
  mode: RoleApplyMode;
  steps: RoleStep[];
}

export interface InstallOutcome {
  path: string;
  version: string;
  cleanedPartials: number;
}

export type InstallErrorCode =
  | 'platform-unsupported'
  | 'fetch-failed'
  | 'manifest-invalid'
  | 'signature-failed'
  | 'checksum-failed'
  | 'write-failed';

export interface InstallError {
  code: InstallErrorCode;
  message: string;
}

export interface ProductLinePayload {
  product_line_id: string;
  name: string;
  models: string[];
  hs_code: string;
}

/** The business profile as the tool takes it: snake_case, every key required. */
export interface BusinessInfoPayload {
  company_name_zh: string;
  company_name_en: string;
  brand_short: string;
  business_description: string;
  advantages: string[];
  product_lines: ProductLinePayload[];
  target_regions: string[];
  target_customer_types: string[];
}

export type SkillAction = 'enable' | 'disable';

export interface ProbeResult {
  reachable: boolean;
  authRequired: boolean;
  status: string;
}

export interface LoginResult {
  token: string;
}

export interface WsTicket {
  ticket: string;
}

/** Keeps the data service's snake_case keys. */
export interface DataLoginResult {
  token: string;
  expires_at: string;
}

export interface DataServiceHealth {
  healthy: boolean;
  version: string | null;
  service: string | null;
  minClientVersion: string | null;
  error: string | null;
}

export type DataViewType =
  | 'task_board'
  | 'task_leads'
  | 'leads_list'
  | 'lead_detail'
  | 'mail_status'
  | 'mail_domain_health'
  | 'mail_weekly';

/** The envelope of a data view (snake_case, as the service sends it). */
export interface EmbedPayload {
  type: string;
  generated_at: string;
  data: unknown;
  stale: boolean;
  stale_since: string | null;
}

export type DataServiceErrorKind =
  | 'network'
  | 'unauthorized'
  | 'upstream'
  | 'not_found'
  | 'http_error'
  | 'invalid_input';

/** The error value of the data-service commands; every key is always present. */
export interface DataServiceError {
  kind: DataServiceErrorKind;
  detail: string;
  error_code: string | null;
  error_source: string | null;
  field_key: string | null;
  lead_id: string | null;
  step: number | null;
}

/** How the gateway fetch commands send the token. */
export type GatewayMode = 'loopback' | 'gated';

export type RevisionBridgeState = 'live' | 'reconnecting' | 'closed';

export interface RevisionSignalStatePayload {
  state: RevisionBridgeState;
  detail: string | null;
}

// The gateway list commands (`fetch_sessions`, `fetch_session_search`,
// `fetch_cron_jobs`) answer with the upstream body as text; these are the
// bodies once the page has parsed and checked them.

/** One stored session; `started_at` is in epoch seconds. */
export interface SessionSummary {
  id: string;
  title?: string | null;
  started_at?: number | null;
  message_count?: number | null;
  preview?: string | null;
}

/** The body of `fetch_sessions`. */
export interface SessionListBody {
  sessions: SessionSummary[];
  total: number;
}

export interface SessionSearchHit {
  session_id: string;
  snippet: string;
  title?: string | null;
  started_at?: number | null;
  message_count?: number | null;
}

/** The body of `fetch_session_search`. */
export interface SessionSearchBody {
  results: SessionSearchHit[];
}

export interface CronJob {
  id?: string | null;
  name: string;
  schedule_display?: string | null;
  state?: string | null;
  last_run_at?: string | null;
  last_status?: string | null;
  last_error?: string | null;
  enabled?: boolean | null;
}

/** The body of `fetch_cron_jobs`. */
export type CronJobList = CronJob[];

/** The body of `get_data_service_raw` for "/api/v1/workspace/revision". */
export interface WorkspaceRevisionBody {
  revisions: { tasks: number; leads: number };
}

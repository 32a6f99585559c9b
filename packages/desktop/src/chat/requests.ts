// The agent's four kinds of request (approval, clarification, sudo, secret):
// payload checks and the masking of credentials in approval texts.

import { isObject } from './rpcClient';

export interface ApprovalRequest {
  request_id: string;
  command: string;
  pattern_key: string;
  pattern_keys: string[];
  description: string;
  allow_permanent: boolean;
}

export interface ClarifyQuestion {
  qid: string;
  question: string;
  choices: string[];
  multi_select: boolean;
}

export type ClarifyAnswer = string | string[];

export interface ClarifyRequest {
  request_id: string;
  questions: ClarifyQuestion[];
  question: string;
  choices: string[];
  multi_select: boolean;
  answers: Record<string, ClarifyAnswer>;
}

export interface SudoRequest {
  request_id: string;
}

export interface SecretRequest {
  request_id: string;
  prompt: string;
  env_var: string;
  metadata: Record<string, unknown> | null;
}

export type ServerRequestMethod = 'approval' | 'clarify' | 'sudo' | 'secret';

export const SERVER_REQUEST_METHODS: readonly ServerRequestMethod[] = ['approval', 'clarify', 'sudo', 'secret'];

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';

export function normalizeApproval(payload: unknown): ApprovalRequest | null {
  if (!isObject(payload) || typeof payload.command !== 'string') return null;
  return {
    request_id: text(payload.request_id),
    command: payload.command,
    pattern_key: text(payload.pattern_key),
    pattern_keys: texts(payload.pattern_keys),
    description: text(payload.description),
    allow_permanent: payload.allow_permanent === true,
  };
}

function normalizeAnswers(value: unknown): Record<string, ClarifyAnswer> {
  const out: Record<string, ClarifyAnswer> = {};
  if (!isObject(value)) return out;
  for (const [key, answer] of Object.entries(value)) {
    if (typeof answer === 'string') out[key] = answer;
    else if (Array.isArray(answer) && answer.every((x) => typeof x === 'string')) out[key] = [...(answer as string[])];
  }
  return out;
}

export function normalizeClarify(payload: unknown): ClarifyRequest | null {
  if (!isObject(payload) || !nonEmpty(payload.request_id)) return null;
  const questions: ClarifyQuestion[] = [];
  if (Array.isArray(payload.questions)) {
    for (const q of payload.questions) {
      if (!isObject(q) || typeof q.qid !== 'string' || typeof q.question !== 'string') continue;
      questions.push({ qid: q.qid, question: q.question, choices: texts(q.choices), multi_select: q.multi_select === true });
    }
  }
  const question = text(payload.question);
  if (questions.length === 0 && question === '') return null;
  return {
    request_id: payload.request_id,
    questions,
    question,
    choices: texts(payload.choices),
    multi_select: payload.multi_select === true,
    answers: normalizeAnswers(payload.answers),
  };
}

export function normalizeSudo(payload: unknown): SudoRequest | null {
  if (!isObject(payload) || !nonEmpty(payload.request_id)) return null;
  return { request_id: payload.request_id };
}

export function normalizeSecret(payload: unknown): SecretRequest | null {
  if (!isObject(payload) || !nonEmpty(payload.request_id)) return null;
  if (typeof payload.prompt !== 'string' || typeof payload.env_var !== 'string') return null;
  return {
    request_id: payload.request_id,
    prompt: payload.prompt,
    env_var: payload.env_var,
    metadata: isObject(payload.metadata) ? { ...payload.metadata } : null,
  };
}

const REDACTED = '[REDACTED]';

// Each form is bounded by word boundaries; the bearer form keeps the word and
// its spacing and replaces only the credential.
const CREDENTIAL_PATTERNS: readonly [RegExp, string][] = [
  [/\bsk-[A-Za-z0-9][A-Za-z0-9_-]{12,}\b/g, REDACTED],
  [/\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{20,}\b/g, REDACTED],
  [/\bxapp-\d+-[A-Za-z0-9-]{20,}\b/g, REDACTED],
  [/\bxox[baprs]-[A-Za-z0-9-]{20,}\b/g, REDACTED],
  [/\bhf_[A-Za-z0-9]{20,}\b/g, REDACTED],
  [/\bglpat-[A-Za-z0-9_-]{20,}\b/g, REDACTED],
  [/\b(bearer)(\s+)[A-Za-z0-9._-]{20,}\b/gi, `$1$2${REDACTED}`],
];

export function redactSecrets(input: string): string {
  let out = input;
  for (const [pattern, replacement] of CREDENTIAL_PATTERNS) out = out.replace(pattern, replacement);
  return out;
}

/**
 * Masks token-shaped text in what the approval card shows. The request id is
 * untouched, so the answer still reaches the right request.
 */
export function redactApprovalCommand(request: ApprovalRequest): ApprovalRequest {
  const command = redactSecrets(request.command);
  const description = redactSecrets(request.description);
  if (command === request.command && description === request.description) return request;
  return { ...request, command, description };
}

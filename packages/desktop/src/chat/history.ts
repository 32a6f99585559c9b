// Messages of the chat and how stored history and tool results become them.

import { optional, s, validate, type Infer, type Validation } from '@/data/schema';
import { isObject } from './rpcClient';

export interface SkillInvocation {
  name: string;
  prompt: string;
  /** The full text sent to the agent; empty for restored messages. */
  expanded: string;
}

/** A data-view envelope found in a tool result. */
export interface EmbedEnvelope {
  type: string;
  generated_at: string;
  data: Record<string, unknown> | unknown[];
  [key: string]: unknown;
}

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  ts: number;
  /** `queued`: typed while the channel was closed, waiting to go out. */
  status?: 'error' | 'queued';
  /** The user stopped this reply; what came of it is kept. */
  stopped?: boolean;
  skill?: SkillInvocation;
  embed?: EmbedEnvelope;
}

const idShape = s.refine(s.any(), (v) => typeof v === 'string' || typeof v === 'number', 'number|text');

export const StoredHistoryShape = s.object({
  session_id: s.string(),
  messages: s.array(
    s.object({
      id: idShape,
      role: s.string(),
      content: optional(s.nullable(s.string())),
      timestamp: optional(s.nullable(s.number())),
    }),
  ),
});

export type StoredHistory = Infer<typeof StoredHistoryShape>;
export type StoredMessage = StoredHistory['messages'][number];

export const HISTORY_PAGE_SIZE = 20;
export const HISTORY_CAP = 500;

/** Parses and checks the raw body of `fetch_session_messages`. */
export function parseStoredHistory(body: string): Validation<StoredHistory> {
  let json: unknown;
  try {
    json = JSON.parse(body);
  } catch (error) {
    return { ok: false, message: error instanceof Error ? error.message : String(error) };
  }
  return validate(StoredHistoryShape, json);
}

export const EMBED_PROMPT_PATTERN = /^请运行 shell 命令 tirn embed \S+(?: --task-id \S+)? --json/;

const SKILL_PREFIX = '[IMPORTANT: The user has invoked the ';
const SKILL_LOADED = 'The full skill content is loaded below.]';
const SKILL_INSTRUCTION = 'The user has provided the following instruction alongside the skill invocation: ';
const RUNTIME_NOTE = '\n\n[Runtime note:';

export interface ParsedSkill {
  label: string;
  slug: string;
  instruction: string;
}

export function parseSkillInvocation(text: string): ParsedSkill | null {
  if (!text.startsWith(SKILL_PREFIX)) return null;
  const rest = text.slice(SKILL_PREFIX.length);
  if (!rest.startsWith('"')) return null;
  const close = rest.indexOf('"', 1);
  if (close < 0) return null;
  const name = rest.slice(1, close);
  if (name === '') return null;
  const label = name.startsWith('/') ? name : `/${name}`;
  const slug = label.slice(1);
  if (text.includes(' skill bundle,')) return { label, slug, instruction: '' };
  if (!text.includes(SKILL_LOADED)) return null;
  const at = text.lastIndexOf(SKILL_INSTRUCTION);
  if (at < 0) return { label, slug, instruction: '' };
  let instruction = text.slice(at + SKILL_INSTRUCTION.length);
  const note = instruction.indexOf(RUNTIME_NOTE);
  if (note >= 0) instruction = instruction.slice(0, note);
  return { label, slug, instruction: instruction.trim() };
}

export function historyToMessages(stored: readonly StoredMessage[], nowMs: number = Date.now()): ChatMessage[] {
  const out: ChatMessage[] = [];
  let hiding = false;
  for (const m of stored) {
    if (m.role !== 'user' && m.role !== 'assistant') continue;
    const content = m.content ?? '';
    if (m.role === 'user') hiding = EMBED_PROMPT_PATTERN.test(content);
    if (hiding) continue;
    const seconds = m.timestamp ?? nowMs / 1000;
    const ts = Math.round(seconds * 1000);
    const id = String(m.id);
    const skill = m.role === 'user' ? parseSkillInvocation(content) : null;
    if (skill) {
      out.push({
        id,
        role: 'user',
        content: skill.instruction ? `${skill.label} ${skill.instruction}` : skill.label,
        ts,
        skill: { name: skill.slug, prompt: skill.instruction, expanded: '' },
      });
    } else {
      out.push({ id, role: m.role, content, ts });
    }
  }
  return out;
}

/** Finds a data-view envelope in a tool result, looking through JSON text, `output` and `stdout`. */
export function extractEmbedPayload(value: unknown, depth = 0): EmbedEnvelope | null {
  if (depth > 8) return null;
  if (typeof value === 'string') {
    try {
      return extractEmbedPayload(JSON.parse(value), depth + 1);
    } catch {
      return null;
    }
  }
  if (!isObject(value)) return null;
  if (
    typeof value.type === 'string' &&
    typeof value.generated_at === 'string' &&
    typeof value.data === 'object' &&
    value.data !== null
  ) {
    return value as EmbedEnvelope;
  }
  if ('output' in value) return extractEmbedPayload(value.output, depth + 1);
  if (typeof value.stdout === 'string') return extractEmbedPayload(value.stdout, depth + 1);
  return null;
}

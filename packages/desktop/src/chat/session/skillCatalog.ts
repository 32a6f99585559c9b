// The skills the active profile offers, for the composer's picker.

import { ref, shallowRef } from 'vue';
import { isObject, type GatewayRpcClient } from '../rpcClient';

export interface SkillEntry {
  key: string;
  slug: string;
  description: string;
}

export function useSkillCatalog(client: GatewayRpcClient) {
  const skills = shallowRef<SkillEntry[]>([]);
  const skillsLoading = ref(false);
  let inFlight: Promise<void> | null = null;

  function load(): Promise<void> {
    if (inFlight) return inFlight;
    skillsLoading.value = true;
    const run = (async () => {
      try {
        const reply = await client.request<unknown>('commands.catalog', {});
        const r = isObject(reply) ? reply : {};
        const described = new Map<string, string>();
        if (Array.isArray(r.pairs)) {
          for (const pair of r.pairs) {
            if (Array.isArray(pair) && typeof pair[0] === 'string') {
              described.set(pair[0], typeof pair[1] === 'string' ? pair[1] : '');
            }
          }
        }
        const keys = isObject(r.skills) ? Object.keys(r.skills) : [];
        skills.value = keys
          .filter((key) => described.has(key))
          .map((key) => ({ key, slug: key.startsWith('/') ? key.slice(1) : key, description: described.get(key) ?? '' }))
          .sort((a, b) => a.slug.localeCompare(b.slug));
      } catch (error) {
        console.error('commands.catalog 拉取失败（保留旧 skills 快照）:', error);
      } finally {
        skillsLoading.value = false;
        inFlight = null;
      }
    })();
    inFlight = run;
    return run;
  }

  return { skills, skillsLoading, load };
}

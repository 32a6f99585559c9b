// A larger pool of seeded leads beside the hand-written stories of seed.mjs:
// several hundred companies over every tier, status, country and product,
// part of them background-checked and mined, built from a fixed seed so
// every start shows the same list. `--leads N` sets the pool's total size.
import { DAY, HOUR, iso, prng } from './util.mjs';
import { freshLead, slug, tierFor, reportRowFor, contactFieldsFor } from './seed.mjs';

export const DEFAULT_LEAD_TOTAL = 400;

const CITIES = {
  VN: ['Ho Chi Minh City', 'Hanoi', 'Da Nang', 'Haiphong', 'Bien Hoa'],
  ID: ['Jakarta', 'Surabaya', 'Bandung', 'Bekasi', 'Semarang'],
  MX: ['Monterrey', 'Guadalajara', 'Querétaro', 'León', 'Puebla'],
  TR: ['Istanbul', 'Bursa', 'Izmir', 'Konya', 'Ankara'],
  BR: ['São Paulo', 'Curitiba', 'Joinville', 'Porto Alegre', 'Belo Horizonte'],
  PL: ['Poznań', 'Wrocław', 'Katowice', 'Gdańsk', 'Kraków'],
  SA: ['Riyadh', 'Jeddah', 'Dammam'],
  IN: ['Pune', 'Chennai', 'Ludhiana', 'Coimbatore', 'Rajkot'],
};
const PHONE = { VN: 84, ID: 62, MX: 52, TR: 90, BR: 55, PL: 48, SA: 966, IN: 91 };
const FIRST = ['Apex', 'Blue River', 'Crown', 'Delta', 'Eagle', 'Forge', 'Golden', 'Harbor', 'Iron', 'Jade', 'Keystone', 'Lotus', 'Meridian', 'Nova', 'Orion', 'Pioneer', 'Quantum', 'Royal', 'Summit', 'Titan', 'Unity', 'Vertex', 'West Gate', 'Zenith'];
const SECOND = ['Metal', 'Machine', 'Steel', 'Precision', 'Tooling', 'Fabrication', 'Engineering', 'Industrial', 'Press', 'Laser'];
const SUFFIX = ['Co., Ltd.', 'Group', 'Works', 'Trading', 'Supply', 'Solutions', 'Industries', 'Manufacturing'];
const SECTORS = [
  ['钣金加工', 'manufacturer'],
  ['机床分销', 'distributor'],
  ['机床进口', 'importer'],
  ['精密机加工', 'machine_shop'],
  ['钢结构制造', 'manufacturer'],
  ['五金零售', 'unknown'],
];
const RISKS = ['low', 'medium_low', 'medium_high', 'high', 'vetoed', 'limited'];
const IGNORE_REASONS = ['existing_customer', 'non_buyer', 'not_relevant', 'contacted_elsewhere', 'other'];
const REVIEW_REASONS = [
  { kind: 'low_confidence', event_type: 'procurement', confidence: 0.58, threshold: 0.7, summary_zh: '采购信号来源单一，无法确认近期采购计划', rule: '' },
  { kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'COUNTRY_MISMATCH' },
  { kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'MISSING_URL' },
];

// Status by position: every status appears, untouched most often.
const STATUS_CYCLE = [
  'untouched', 'untouched', 'needs_review', 'untouched', 'sent', 'untouched', 'in_sequence', 'replied', 'untouched', 'ignored',
  'untouched', 'bounced', 'needs_review', 'untouched', 'sent', 'suppressed', 'untouched', 'rejected', 'in_sequence', 'untouched',
];

function applyStatus(lead, status, k, now) {
  lead.status = status;
  switch (status) {
    case 'needs_review':
      lead.needs_review = true;
      lead.review_state = 'pending';
      lead.review_reasons = [structuredClone(REVIEW_REASONS[k % REVIEW_REASONS.length])];
      break;
    case 'rejected':
      lead.review_state = 'human_rejected';
      break;
    case 'ignored':
      lead.ignore_reason = IGNORE_REASONS[k % IGNORE_REASONS.length];
      break;
    case 'sent':
      lead.mail_status = 'sent';
      lead.mail_sent_at = iso(now - (5 + (k % 40)) * DAY);
      lead.step_progress = `1/${3 + (k % 3)}`;
      lead.recontactable = k % 40 >= 25;
      break;
    case 'in_sequence':
      lead.mail_status = 'sent';
      lead.mail_sent_at = iso(now - (2 + (k % 9)) * DAY);
      lead.step_progress = `${2 + (k % 2)}/5`;
      lead.paused = k % 3 === 0;
      break;
    case 'replied':
      lead.mail_status = 'sent';
      lead.mail_sent_at = iso(now - 12 * DAY);
      lead.mail_replied_at = iso(now - 9 * DAY);
      lead.step_progress = '2/4';
      break;
    case 'bounced':
      lead.mail_status = 'invalid_mx';
      break;
    case 'suppressed':
      lead.mail_status = 'suppressed';
      break;
    default:
      break;
  }
}

/** Appends generated leads until there are `total`; the discover tasks that found them get them. */
export function extendSeedLeads(leads, tasks, now, total = DEFAULT_LEAD_TOTAL) {
  const rand = prng(20260311);
  const discover = tasks.filter((t) => t.task_type === 'discover' && ['completed', 'running'].includes(t.status));
  const countries = Object.keys(CITIES);
  for (let k = 0; leads.length < total; k += 1) {
    const task = discover[k % discover.length];
    const iso2 = countries[(k * 7 + Math.floor(k / 8)) % countries.length];
    const cities = CITIES[iso2];
    const city = cities[k % cities.length];
    const [sector, ctype] = SECTORS[k % SECTORS.length];
    // The number comes third so that the domain (the name's first three words) is unique.
    const name = `${FIRST[k % FIRST.length]} ${SECOND[(k * 3) % SECOND.length]} ${iso2}-${100 + k} ${SUFFIX[(k * 5) % SUFFIX.length]}`;
    const website = `https://www.${slug(name)}.example`;
    const unscored = k % 37 === 11;
    const score = unscored ? null : Math.round((22 + rand() * 76) * 10) / 10;
    const createdAt = Date.parse(task.created_at) + (k % 50) * 7 * 60_000 + (k % 3) * HOUR;
    const lead = freshLead({
      company_id: `c-${2000 + k}`,
      company_name: name,
      city,
      iso2,
      sector,
      customer_type: ctype,
      website,
      task_id: task.task_id,
      product: task.product,
      product_line_id: task.product_line_id,
      market: task.market,
      composite_score: score,
      tier: score === null ? 'D' : tierFor(score),
      created_at: iso(Math.min(createdAt, now - 60_000)),
      has_email: k % 6 !== 4,
      likely_retailer: ctype === 'unknown',
      phone: `+${PHONE[iso2]} ${String(300000000 + k * 7331).slice(0, 9)}`,
      google_maps_rating: k % 5 === 0 ? null : Math.round((3.4 + rand() * 1.5) * 10) / 10,
      google_maps_reviews: k % 5 === 0 ? null : 5 + Math.floor(rand() * 300),
      google_maps_types: JSON.stringify(ctype === 'unknown' ? ['hardware_store', 'store'] : ['point_of_interest', 'establishment']),
      retailer_judged_by: ctype === 'unknown' ? 'types' : 'customer_type',
      ai_summary: `${name} 位于${city}，主营${sector}，与${task.product}的采购需求有一定匹配。`,
      ai_summary_generated_at: iso(createdAt + 15 * 60_000),
      procurement_signals: null,
      company_events: null,
    });
    applyStatus(lead, STATUS_CYCLE[k % STATUS_CYCLE.length], k, now);
    if (k % 3 === 0) {
      const minedAt = now - (k % 20) * DAY - HOUR;
      if (k % 2 === 0) {
        lead.dm.push({ name: `Buyer ${k}`, title: 'Purchasing Manager', influence_grade: 'A', email: `buyer${k}@${slug(name)}.example`, linkedin_url: null, source: '官网团队页', confidence: 'high' });
      }
      lead.contact_mined = true;
      lead.contact_mined_at = iso(minedAt);
      lead.contact_fields = contactFieldsFor(lead, minedAt);
    }
    if (k % 5 === 1 || k % 7 === 2) {
      lead.forcedRisk = RISKS[k % RISKS.length];
      const report = reportRowFor(lead, rand, now - (k % 12) * DAY - 2 * HOUR, ['quick', 'standard', 'deep'][k % 3]);
      if (lead.forcedRisk === 'limited') report.overall_rating = null;
      lead.profiling = report;
    }
    leads.push(lead);
  }
  return leads;
}

// Seeded workspace of a machinery exporter prospecting abroad: every record the
// two services hand out is built here, relative to the start clock, so "today"
// and "yesterday" stay true whenever the stand-in is started.
import { DAY, HOUR, MINUTE, iso, prng } from './util.mjs';
import { DEFAULT_LEAD_TOTAL, extendSeedLeads } from './leads.mjs';

export const PRODUCT_LINES = [
  { product_line_id: 'pl-cnc', name: '数控车床', models: ['HJ-CK6150', 'HJ-CK6180'], hs_code: '845811' },
  { product_line_id: 'pl-press', name: '液压折弯机', models: ['HJ-WE67K-100', 'HJ-WE67K-160'], hs_code: '846221' },
  { product_line_id: 'pl-laser', name: '光纤激光切割机', models: ['HJ-FL3015', 'HJ-FL6020'], hs_code: '845611' },
];

const MARKETS = {
  VN: '越南',
  ID: '印度尼西亚',
  MX: '墨西哥',
  TR: '土耳其',
  BR: '巴西',
  PL: '波兰',
  SA: '沙特阿拉伯',
  IN: '印度',
};

// Discover tasks: [id, product line, market iso2, status, days ago, extra]
const DISCOVER_TASKS = [
  ['t-2412', 'pl-cnc', 'VN', 'running', 0.05, {}],
  ['t-2411', 'pl-press', 'IN', 'queued', 0.1, {}],
  ['t-2410', 'pl-press', 'BR', 'completed', 0.6, { rerun_of: 't-2405' }],
  ['t-2409', 'pl-laser', 'MX', 'failed', 1.2, { failure_kind: 'transient', error_step: 'search', error_message: '搜索服务暂时不可用（HTTP 503），可稍后重试' }],
  ['t-2408', 'pl-cnc', 'SA', 'cancelled', 1.5, { error_message: '用户在排队中取消了该任务' }],
  ['t-2407', 'pl-laser', 'PL', 'completed', 2.3, {}],
  ['t-2406', 'pl-cnc', 'ID', 'completed', 3.4, {}],
  ['t-2405', 'pl-press', 'BR', 'failed', 4.1, { failure_kind: 'config', error_step: 'maps_lookup', error_message: '地图检索密钥无效或已过期：请在「设置 → 凭据」中更新后再试' }],
  ['t-2404', 'pl-laser', 'TR', 'completed', 5.2, {}],
  ['t-2403', 'pl-press', 'MX', 'completed', 7.5, {}],
  ['t-2402', 'pl-cnc', 'TR', 'completed', 12.3, { no_context: true }],
  ['t-2401', 'pl-cnc', 'VN', 'completed', 20.4, {}],
];

const CUSTOMER_TYPES = ['distributor', 'importer', 'manufacturer', 'machine_shop'];

// [company name, city, iso2, sector, customer type]
const COMPANIES = [
  ['Saigon Precision Engineering Co., Ltd.', 'Ho Chi Minh City', 'VN', '精密零部件加工', 'machine_shop'],
  ['Hanoi Industrial Machinery JSC', 'Hanoi', 'VN', '机床贸易', 'distributor'],
  ['Dong Nai Metalworks Co., Ltd.', 'Bien Hoa', 'VN', '金属结构件制造', 'manufacturer'],
  ['Haiphong Tooling Supply Co.', 'Haiphong', 'VN', '工具与机床分销', 'distributor'],
  ['Binh Duong Auto Parts Manufacturing', 'Thu Dau Mot', 'VN', '汽车零部件', 'manufacturer'],
  ['Da Nang Machine Tools Trading', 'Da Nang', 'VN', '机床进口', 'importer'],
  ['PT Surya Mesin Indonesia', 'Jakarta', 'ID', '机床进口与分销', 'importer'],
  ['PT Bekasi Presisi Teknik', 'Bekasi', 'ID', '精密机加工', 'machine_shop'],
  ['PT Karya Logam Nusantara', 'Surabaya', 'ID', '钣金加工', 'manufacturer'],
  ['CV Bandung Teknik Mandiri', 'Bandung', 'ID', '机械维修与改造', 'machine_shop'],
  ['Industrias Metálicas del Bajío S.A. de C.V.', 'León', 'MX', '钣金与结构件', 'manufacturer'],
  ['Maquinaria Monterrey Distribuciones', 'Monterrey', 'MX', '工业设备分销', 'distributor'],
  ['Grupo Acero Querétaro', 'Querétaro', 'MX', '钢结构制造', 'manufacturer'],
  ['Herramientas Industriales de Jalisco', 'Guadalajara', 'MX', '工具与机床贸易', 'distributor'],
  ['Importadora Tecnomaq SA', 'Ciudad de México', 'MX', '机床进口', 'importer'],
  ['Anadolu Makina Sanayi A.Ş.', 'Konya', 'TR', '农机零部件制造', 'manufacturer'],
  ['Bursa Hassas Metal Ltd. Şti.', 'Bursa', 'TR', '汽车冲压件', 'manufacturer'],
  ['İstanbul Tezgah Ticaret', 'Istanbul', 'TR', '机床贸易', 'distributor'],
  ['Ege Lazer Kesim San.', 'Izmir', 'TR', '激光切割加工服务', 'machine_shop'],
  ['Ankara Endüstri Makineleri', 'Ankara', 'TR', '工业设备进口', 'importer'],
  ['Metalúrgica Paulista Ltda.', 'São Paulo', 'BR', '钣金制造', 'manufacturer'],
  ['Máquinas Sul Distribuidora', 'Porto Alegre', 'BR', '机床分销', 'distributor'],
  ['Caldeiraria Minas Gerais Ltda.', 'Belo Horizonte', 'BR', '锅炉与压力容器', 'manufacturer'],
  ['Importadora Ferramentaria Curitiba', 'Curitiba', 'BR', '工具进口', 'importer'],
  ['Zakład Obróbki Metali Poznań Sp. z o.o.', 'Poznań', 'PL', '金属加工', 'machine_shop'],
  ['Śląskie Maszyny Sp. z o.o.', 'Katowice', 'PL', '机床分销', 'distributor'],
  ['Laser-Tech Wrocław S.A.', 'Wrocław', 'PL', '激光加工服务', 'machine_shop'],
  ['Gdańsk Steel Structures', 'Gdańsk', 'PL', '钢结构', 'manufacturer'],
  ['Al-Rashid Industrial Equipment Co.', 'Riyadh', 'SA', '工业设备进口', 'importer'],
  ['Jeddah Machinery Trading Est.', 'Jeddah', 'SA', '机床贸易', 'distributor'],
  ['Dammam Steel Fabrication LLC', 'Dammam', 'SA', '钢结构制造', 'manufacturer'],
  ['Pune Precision Components Pvt. Ltd.', 'Pune', 'IN', '精密零部件', 'machine_shop'],
  ['Ludhiana Machine Tools Mart', 'Ludhiana', 'IN', '机床零售', 'distributor'],
  ['Chennai Sheet Metal Works', 'Chennai', 'IN', '钣金加工', 'manufacturer'],
  ['Vina CNC Solutions', 'Ho Chi Minh City', 'VN', '数控设备服务', 'distributor'],
  ['Mekong Hardware Retail', 'Can Tho', 'VN', '五金零售', 'unknown'],
  ['Jakarta Mesin Retail Store', 'Jakarta', 'ID', '五金零售', 'unknown'],
  ['Talleres Hidráulicos Puebla', 'Puebla', 'MX', '液压设备维修', 'machine_shop'],
  ['Kocaeli Pres Makinaları', 'Kocaeli', 'TR', '压力机制造（竞品）', 'manufacturer'],
  ['Santa Catarina Usinagem', 'Joinville', 'BR', '机加工', 'machine_shop'],
  ['Kraków Blacharstwo Przemysłowe', 'Kraków', 'PL', '工业钣金', 'manufacturer'],
  ['Riyadh Metal Works Factory', 'Riyadh', 'SA', '金属制品', 'manufacturer'],
  ['Haiphong Shipyard Supplies', 'Haiphong', 'VN', '船舶配套', 'importer'],
  ['Semarang Logam Jaya', 'Semarang', 'ID', '金属加工', 'manufacturer'],
];

// Which discover task found which companies (indices into COMPANIES).
const TASK_COMPANIES = {
  't-2401': [0, 1, 2, 3, 4, 5, 34, 35, 42],
  't-2402': [15, 16, 17, 18, 19],
  't-2403': [10, 11, 12, 13, 14, 37],
  't-2404': [38, 18, 19, 17],
  't-2406': [6, 7, 8, 9, 36, 43],
  't-2407': [24, 25, 26, 27, 40],
  't-2410': [20, 21, 22, 23, 39],
  't-2412': [28, 29, 30, 41, 31, 32, 33],
};

const SIGNAL_TITLES = [
  ['tender', 'Tender for CNC turning centres (4 units)', '采购 4 台数控车削中心的招标公告'],
  ['order_contract', 'Signed supply contract with automotive OEM', '与汽车主机厂签订零部件供货合同'],
  ['expansion', 'New factory building approved in industrial park', '工业园区新厂房获批建设'],
  ['order_contract', 'Awarded sheet-metal enclosure order', '中标钣金机柜订单'],
  ['hiring', 'Hiring CNC operators and maintenance engineers', '招聘数控操作工与设备维护工程师'],
];

function tierFor(score) {
  if (score >= 80) return 'A';
  if (score >= 65) return 'B';
  if (score >= 50) return 'C';
  return 'D';
}

function slug(name) {
  return name
    .normalize('NFKD')
    .replace(/[^\w\s-]/g, '')
    .trim()
    .toLowerCase()
    .split(/\s+/)
    .slice(0, 3)
    .join('-');
}

function reportRowFor(lead, rand, createdAt, depth) {
  const tiers = ['low', 'medium_low', 'medium_high', 'high'];
  const tier = lead.forcedRisk ?? tiers[Math.floor(rand() * 3)];
  const overall = tier === 'vetoed' ? null : tier === 'low' ? 82 : tier === 'medium_low' ? 68 : tier === 'medium_high' ? 52 : 31;
  const dims = {
    legal: { score: overall === null ? 20 : Math.min(100, overall + 6), sufficiency: 'sufficient' },
    procurement: { score: overall === null ? 40 : overall - 4, sufficiency: 'sufficient' },
    financial: { score: overall === null ? 35 : overall - 10, sufficiency: 'insufficient' },
    industry: { score: overall === null ? 30 : overall + 2, sufficiency: 'sufficient' },
    news: { score: overall === null ? 25 : overall, sufficiency: depth === 'quick' ? 'not_searched' : 'sufficient' },
    reviews: { score: overall === null ? 45 : overall - 2, sufficiency: 'sufficient' },
  };
  const factors = [
    { dimension: 'financial', dimension_label: '财务情况', type: 'data_gap', severity: 'medium', summary: '未检索到近两年公开财报，营收规模依据员工人数估算', source_url: '', source_tier: 'inferred', name_used: lead.company_name },
    { dimension: 'industry', dimension_label: '业内评价', type: 'positive_signal', severity: 'positive', summary: '行业协会会员名录中列为认证供应商', source_url: `https://www.${slug(lead.company_name)}.example/about`, source_tier: 'official', name_used: lead.company_name },
  ];
  if (tier === 'high' || tier === 'vetoed') {
    factors.unshift({ dimension: 'legal', dimension_label: '法律合规', type: 'litigation', severity: 'high', summary: '近 12 个月内存在 2 起货款纠纷诉讼，均为被告', source_url: 'https://court-records.example/case/2024-118', source_tier: 'registry', name_used: lead.company_name });
  }
  return {
    company_id: lead.company_id,
    company_name: lead.company_name,
    country: lead.iso2,
    risk_tier: tier,
    overall_rating: overall,
    veto_reason: tier === 'vetoed' ? JSON.stringify([{ label: '列入当地海关失信企业名单' }]) : null,
    name_set: JSON.stringify({
      current_name: lead.company_name,
      former_names: lead.renamed ? [`${lead.company_name.split(' ')[0]} Trading Co.`] : [],
      aliases: [],
      abbreviations: [lead.company_name.split(' ').map((w) => w[0]).join('').slice(0, 4).toUpperCase()],
      sources: { registry: 'https://registry.example/company' },
    }),
    name_change_status: lead.renamed ? 'confirmed_renamed' : null,
    data_confidence: tier === 'medium_high' ? 'partial' : 'adequate',
    needs_manual_review: tier === 'high' ? 1 : 0,
    risk_factors: JSON.stringify(factors),
    summary_stats: JSON.stringify({ dimensions: dims }),
    report_md: [
      `# ${lead.company_name} 背景调查报告`,
      '',
      `**结论：** ${tier === 'low' ? '低风险，可按标准流程推进合作。' : tier === 'high' ? '高风险，不建议深度接触。' : '存在需关注的风险点，建议小额合作起步。'}`,
      '',
      '## 主体信息',
      `- 注册地：${lead.city}，${MARKETS[lead.iso2]}`,
      `- 主营：${lead.sector}`,
      '',
      '## 风险要点',
      ...factors.map((f) => `- **${f.dimension_label}**：${f.summary}`),
      '',
      '## 合作建议',
      '1. 首单建议采用 30% 预付款 + 70% 见提单副本付款。',
      '2. 签约前核对营业执照与开票主体是否一致。',
    ].join('\n'),
    report_json: JSON.stringify({
      website: lead.website,
      verification_status: lead.unverified ? 'unverified' : 'verified',
      disambiguation_candidates: lead.unverified
        ? [
            { name: lead.company_name, address: `${lead.city} 工业区 12 号`, registration_number: 'REG-0457781', source: 'https://registry.example/0457781', match_reason: '名称与城市一致' },
            { name: `${lead.company_name.split(' ')[0]} Holdings`, address: `${lead.city} 市中心 88 号`, registration_number: 'REG-0990213', source: 'https://registry.example/0990213', match_reason: '名称相近' },
          ]
        : [],
    }),
    depth,
    created_at: iso(createdAt),
  };
}

function contactFieldsFor(lead, minedAt) {
  const domain = new URL(lead.website).hostname.replace(/^www\./, '');
  return {
    email: lead.role_mail ? `info@${domain}` : `purchasing@${domain}`,
    is_role_address: Boolean(lead.role_mail),
    linkedin: `https://www.linkedin.com/company/${slug(lead.company_name)}`,
    key_decision_maker: lead.dm[0]?.name ?? null,
    decision_maker_email: lead.dm[0]?.email ?? null,
    decision_maker_priority: lead.dm.length ? 'high' : null,
    decision_makers: lead.dm,
    contact_credibility_score: lead.dm.length ? 78 : 55,
    contact_credibility_tier: lead.dm.length ? 'high' : 'medium',
    website: lead.website,
    contact_mined_at: iso(minedAt),
  };
}

const DM_NAMES = [
  ['Nguyen Van Minh', 'Purchasing Manager'],
  ['Tran Thi Lan', 'Plant Director'],
  ['Budi Santoso', 'Procurement Head'],
  ['Carlos Ramírez', 'Gerente de Compras'],
  ['Ayşe Yılmaz', 'Satın Alma Müdürü'],
  ['Mehmet Demir', 'Genel Müdür'],
  ['João Oliveira', 'Diretor Industrial'],
  ['Piotr Nowak', 'Kierownik Zakupów'],
  ['Faisal Al-Harbi', 'Procurement Manager'],
  ['Rahul Deshpande', 'Head of Operations'],
];

// The state of a company when prospecting has just found it.
function freshLead(fields) {
  return {
    status: 'untouched',
    needs_review: false,
    review_state: null,
    review_reasons: [],
    ignore_reason: null,
    mail_status: 'none',
    mail_sent_at: null,
    mail_replied_at: null,
    has_email: true,
    step_progress: null,
    paused: false,
    recontactable: false,
    dm: [],
    role_mail: false,
    is_competitor: false,
    likely_retailer: false,
    is_existing_customer: false,
    renamed: false,
    unverified: false,
    contact_mined: false,
    contact_mined_at: null,
    contact_fields: null,
    profiling: null,
    notes: [],
    ...fields,
  };
}

function buildLeads(now, rand, tasks) {
  const leads = [];
  const taskById = new Map(tasks.map((t) => [t.task_id, t]));
  let n = 0;
  for (const [taskId, indices] of Object.entries(TASK_COMPANIES)) {
    const task = taskById.get(taskId);
    for (const idx of indices) {
      const [name, city, iso2, sector, ctype] = COMPANIES[idx];
      n += 1;
      const companyId = `c-${String(1000 + idx)}`;
      if (leads.some((l) => l.company_id === companyId)) continue;
      const base = 35 + Math.floor(rand() * 60);
      const unscored = idx === 42 || idx === 43;
      const score = unscored ? null : Math.round((base + rand()) * 10) / 10;
      const createdAt = Date.parse(task.created_at) + (n % 7) * 11 * MINUTE;
      const website = `https://www.${slug(name)}.example`;
      const dm = [];
      const dmCount = idx % 4 === 0 ? 3 : idx % 3 === 0 ? 1 : idx === 7 ? 7 : 0;
      for (let k = 0; k < dmCount; k += 1) {
        const [dmName, title] = DM_NAMES[(idx + k) % DM_NAMES.length];
        dm.push({
          name: dmName,
          title,
          influence_grade: k === 0 ? 'A' : 'B',
          email: k < 2 ? `${dmName.split(' ')[0].toLowerCase()}@${new URL(website).hostname.replace(/^www\./, '')}` : null,
          linkedin_url: `https://www.linkedin.com/in/${slug(dmName)}`,
          source: k === 0 ? '官网团队页' : 'LinkedIn',
          confidence: k === 0 ? 'high' : 'medium',
        });
      }
      leads.push(freshLead({
        company_id: companyId,
        company_name: name,
        city,
        iso2,
        sector,
        customer_type: ctype,
        website,
        task_id: taskId,
        product: task.product,
        product_line_id: task.product_line_id,
        market: task.market,
        composite_score: score,
        tier: score === null ? 'D' : tierFor(score),
        created_at: iso(createdAt),
        has_email: idx % 9 !== 5,
        dm,
        role_mail: idx % 5 === 1,
        is_competitor: idx === 38,
        likely_retailer: ctype === 'unknown',
        is_existing_customer: idx === 17,
        renamed: idx === 16,
        unverified: idx === 10,
        phone: `+${{ VN: 84, ID: 62, MX: 52, TR: 90, BR: 55, PL: 48, SA: 966, IN: 91 }[iso2]} ${String(200000000 + idx * 7919).slice(0, 9)}`,
        google_maps_rating: idx % 6 === 0 ? null : Math.round((3.6 + rand() * 1.3) * 10) / 10,
        google_maps_reviews: idx % 6 === 0 ? null : 8 + Math.floor(rand() * 240),
        google_maps_types: ctype === 'unknown' ? JSON.stringify(['hardware_store', 'store']) : JSON.stringify(['point_of_interest', 'establishment']),
        retailer_judged_by: ctype === 'unknown' ? 'types' : 'customer_type',
        ai_summary:
          idx % 7 === 3
            ? null
            : idx % 11 === 4
              ? ''
              : `${name} 是位于${MARKETS[iso2]}${city}的${sector}企业，官网显示其拥有 ${20 + (idx % 9) * 15} 台加工设备，近一年有扩产迹象，与${task.product}的采购需求匹配度较高。`,
        ai_summary_generated_at: idx % 7 === 3 ? null : iso(createdAt + 20 * MINUTE),
        procurement_signals: idx % 3 === 2
          ? null
          : SIGNAL_TITLES.slice(idx % 2, (idx % 2) + 3).map(([type, title, titleZh], k) => ({
              date: k === 2 ? 'last month' : iso(now - (30 + k * 170) * DAY).slice(0, 10),
              title,
              title_zh: titleZh,
              url: `${website}/news/${k + 1}`,
              snippet: `${title} — ${city}`,
              type,
            })),
        company_events: idx % 4 === 3
          ? null
          : [
              { date: iso(now - 60 * DAY).slice(0, 10), summary_zh: '参加当地国际机床展并发布扩产计划', summary: 'Exhibited at the national machine tool fair', description: '', source_url: `${website}/events`, snippet: null, type: 'exhibition', title: '机床展' },
              { date: iso(now - 200 * DAY).slice(0, 10), summary_zh: null, summary: 'Appointed new procurement director', description: '', source_url: null, snippet: null, type: 'personnel', title: '' },
            ],
      }));
    }
  }
  return leads;
}

function applyLeadStories(leads, now, rand) {
  const byIdx = (idx) => leads.find((l) => l.company_id === `c-${1000 + idx}`);
  // Review queue: low confidence, a rule failure, and two business-type doubts.
  const review = [
    [2, [{ kind: 'low_confidence', event_type: 'procurement', confidence: 0.62, threshold: 0.7, summary_zh: '采购信号仅来自一条招聘启事，无法确认真实采购计划', rule: '' }]],
    [9, [{ kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'MISSING_URL' }]],
    [13, [{ kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'COUNTRY_MISMATCH' }]],
    [35, [{ kind: 'exemption', event_type: null, confidence: 0.41, threshold: 0.6, summary_zh: null, rule: 'jev_support_low' }]],
    [36, [
      { kind: 'exemption', event_type: null, confidence: 0.38, threshold: 0.6, summary_zh: null, rule: 'jev_support_low' },
      { kind: 'low_confidence', event_type: 'scale', confidence: 0.55, threshold: 0.7, summary_zh: '', rule: '' },
    ]],
    [26, [{ kind: 'rule_failure', event_type: null, confidence: null, threshold: null, summary_zh: null, rule: 'LLM_CLASSIFY_FAILED' }]],
  ];
  for (const [idx, reasons] of review) {
    const l = byIdx(idx);
    if (!l) continue;
    l.status = 'needs_review';
    l.needs_review = true;
    l.review_state = 'pending';
    l.review_reasons = reasons;
  }
  const rejected = byIdx(39);
  if (rejected) Object.assign(rejected, { status: 'rejected', review_state: 'human_rejected' });
  const cleared = byIdx(1);
  if (cleared) Object.assign(cleared, { review_state: 'human_cleared' });
  for (const [idx, reason] of [[38, 'non_buyer'], [17, 'existing_customer']]) {
    const l = byIdx(idx);
    if (l) Object.assign(l, { status: 'ignored', ignore_reason: reason });
  }
  // Background checks already on file.
  const profiled = [[0, 'standard', 2], [3, 'deep', 5], [6, 'quick', 9], [11, 'standard', 1], [15, 'standard', 3], [20, 'deep', 12], [24, 'standard', 4], [14, 'quick', 0.3], [29, 'standard', 6], [10, 'standard', 2]];
  for (const [idx, depth, days] of profiled) {
    const l = byIdx(idx);
    if (!l) continue;
    if (idx === 15) l.forcedRisk = 'high';
    if (idx === 29) l.forcedRisk = 'vetoed';
    if (idx === 10) l.forcedRisk = 'limited';
    l.profiling = reportRowFor(l, rand, now - days * DAY, depth);
  }
  // Contacts already mined.
  for (const [idx, days] of [[0, 3], [3, 8], [4, 2], [7, 1], [8, 40], [12, 5], [16, 6], [20, 2], [24, 10], [28, 0.5], [6, 4], [11, 3], [14, 1]]) {
    const l = byIdx(idx);
    if (!l) continue;
    const minedAt = now - days * DAY;
    l.contact_mined = true;
    l.contact_mined_at = iso(minedAt);
    l.contact_fields = contactFieldsFor(l, minedAt);
  }
}

function buildTasks(now) {
  const tasks = [];
  for (const [id, plId, iso2, status, daysAgo, extra] of DISCOVER_TASKS) {
    const pl = PRODUCT_LINES.find((p) => p.product_line_id === plId);
    const created = now - daysAgo * DAY;
    // An old task of a discontinued product: its product line must be picked by hand.
    const legacy = id === 't-2402';
    const finished = status === 'completed' || status === 'failed';
    tasks.push({
      task_id: id,
      task_type: 'discover',
      product: legacy ? '立式加工中心' : pl.name,
      product_line_id: legacy ? '' : plId,
      market: MARKETS[iso2],
      status,
      created_at: iso(created),
      completed_at: finished ? iso(created + (23 + (id.charCodeAt(5) % 40)) * MINUTE) : null,
      company_id: null,
      rerun_of: extra.rerun_of ?? null,
      credits: null,
      sync_error: id === 't-2406' ? '结果回写延迟，正在重试同步' : null,
      search_context: extra.no_context
        ? null
        : {
            product: `${pl.name} ${pl.models[0]}`,
            markets: iso2 === 'VN' && id === 't-2401' ? [{ name: MARKETS[iso2], iso2 }, { name: '柬埔寨', iso2: 'KH' }] : [{ name: MARKETS[iso2], iso2 }],
            customer_types: ['distributor', 'importer', 'manufacturer'],
          },
      failure_kind: extra.failure_kind ?? null,
      error_step: extra.error_step ?? null,
      error_message: extra.error_message ?? null,
      market_intel:
        status === 'completed' || status === 'running'
          ? {
              market_data: { market_size: `${MARKETS[iso2]}${pl.name}年进口额约 ${(3 + (id.charCodeAt(5) % 7) * 1.7).toFixed(1)} 亿美元`, cagr: `${(4 + (id.charCodeAt(5) % 5) * 0.8).toFixed(1)}%` },
              competitor_data: { top_competitors: ['DMG MORI（德国/日本）', 'Haas Automation（美国）', '济南二机床'] },
              growth_rate: 4.2,
              growth_rate_source: id.charCodeAt(5) % 2 ? 'world_bank' : 'global_median',
              confidence: 0.78,
              search_queries_executed: 36,
              snippets_collected: 214,
              collected_at: iso(created + 6 * MINUTE),
            }
          : null,
      queue_position: status === 'queued' ? 2 : null,
    });
  }
  return tasks;
}

function attachFollowUpTasks(tasks, leads, now) {
  // Background-check and contact-mining tasks as they show on the task board.
  const find = (idx) => leads.find((l) => l.company_id === `c-${1000 + idx}`);
  const extra = [
    ['p-3101', 'profiling', 0, 'completed', 2, 50],
    ['p-3102', 'profiling', 15, 'completed', 3, 50],
    ['p-3103', 'profiling', 5, 'running', 0.02, null],
    ['p-3104', 'profiling', 21, 'failed', 1, null],
    ['p-3105', 'profiling', 25, 'queued', 0.01, null],
    ['e-3201', 'enrich', 28, 'completed', 0.5, 50],
    ['e-3202', 'enrich', 13, 'running', 0.03, null],
    ['e-3203', 'enrich', 9, 'failed', 1.4, null],
    ['e-3204', 'enrich', 7, 'completed', 1, 50],
  ];
  for (const [id, type, idx, status, days, credits] of extra) {
    const lead = find(idx);
    if (!lead) continue;
    const created = now - days * DAY;
    const finished = status === 'completed' || status === 'failed';
    const task = {
      task_id: id,
      task_type: type,
      product: lead.company_name,
      product_line_id: '',
      market: `${lead.city}, ${lead.iso2}`,
      status,
      created_at: iso(created),
      completed_at: finished ? iso(created + (type === 'profiling' ? 4 : 2) * MINUTE) : null,
      company_id: lead.company_id,
      rerun_of: null,
      credits,
      sync_error: null,
      search_context: null,
      failure_kind: status === 'failed' ? (type === 'enrich' ? 'config' : 'transient') : null,
      error_step: status === 'failed' ? (type === 'enrich' ? 'fetch_site' : 'web_research') : null,
      error_message:
        status === 'failed'
          ? type === 'enrich'
            ? '该公司没有可访问的官网记录，无法抓取联系人'
            : '联网调查超时：目标站点多次无响应'
          : null,
      market_intel: null,
      queue_position: status === 'queued' ? 1 : null,
      depth: type === 'profiling' ? 'standard' : null,
      website: lead.website,
      country: lead.iso2,
      started_ms: created,
    };
    tasks.push(task);
    if (type === 'profiling' && status === 'running') lead.inflightProfiling = id;
    if (type === 'enrich' && status === 'running') lead.inflightEnrich = id;
    if (type === 'profiling' && status === 'queued') lead.inflightProfiling = id;
  }
}

const TEMPLATES = {
  'b2b-intro': ['CNC lathes for {company} — factory-direct from Zhejiang', 'Dear {name},\n\nI noticed {company} has been expanding its machining capacity. We build CNC lathes (HJ-CK6150 series) used by more than 300 workshops in Southeast Asia and Latin America.\n\nWould a short datasheet and a reference list from your region be useful?'],
  'b2b-followup': ['Re: CNC lathes for {company}', 'Hi {name},\n\nFollowing up on my note last week — we can ship a demo unit to a partner workshop near you so your team can test cycle times on your own parts.'],
  'b2b-question': ['Quick question about {company} production', 'Hi {name},\n\nWhich materials and part diameters take up most of your spindle hours today? That tells me which configuration to quote.'],
  'b2b-value': ['How a Binh Duong workshop cut cycle time by 18%', 'Hi {name},\n\nA customer in your region replaced two older lathes with one HJ-CK6180 and cut cycle time by 18% on flange parts. Happy to share the case study.'],
  'b2b-breakup-soft': ['Should I close your file?', 'Hi {name},\n\nI have not heard back, so I will pause here. If machining capacity comes up again this year, just reply to this mail.'],
  'b2b-breakup': ['Last note from Hengjun Machinery', 'Hi {name},\n\nThis is my last note. Wishing {company} a strong year.'],
};

export const SEQUENCES = [
  { sequence_id: 'standard-4step', name: 'standard-4step', rhythm: '0/3/7/14', step_intervals: [0, 3, 7, 14], step_templates: ['b2b-intro', 'b2b-followup', 'b2b-value', 'b2b-breakup-soft'] },
  { sequence_id: 'aggressive-7step', name: 'aggressive-7step', rhythm: '0/1/3/5/7/15/30', step_intervals: [0, 1, 3, 5, 7, 15, 30], step_templates: ['b2b-intro', 'b2b-followup', 'b2b-question', 'b2b-value', 'b2b-followup', 'b2b-breakup-soft', 'b2b-breakup'] },
];

export const FOOTER = '\n--\nZhejiang Hengjun Machinery Co., Ltd. · No. 88 Jingyi Road, Taizhou, Zhejiang, China\nReply "unsubscribe" to stop receiving these mails.';

export function renderTemplate(name, lead, dmName) {
  const [subject, body] = TEMPLATES[name] ?? [`${name}`, `Hi {name},`];
  const fill = (t) => t.replaceAll('{company}', lead.company_name).replaceAll('{name}', dmName ?? 'there');
  return { subject: fill(subject), body: fill(body) };
}

function buildMail(leads, now) {
  const members = [];
  const messages = [];
  const outbox = [];
  const replies = [];
  let messageId = 500;
  let outboxId = 9000;
  const plan = [
    // [company idx, sequence, current step, status, started days ago, outcome]
    [0, 'standard-4step', 3, 'active', 9, 'sent'],
    [4, 'standard-4step', 2, 'active', 4, 'replied'],
    [3, 'standard-4step', 4, 'completed', 16, 'sent'],
    [12, 'standard-4step', 1, 'active', 0.2, 'in_sequence'],
    [20, 'aggressive-7step', 4, 'active', 6, 'sent'],
    [24, 'aggressive-7step', 2, 'paused', 2, 'sent'],
    [7, 'aggressive-7step', 3, 'active', 4, 'replied'],
    [8, 'standard-4step', 2, 'aborted', 35, 'bounced'],
    [28, 'aggressive-7step', 1, 'active', 0.1, 'in_sequence'],
    [16, 'standard-4step', 2, 'aborted', 20, 'suppressed'],
  ];
  for (const [idx, seqId, step, status, days, outcome] of plan) {
    const lead = leads.find((l) => l.company_id === `c-${1000 + idx}`);
    if (!lead) continue;
    const seq = SEQUENCES.find((s) => s.sequence_id === seqId);
    const started = now - days * DAY;
    const email = lead.contact_fields?.email ?? `info@${new URL(lead.website).hostname.replace(/^www\./, '')}`;
    const dmName = lead.dm[0]?.name?.split(' ')[0];
    let lastSent = null;
    for (let s = 1; s <= seq.step_templates.length; s += 1) {
      const sentAt = started + seq.step_intervals[s - 1] * DAY;
      const sent = s < step || (s === step && outcome !== 'in_sequence' && sentAt <= now) || (status === 'completed' && s <= step);
      const tpl = seq.step_templates[s - 1];
      const { subject, body } = renderTemplate(tpl, lead, dmName);
      messageId += 1;
      messages.push({
        id: messageId,
        sequence_id: seqId,
        lead_id: lead.company_id,
        step: s,
        subject,
        body,
        footer: FOOTER,
        sent_at: sent ? iso(sentAt) : null,
        sending: false,
        legacy: false,
        editable: !sent,
        edited_at: null,
        target_language: 'en',
      });
      if (sent) {
        lastSent = sentAt;
        outboxId += 1;
        outbox.push({
          id: outboxId,
          message_id: `<${outboxId}.${seqId}@mail.hengjun-machinery.com>`,
          lead_id: lead.company_id,
          company_name: lead.company_name,
          from_email: 'sales@mail.hengjun-machinery.com',
          to_email: email,
          subject,
          template: tpl,
          template_display_name: null,
          sequence_step: s,
          status: outcome === 'bounced' && s === step - 1 ? 'bounced' : 'sent',
          sent_at: iso(sentAt),
          campaign_round: 1,
          body_text: idx === 3 && s === 1 ? null : `${body}${FOOTER}`,
        });
      }
      if (s === seq.step_templates.length) break;
    }
    members.push({
      sequence_id: seqId,
      lead_id: lead.company_id,
      company_name: lead.company_name,
      email,
      current_step: step,
      status,
      campaign_round: 1,
      started_at: iso(started),
      next_step_at: status === 'active' ? iso(started + (seq.step_intervals[step] ?? seq.step_intervals[step - 1]) * DAY) : null,
      last_step_sent_at: lastSent ? iso(lastSent) : null,
      abort_reason: status === 'aborted' ? (outcome === 'bounced' ? 'hard_bounce' : 'unsubscribed') : null,
    });
    lead.status = outcome;
    lead.mail_status = outcome === 'in_sequence' ? 'queued' : outcome;
    lead.mail_sent_at = lastSent ? iso(lastSent) : null;
    lead.step_progress = `${Math.max(0, step - (outcome === 'in_sequence' ? 1 : 0))}/${seq.step_templates.length}`;
    lead.paused = status === 'paused';
    if (idx === 3) lead.recontactable = true;
    if (outcome === 'replied') {
      const at = (lastSent ?? started) + 7 * HOUR;
      lead.mail_replied_at = iso(at);
      replies.push({
        id: replies.length + 1,
        company_id: lead.company_id,
        imap_uid: String(4100 + replies.length),
        from_email: lead.dm[0]?.email ?? email,
        subject: `Re: ${messages.find((m) => m.lead_id === lead.company_id)?.subject ?? ''}`,
        body_text:
          idx === 4
            ? 'Hello,\n\nThanks for reaching out. We are planning to replace 3 lathes in Q3. Please send the price for HJ-CK6150 with Fanuc control, CIF Ho Chi Minh.\n\nBest regards,\nProcurement'
            : 'Dear sir,\n\nPlease send us your catalogue and the lead time for the HJ-FL3015. Our director will visit the Canton Fair next month.\n\nRegards',
        received_at: iso(at),
        classification: 'real_reply',
        created_at: iso(at + 2 * MINUTE),
      });
    }
  }
  const auto = leads.find((l) => l.company_id === 'c-1020');
  if (auto) {
    replies.push({
      id: replies.length + 1,
      company_id: auto.company_id,
      imap_uid: '4199',
      from_email: 'noreply@metalurgica-paulista-ltda.example',
      subject: 'Resposta automática: fora do escritório',
      body_text: 'Estou fora do escritório até segunda-feira. Para assuntos urgentes, contate comercial@metalurgica-paulista-ltda.example.',
      received_at: iso(now - 1.5 * DAY),
      classification: 'auto_reply',
      created_at: iso(now - 1.5 * DAY),
    });
  }
  outbox.sort((a, b) => Date.parse(b.sent_at) - Date.parse(a.sent_at));
  replies.sort((a, b) => Date.parse(b.received_at) - Date.parse(a.received_at));
  return { members, messages, outbox, replies, nextMessageId: messageId + 1, nextOutboxId: outboxId + 1 };
}

function buildAccount(now) {
  const items = [];
  const features = [
    ['discover', 'standard', '数控车床 / 沙特阿拉伯', 40],
    ['profiling', 'standard', 'Saigon Precision Engineering Co., Ltd.', 50],
    ['enrich', 'default', 'Al-Rashid Industrial Equipment Co.', 50],
    ['outreach', 'standard-4step', 'Binh Duong Auto Parts Manufacturing', 2],
    ['discover', 'standard', '液压折弯机 / 巴西', 50],
    ['profiling', 'deep', 'Metalúrgica Paulista Ltda.', 100],
    ['enrich', 'default', 'PT Bekasi Presisi Teknik', 50],
    ['profiling', 'quick', 'Importadora Tecnomaq SA', 30],
    ['outreach', 'aggressive-7step', 'Zakład Obróbki Metali Poznań Sp. z o.o.', 2],
    ['discover', 'standard', '光纤激光切割机 / 波兰', 50],
    [null, 'adjustment', null, 12.5],
    ['enrich', 'default', 'Grupo Acero Querétaro', 50],
    ['discover', 'standard', '数控车床 / 印度尼西亚', 60],
  ];
  features.forEach(([feature, variant, object, credits], i) => {
    items.push({
      at: i === 10 ? null : iso(now - (i * 7 + 2) * HOUR),
      feature,
      variant,
      object,
      price_version: i === 10 ? null : 3,
      credits,
    });
  });
  return {
    balance: {
      tenant_id: 'tn-hengjun-01',
      email: 'export@hengjun-machinery.com',
      name: '浙江恒钧机械有限公司',
      status: 'active',
      balance: 12840.567,
      currency: 'credits',
      membership_expires_at: iso(now + 143 * DAY),
      usable: true,
    },
    consumption: items,
  };
}

function buildCron(now) {
  const jobs = [
    { id: 'job-score-refresh', name: 'leads-score-refresh', display: '每天 02:00', state: 'scheduled', enabled: true, status: 'ok', error: null, every: DAY },
    { id: 'job-reply-sync', name: 'mail-reply-sync', display: '每 15 分钟', state: 'scheduled', enabled: true, status: 'failed', error: 'IMAP 登录失败：授权码已过期，请在「设置 → 邮件」中更新发件邮箱授权码后重试（imap.hengjun-machinery.com:993）', every: 15 * MINUTE },
    { id: 'job-weekly-report', name: 'weekly-mail-report', display: '每周一 09:00', state: 'paused', enabled: false, status: 'ok', error: null, every: 7 * DAY },
    { id: 'job-domain-check', name: 'domain-health-check', display: '每 6 小时', state: 'scheduled', enabled: true, status: null, error: null, every: 6 * HOUR },
  ];
  const executions = [];
  for (const job of jobs) {
    const count = job.id === 'job-reply-sync' ? 45 : job.id === 'job-domain-check' ? 0 : job.id === 'job-weekly-report' ? 6 : 14;
    for (let i = 0; i < count; i += 1) {
      const claimed = now - (i + 1) * job.every + 30_000;
      const failed = job.id === 'job-reply-sync' ? i < 3 || i % 7 === 5 : i === 4;
      const running = job.id === 'job-score-refresh' && i === 0;
      executions.push({
        id: `${job.id}-x${String(count - i).padStart(3, '0')}`,
        job_id: job.id,
        status: running ? 'running' : failed ? 'failed' : i === 9 ? 'unknown' : 'completed',
        claimed_at: iso(claimed),
        started_at: i === 9 ? null : iso(claimed + 1500),
        finished: running || i === 9 ? null : iso(claimed + 1500 + (failed ? 4_200 : 38_000 + i * 1000)),
        error: failed
          ? i === 0
            ? job.error
            : `执行失败：连接 imap.hengjun-machinery.com 超时（第 ${i} 次重试后放弃），下一次调度将自动重试；如持续失败请检查网络代理设置与邮箱服务器状态`
          : null,
      });
    }
    job.last_run_at = count ? executions.find((e) => e.job_id === job.id).claimed_at : null;
  }
  return {
    jobs: jobs.map((j) => ({
      id: j.id,
      name: j.name,
      schedule_display: j.display,
      state: j.state,
      last_run_at: j.last_run_at,
      last_status: j.status,
      last_error: j.error,
      enabled: j.enabled,
    })),
    executions,
  };
}

const SKILL_TEXT = (name) => `[IMPORTANT: The user has invoked the "${name}" skill, indicating they want you to follow its instructions. The full skill content is loaded below.]`;

export const SKILLS = [
  ['/leads-review', '逐条复核待复核线索，给出通过/拒绝建议'],
  ['/prospect', '按产品与目标市场发起拓客任务'],
  ['/weekly-report', '生成本周拓客与发信周报'],
  ['/mail-polish', '润色开发信模板，保持专业语气'],
  ['/risk-check', '对一家公司发起背景调查并解读报告'],
];

function buildSessions(now) {
  const sessions = [];
  // Calendar days of the machine's own time zone, as the page groups them:
  // "today" lies between midnight and now, "yesterday" before midnight,
  // whatever the hour of the start.
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const sinceMidnight = now - midnight.getTime();
  const today = (hoursAgo, share) => Math.min(hoursAgo * HOUR, sinceMidnight * share);
  const yesterday = (hourOfDay) => sinceMidnight + (24 - hourOfDay) * HOUR;
  const add = (id, title, startedAgoMs, turns, opts = {}) => {
    const started = now - startedAgoMs;
    const messages = [];
    let t = started / 1000;
    let n = 0;
    for (const [role, content] of turns) {
      n += 1;
      messages.push({ id: opts.numericIds ? n : `${id}-m${n}`, role, content, timestamp: Math.round(t * 1000) / 1000 });
      t += 37.25;
    }
    sessions.push({ id, title, started_at: Math.floor(started / 1000), messages, profile: opts.profile ?? 'tirn-agent', archived: Boolean(opts.archived), pending: [], status: opts.status ?? 'idle' });
  };
  add('sess-0615-a', '越南数控车床拓客复盘', today(2, 1 / 3), [
    ['user', '帮我看一下越南数控车床那批线索，A 级的有几家？'],
    ['assistant', '本批（任务 **t-2401**）共找到 9 家公司，其中 **A 级 2 家**、B 级 3 家：\n\n| 公司 | 评分 | 城市 |\n|---|---|---|\n| Saigon Precision Engineering | 86.4 | 胡志明市 |\n| Hanoi Industrial Machinery | 81.2 | 河内 |\n\n建议先对这两家发起背调，再进入开发信序列。'],
    ['tool', '{"ok":true}'],
    ['user', '好，先给 Saigon Precision 做标准档背调'],
    ['assistant', '已发起标准档背调（50 credits），预计 3-5 分钟完成，可在任务板跟进进度。'],
  ]);
  add('sess-0615-b', null, today(5, 2 / 3), [
    ['user', SKILL_TEXT('/weekly-report') + '\n\nThe user has provided the following instruction alongside the skill invocation: 重点看回复率\n\n[Runtime note: skill loaded]'],
    ['assistant', '本周共发送 **46** 封开发信，回复 3 封（回复率 6.5%），退信 1 封。回复主要来自越南与波兰市场。'],
  ]);
  const long = [];
  for (let i = 1; i <= 23; i += 1) {
    long.push(['user', `第 ${i} 个问题：墨西哥市场液压折弯机的第 ${i} 家候选公司情况如何？`]);
    long.push(['assistant', `第 ${i} 家候选公司位于蒙特雷工业区，主营钣金加工，员工约 ${40 + i * 3} 人，综合评分 ${(60 + (i % 9) * 3.1).toFixed(1)}。`]);
  }
  add('sess-0614-a', '墨西哥液压折弯机逐家分析', yesterday(15), long, { numericIds: true });
  add('sess-0614-b', '导出线索表格', yesterday(12), [
    ['user', '把本周的 A 级线索导出成 CSV'],
    ['assistant', '导出需要执行命令 `tirn leads export`，已请求你的批准。'],
  ], { status: 'waiting' });
  add('sess-0612', '土耳其激光切割机市场', 3 * DAY, [
    ['user', '请运行 shell 命令 tirn embed leads_history --task-id t-2404 --json'],
    ['assistant', '（结果卡片）'],
    ['user', '土耳其这批线索里有竞品吗？'],
    ['assistant', '有一家：**Kocaeli Pres Makinaları** 为压力机制造商，属于竞品，已建议忽略。'],
  ]);
  add('sess-0608', '开发信模板润色', 7 * DAY, [
    ['user', SKILL_TEXT('/mail-polish') + ' This skill bundle, includes templates.'],
    ['assistant', '已润色「首次联系」模板：缩短首段，突出东南亚 300 家工厂案例。'],
  ]);
  add('sess-0601', '巴西市场准入咨询', 14 * DAY, [
    ['user', '出口液压折弯机到巴西需要什么认证？'],
    ['assistant', '通常需要 **INMETRO** 相关符合性评估，并注意 NR-12 机械安全规范；建议与当地代理确认最新要求。'],
  ]);
  add('sess-0420', '一季度拓客总结', 55 * DAY, [
    ['user', '总结一下一季度的拓客效果'],
    ['assistant', '一季度共发起 18 个拓客任务，产出线索 412 条，A 级 37 条；开发信回复率 4.8%。'],
  ]);
  add('sess-arch', '已归档的测试会话', 9 * DAY, [['user', '测试'], ['assistant', '收到。']], { archived: true });
  const waiting = sessions.find((s) => s.id === 'sess-0614-b');
  waiting.pending.push({
    kind: 'approval',
    id: 'apr-seed-1',
    mode: 'server',
    params: {
      request_id: 'apr-seed-1',
      command: 'tirn leads export --tier A --format csv --out ~/Downloads/leads-A.csv --token sk-live0123456789abcdefABCDEF --header "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.demo-payload.sig0123456789"',
      pattern_key: 'tirn leads export',
      pattern_keys: ['tirn leads export'],
      description: '导出本周 A 级线索到下载目录',
      allow_permanent: false,
    },
  });
  return sessions;
}

export function buildSeed(kind, now, options = {}) {
  const rand = prng(20240615);
  if (kind === 'empty') {
    return {
      now,
      tasks: [],
      leads: [],
      mail: { members: [], messages: [], outbox: [], replies: [], nextMessageId: 1, nextOutboxId: 1 },
      account: { ...buildAccount(now), consumption: [] },
      cron: { jobs: [], executions: [] },
      sessions: [],
      consent: { consented: false, consent_doc_version: null, consented_at: null, consented_by: null, channel: null },
      productLines: structuredClone(PRODUCT_LINES),
      sequences: structuredClone(SEQUENCES),
      previews: new Map(),
      taskCounter: 5000,
    };
  }
  const tasks = buildTasks(now);
  const leads = buildLeads(now, rand, tasks);
  applyLeadStories(leads, now, rand);
  extendSeedLeads(leads, tasks, now, options.leads ?? DEFAULT_LEAD_TOTAL);
  attachFollowUpTasks(tasks, leads, now);
  const mail = buildMail(leads, now);
  for (const t of tasks) {
    if (t.task_type === 'discover') t.lead_count = ['queued', 'cancelled', 'failed'].includes(t.status) ? (t.status === 'failed' ? 0 : null) : leads.filter((l) => l.task_id === t.task_id).length;
    else t.lead_count = null;
    if (t.task_type === 'discover' && t.status === 'completed') t.credits = t.lead_count * 10;
    if (t.task_id === 't-2401') t.produced_count = t.lead_count + 3;
  }
  return {
    now,
    tasks,
    leads,
    mail,
    account: buildAccount(now),
    cron: buildCron(now),
    sessions: buildSessions(now),
    consent: { consented: false, consent_doc_version: '2026-10-25-v1', consented_at: null, consented_by: null, channel: null },
    productLines: structuredClone(PRODUCT_LINES),
    sequences: structuredClone(SEQUENCES),
    previews: new Map(),
    taskCounter: 5000,
  };
}

export { MARKETS, CUSTOMER_TYPES };

export function reportRowForLead(lead, depth) {
  const seed = [...lead.company_id].reduce((h, c) => (h * 31 + c.charCodeAt(0)) >>> 0, 7);
  return reportRowFor(lead, prng(seed + Date.now() % 1000), Date.now(), depth);
}

export function contactFieldsForLead(lead, minedAt) {
  if (lead.dm.length === 0) {
    lead.dm.push({ name: DM_NAMES[lead.company_id.charCodeAt(4) % DM_NAMES.length][0], title: 'Purchasing Manager', influence_grade: 'A', email: null, linkedin_url: null, source: '官网联系页', confidence: 'medium' });
  }
  return contactFieldsFor(lead, minedAt);
}

const EXTRA_BUYERS = [
  ['Nova Metal Works', '精密钣金'],
  ['Prime Fabrication Group', '钢结构'],
  ['Delta Machining Center', '机加工'],
  ['Atlas Industrial Supply', '工业品分销'],
];

// A finished prospecting task brings a few new companies into the lead store.
export function discoverLeads(state, task) {
  const iso2 = Object.entries(MARKETS).find(([, name]) => name === task.market)?.[0] ?? 'VN';
  let added = 0;
  for (const [base, sector] of EXTRA_BUYERS.slice(0, 3)) {
    state.taskCounter += 1;
    const name = `${base} ${iso2}-${state.taskCounter}`;
    const score = 55 + (state.taskCounter % 40);
    const website = `https://www.${slug(name)}.example`;
    state.leads.push(freshLead({
      company_id: `c-${state.taskCounter}`,
      company_name: name,
      city: task.market,
      iso2,
      sector,
      customer_type: 'distributor',
      website,
      task_id: task.task_id,
      product: task.product,
      product_line_id: task.product_line_id,
      market: task.market,
      composite_score: score,
      tier: tierFor(score),
      created_at: iso(Date.now()),
      phone: '+00 000000000',
      google_maps_rating: 4.2,
      google_maps_reviews: 31,
      google_maps_types: JSON.stringify(['point_of_interest', 'establishment']),
      retailer_judged_by: 'customer_type',
      ai_summary: `${name} 为新发现的${sector}企业，待进一步核实。`,
      ai_summary_generated_at: iso(Date.now()),
      procurement_signals: null,
      company_events: null,
    }));
    added += 1;
  }
  return added;
}

// Building blocks for the larger lead pool of lib/leads.mjs.
export { freshLead, slug, tierFor, reportRowFor, contactFieldsFor };

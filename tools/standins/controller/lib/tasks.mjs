// Background work of the data service as state machines over time: one
// worker per task kind takes the oldest queued task, accepts it, runs it
// and finishes it; the tasks behind it know their place in the queue. Every
// change raises the tasks revision.

const KINDS = ['discover', 'profiling', 'enrich'];
const ACTIVE = ['accepted', 'running'];

function slug(text) {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
}

/** The full report of a finished check: numbered sections, source links and an appendix with its disclaimer. */
export function fullReportMarkdown(row, depth) {
  const site = (() => {
    try {
      return JSON.parse(row.report_json ?? '{}').website ?? null;
    } catch {
      return null;
    }
  })();
  const factors = (() => {
    try {
      return JSON.parse(row.risk_factors ?? '[]');
    } catch {
      return [];
    }
  })();
  const registry = `https://registry.example/company/${slug(row.company_name)}`;
  const news = `https://news.example/search?q=${encodeURIComponent(row.company_name)}`;
  const sources = [
    ['工商登记信息', registry],
    ['公司官网', site ?? `https://www.${slug(row.company_name)}.example`],
    ['行业新闻检索', news],
  ];
  return [
    `# ${row.company_name} 背景调查报告`,
    '',
    `调查深度：${{ quick: '快速', standard: '标准', deep: '深度' }[depth] ?? depth}。`,
    '',
    '## 1. 主体核实',
    '',
    `- 登记名称与官网主体一致 [来源](${registry})`,
    `- 官网可访问，主营信息与线索记录相符 [来源](${sources[1][1]})`,
    '',
    '## 2. 联网调查',
    '',
    ...(factors.length
      ? factors.map((f) => `- **${f.dimension_label || f.dimension}**：${f.summary}${f.source_url ? ` [来源](${f.source_url})` : ''}`)
      : ['- 未检索到负面信息']),
    '',
    '## 3. 风险分析',
    '',
    `综合评分 ${row.overall_rating ?? 'N/A'}，风险等级 ${row.risk_tier ?? '未知'}。各维度得分见下方。`,
    '',
    '## 4. 来源附录',
    '',
    ...sources.map(([label, url], i) => `${i + 1}. [${label}](${url})`),
    '',
    '---',
    '',
    '免责声明：本报告依据公开信息自动生成，仅供合作决策参考，不构成法律意见。',
  ].join('\n');
}

export class TaskRunner {
  constructor(service) {
    this.ds = service;
  }

  get state() {
    return this.ds.state;
  }

  queuedOf(kind) {
    return this.state.tasks
      .filter((t) => t.simulated && t.task_type === kind && t.status === 'queued')
      .sort((a, b) => a.started_ms - b.started_ms || a.task_id.localeCompare(b.task_id));
  }

  activeOf(kind) {
    return this.state.tasks.find((t) => t.simulated && t.task_type === kind && ACTIVE.includes(t.status)) ?? null;
  }

  /** Queue positions count the tasks ahead, the one being worked on included. */
  renumber(kind) {
    const ahead = this.activeOf(kind) ? 1 : 0;
    let changed = false;
    this.queuedOf(kind).forEach((t, i) => {
      const position = ahead + i;
      if (t.queue_position !== position) {
        t.queue_position = position;
        changed = true;
      }
    });
    return changed;
  }

  schedule(task) {
    this.renumber(task.task_type);
    this.pump(task.task_type);
  }

  /** A task left the queue or finished: the next one may start. */
  settled(task) {
    if (task.status === 'completed' && task.task_type === 'profiling' && task.report_row) {
      task.report_row.report_md = fullReportMarkdown(task.report_row, task.depth ?? 'standard');
    }
    if (this.renumber(task.task_type)) this.ds.bump('tasks');
    this.pump(task.task_type);
  }

  pump(kind) {
    const cfg = this.state.config;
    if (!cfg.autoAdvanceTasks || this.activeOf(kind) || this.waiting?.[kind]) return;
    const next = this.queuedOf(kind)[0];
    if (!next) return;
    this.waiting = { ...this.waiting, [kind]: true };
    this.ds.later(cfg.taskQueueMs, () => {
      this.waiting = { ...this.waiting, [kind]: false };
      if (next.status !== 'queued' || this.activeOf(kind)) return this.pump(kind);
      next.status = 'accepted';
      next.queue_position = null;
      this.renumber(kind);
      this.ds.bump('tasks');
      this.ds.later(Math.min(1000, cfg.taskQueueMs), () => {
        if (next.status !== 'accepted') return;
        next.status = 'running';
        this.ds.bump('tasks');
        this.ds.later(cfg.taskRunMs, () => {
          if (next.status !== 'running') return;
          const failure = next.planned_failure;
          if (failure) this.ds.finishTask(next, 'failed', failure.message, failure.kind);
          else this.ds.finishTask(next, 'completed');
        });
      });
    });
  }

  /** After a reset or a config change: restart the workers. */
  resume() {
    this.waiting = {};
    for (const kind of KINDS) this.pump(kind);
  }
}

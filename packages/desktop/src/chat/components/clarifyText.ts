// How a clarification question and its choices are presented.

export interface PresentedQuestion {
  title: string;
  /** Body lines; an empty line stands for a small gap. */
  body: string[];
}

export function presentQuestion(text: string): PresentedQuestion {
  const lines = text.replace(/\r\n?/g, '\n').split('\n').map((l) => l.trim());
  while (lines.length && lines[0] === '') lines.shift();
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  const collapsed: string[] = [];
  for (const line of lines) if (!(line === '' && collapsed[collapsed.length - 1] === '')) collapsed.push(line);
  const [title, ...body] = collapsed;
  return { title: title || '请确认', body };
}

const RECOMMENDED = /\(Recommended\)\s*$/;

export function choiceLabel(choice: string): { label: string; recommended: boolean } {
  if (!RECOMMENDED.test(choice)) return { label: choice, recommended: false };
  return { label: choice.replace(RECOMMENDED, '').trim() || '推荐选项', recommended: true };
}

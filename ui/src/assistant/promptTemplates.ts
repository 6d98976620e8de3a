// The user's prompt templates (setting `custom_prompt_templates`): reading them from the settings
// record, the edits the template drawer makes, and the record it saves. Pure, so it is tested on
// its own.
import type { AppSettings } from '../client/types';

export const TEMPLATES_KEY = 'custom_prompt_templates';

export interface PromptTemplate {
  id: string;
  name: string;
  prompt: string;
}

function isTemplate(value: unknown): value is PromptTemplate {
  if (typeof value !== 'object' || value === null) return false;
  const t = value as Record<string, unknown>;
  return typeof t.id === 'string' && typeof t.name === 'string' && typeof t.prompt === 'string';
}

// The templates of a record, in their stored order; nothing when the record has none.
export function templatesOf(settings: AppSettings | null | undefined): PromptTemplate[] {
  const list = settings?.[TEMPLATES_KEY];
  if (!Array.isArray(list)) return [];
  return list.filter(isTemplate).map(({ id, name, prompt }) => ({ id, name, prompt }));
}

export function sameTemplates(a: readonly PromptTemplate[], b: readonly PromptTemplate[]): boolean {
  return a.length === b.length && a.every((t, i) => t.id === b[i]!.id && t.name === b[i]!.name && t.prompt === b[i]!.prompt);
}

type RandomFill = (bytes: Uint8Array<ArrayBuffer>) => void;
const cryptoFill: RandomFill = (bytes) => {
  globalThis.crypto.getRandomValues(bytes);
};

// "tpl-" and 16 random hex digits, unlike every id in `taken`.
export function newTemplateId(taken: Iterable<string> = [], fill: RandomFill = cryptoFill): string {
  const used = new Set(taken);
  for (;;) {
    const bytes = new Uint8Array(8);
    fill(bytes);
    const id = `tpl-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
    if (!used.has(id)) return id;
  }
}

export type TemplateField = 'name' | 'prompt';

// The blank fields of each template, by id; a template without one is absent.
export function templateProblems(list: readonly PromptTemplate[]): Record<string, TemplateField[]> {
  const problems: Record<string, TemplateField[]> = {};
  for (const t of list) {
    const blank: TemplateField[] = [];
    if (t.name.trim() === '') blank.push('name');
    if (t.prompt.trim() === '') blank.push('prompt');
    if (blank.length > 0) problems[t.id] = blank;
  }
  return problems;
}

// The list with the template at `index` moved by `delta` places; unchanged past either end.
export function moveTemplate(list: readonly PromptTemplate[], index: number, delta: number): PromptTemplate[] {
  const target = index + delta;
  if (index < 0 || index >= list.length || target < 0 || target >= list.length) return [...list];
  const next = [...list];
  const [moved] = next.splice(index, 1);
  next.splice(target, 0, moved!);
  return next;
}

// What a save sends: the record as loaded, its templates replaced; every other key as it was.
export function recordWithTemplates(loaded: AppSettings, list: readonly PromptTemplate[]): AppSettings {
  return { ...loaded, [TEMPLATES_KEY]: list.map(({ id, name, prompt }) => ({ id, name, prompt })) };
}

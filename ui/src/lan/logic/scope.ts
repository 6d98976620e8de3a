// What a device sends in a LAN room: the 25 kind switches and the selection rule of a scope,
// edited as a draft over the status' scope and sent back as the smallest patch that makes the
// running scope the draft.
import type { ScopePatch, SelectionRule, SyncScope } from '../../client/lan';

// The kind switches, in the order the native side declares them.
export type ScopeSwitchKey = Exclude<keyof SyncScope, 'selection'>;
export const SCOPE_SWITCH_KEYS: readonly ScopeSwitchKey[] = Object.freeze([
  'images', 'ocr', 'favorites', 'annotations', 'paste', 'pasteText', 'pasteImages', 'pasteFavorites',
  'files', 'fileFavorites', 'groups', 'pins', 'tags', 'notes', 'clipboardCollected', 'pasteGroups',
  'pastePins', 'pasteTags', 'pasteNotes', 'pasteClipboardCollected', 'fileGroups', 'filePins',
  'fileTags', 'fileNotes', 'fileClipboardCollected',
] as const);

// The rule's flags (its two lists aside).
export type RuleFlagKey = { [K in keyof SelectionRule]: SelectionRule[K] extends boolean ? K : never }[keyof SelectionRule];
export const RULE_FLAG_KEYS: readonly RuleFlagKey[] = Object.freeze([
  'includeExisting', 'markedOnly', 'favorites', 'pins', 'groups', 'allGroups', 'wholeGroups',
  'tagsEnabled', 'notes', 'allTags',
] as const);

// The limits every peer holds a rule to.
export const MAX_RULE_TAG_NAMES = 32;
export const MAX_RULE_GROUP_KEYS = 128;
export const MAX_GROUP_KEY_ID_CHARS = 256;

// The parts of one record family the editor lays out in one row: `main` lets the family's
// records go at all; each part (null where the family has none) carries one thing along with them.
export type ScopeFamily = 'images' | 'paste' | 'files';
export type ScopePart = 'text' | 'textItems' | 'imageItems' | 'annotations' | 'favorites' | 'groups' | 'pins' | 'tags' | 'notes' | 'clipboard';
export interface ScopeFamilyRow {
  family: ScopeFamily;
  main: ScopeSwitchKey;
  parts: Readonly<Record<ScopePart, ScopeSwitchKey | null>>;
}
const row = (family: ScopeFamily, main: ScopeSwitchKey, parts: Partial<Record<ScopePart, ScopeSwitchKey>>): ScopeFamilyRow =>
  Object.freeze({ family, main, parts: Object.freeze({ text: null, textItems: null, imageItems: null, annotations: null, favorites: null, groups: null, pins: null, tags: null, notes: null, clipboard: null, ...parts }) });
export const SCOPE_FAMILIES: readonly ScopeFamilyRow[] = Object.freeze([
  row('images', 'images', { text: 'ocr', annotations: 'annotations', favorites: 'favorites', groups: 'groups', pins: 'pins', tags: 'tags', notes: 'notes', clipboard: 'clipboardCollected' }),
  row('paste', 'paste', { textItems: 'pasteText', imageItems: 'pasteImages', favorites: 'pasteFavorites', groups: 'pasteGroups', pins: 'pastePins', tags: 'pasteTags', notes: 'pasteNotes', clipboard: 'pasteClipboardCollected' }),
  row('files', 'files', { favorites: 'fileFavorites', groups: 'fileGroups', pins: 'filePins', tags: 'fileTags', notes: 'fileNotes', clipboard: 'fileClipboardCollected' }),
]);
// The columns in the order the editor shows them.
export const SCOPE_PARTS: readonly ScopePart[] = Object.freeze(['textItems', 'imageItems', 'text', 'annotations', 'favorites', 'groups', 'pins', 'tags', 'notes', 'clipboard'] as const);

// The edits a person made, over whatever scope the status shows now: the fields not touched
// follow the status as it is re-read.
export interface ScopeDraft {
  switches: Partial<Record<ScopeSwitchKey, boolean>>;
  // The whole edited rule, or undefined while the rule was not touched.
  selection?: SelectionRule;
}
export const EMPTY_DRAFT: ScopeDraft = Object.freeze({ switches: Object.freeze({}) });

// The scope the editor shows: `base` with the draft's edits on it.
export function draftScope(base: SyncScope, draft: ScopeDraft): SyncScope {
  return { ...base, ...draft.switches, selection: draft.selection ?? base.selection };
}

// The draft after one switch is set; setting it back to the base's value drops the edit.
export function withSwitch(base: SyncScope, draft: ScopeDraft, key: ScopeSwitchKey, value: boolean): ScopeDraft {
  const switches = { ...draft.switches };
  if (base[key] === value) delete switches[key];
  else switches[key] = value;
  return { ...draft, switches };
}

// The draft after the rule is replaced by `rule` (the whole rule, lists included); a rule equal to
// the base's drops the edit.
export function withRule(base: SyncScope, draft: ScopeDraft, rule: SelectionRule): ScopeDraft {
  const { selection: _dropped, ...rest } = draft;
  return sameRule(base.selection, rule) ? rest : { ...rest, selection: rule };
}

// Whether the draft still differs from `base` (an edit that the status has since caught up with
// counts as none).
export function draftChanges(base: SyncScope, draft: ScopeDraft): boolean {
  return !isEmptyPatch(scopePatch(base, draftScope(base, draft)));
}

// The smallest patch that turns `base` into `edited`: only the switches that differ, and the whole
// rule when any of its flags or lists differs (lists compared in order).
export function scopePatch(base: SyncScope, edited: SyncScope): ScopePatch {
  const patch: ScopePatch = {};
  if (!sameRule(base.selection, edited.selection)) patch.selection = copyRule(edited.selection);
  for (const key of SCOPE_SWITCH_KEYS) if (base[key] !== edited[key]) patch[key] = edited[key];
  return patch;
}

// Whether a patch changes nothing.
export function isEmptyPatch(patch: ScopePatch): boolean {
  return Object.values(patch).every((value) => value === undefined || value === null);
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((item, i) => item === b[i]);

// Rules equal flag for flag and list for list, element by element in order.
export function sameRule(a: SelectionRule, b: SelectionRule): boolean {
  return RULE_FLAG_KEYS.every((key) => a[key] === b[key]) && sameList(a.groupKeys, b.groupKeys) && sameList(a.tagNames, b.tagNames);
}

function copyRule(rule: SelectionRule): SelectionRule {
  return { ...rule, groupKeys: [...rule.groupKeys], tagNames: [...rule.tagNames] };
}

// The group kinds a rule's keys name, and the characters of an id.
const GROUP_KEY_KINDS: ReadonlySet<string> = new Set(['ocr', 'paste', 'path_ref']);
const GROUP_KEY_ID = /^[0-9A-Za-z_-]+$/;

// Whether a group key has the form "<kind>:<id>" that peers accept.
export function isGroupKey(key: string): boolean {
  const colon = key.indexOf(':');
  if (colon < 0) return false;
  const id = key.slice(colon + 1);
  return GROUP_KEY_KINDS.has(key.slice(0, colon)) && id.length <= MAX_GROUP_KEY_ID_CHARS && GROUP_KEY_ID.test(id);
}

// What is wrong with a rule before it is sent (null when nothing): too many tags or groups, or a
// group key not of the form "<kind>:<id>".
export type RuleProblem = 'too_many_tags' | 'too_many_groups' | 'bad_group_key';
export function ruleProblem(rule: SelectionRule): RuleProblem | null {
  if (rule.tagNames.length > MAX_RULE_TAG_NAMES) return 'too_many_tags';
  if (rule.groupKeys.length > MAX_RULE_GROUP_KEYS) return 'too_many_groups';
  if (!rule.groupKeys.every(isGroupKey)) return 'bad_group_key';
  return null;
}

// A marked-only rule with nothing to select by sends nothing at all; the editor warns of it.
export function ruleSelectsNothing(rule: SelectionRule): boolean {
  if (!rule.markedOnly) return false;
  if (rule.favorites || rule.notes || rule.pins) return false;
  if (rule.groups && (rule.allGroups || rule.groupKeys.length > 0)) return false;
  if (rule.tagsEnabled && (rule.allTags || rule.tagNames.length > 0)) return false;
  return true;
}

// The key a group of one record kind has in a rule.
export function groupKeyOf(kind: 'ocr' | 'paste' | 'path_ref', groupId: string): string {
  return `${kind}:${groupId}`;
}

// The AI-access page's form: what it edits of the settings view, the one change it saves, the checks
// made before sending, and which field a refusal belongs to. Pure: no React, no client.
import type {
  AiPermissions,
  AiRecordFilter,
  AiRecordQueryLimits,
  DeviceTransferAiConfigChange,
  DeviceTransferSettingsView,
  McpClientConfig,
} from '../client/automation';

// A limit or the port as typed: null while the box is empty.
export type TypedNumber = number | null;

export interface AiAccessDraft {
  enabled: boolean;
  port: TypedNumber;
  permissions: AiPermissions;
  recordFilter: AiRecordFilter;
  recordQueryLimits: Record<keyof AiRecordQueryLimits, TypedNumber>;
  restrictFileAccess: boolean;
  allowedFolders: string[];
}

// The parts of the page a problem or a refusal is shown at; 'form' is the page as a whole.
export type AiAccessField = 'port' | 'allowedFolders' | 'recordFilter' | 'recordQueryLimits' | 'form';

export const PORT_MIN = 1024;
export const PORT_MAX = 65535;
export const LIMIT_MIN = 1;
export const LIMIT_MAX = 100;
// The native side refuses more folders than this before it looks at any.
export const MAX_ALLOWED_FOLDERS = 32;
export const QUERY_LIMIT_KEYS = ['images', 'paste', 'references'] as const;

// A grant by its path in the permissions: "images", "readText.paste", "actions.managePins".
export type GrantPath =
  | 'images' | 'paste' | 'references' | 'transfer' | 'groups' | 'tags' | 'favorites' | 'readNotes'
  | 'readText.images' | 'readText.paste' | 'imagePaths.images' | 'imagePaths.paste'
  | 'actions.createRecords' | 'actions.editText' | 'actions.removeTags' | 'actions.removeFavorites'
  | 'actions.manageGroups' | 'actions.managePins' | 'actions.suggestCleanup';

export type GrantGroup = 'workspaces' | 'reading' | 'organising' | 'actions' | 'transfer';

// The nineteen grants as the page shows them, group by group.
export const GRANT_GROUPS: ReadonlyArray<{ group: GrantGroup; grants: readonly GrantPath[] }> = Object.freeze([
  { group: 'workspaces', grants: ['images', 'paste', 'references'] },
  { group: 'reading', grants: ['readText.images', 'readText.paste', 'readNotes', 'imagePaths.images', 'imagePaths.paste'] },
  { group: 'organising', grants: ['groups', 'tags', 'favorites'] },
  {
    group: 'actions',
    grants: ['actions.createRecords', 'actions.editText', 'actions.removeTags', 'actions.removeFavorites',
      'actions.manageGroups', 'actions.managePins', 'actions.suggestCleanup'],
  },
  { group: 'transfer', grants: ['transfer'] },
]);

type Nested = 'readText' | 'imagePaths' | 'actions';

function split(path: GrantPath): [keyof AiPermissions, string | null] {
  const dot = path.indexOf('.');
  return dot < 0 ? [path as keyof AiPermissions, null] : [path.slice(0, dot) as Nested, path.slice(dot + 1)];
}

export function grantOf(permissions: AiPermissions, path: GrantPath): boolean {
  const [outer, inner] = split(path);
  const value = permissions[outer];
  if (inner === null) return value === true;
  return (value as unknown as Record<string, boolean>)[inner] === true;
}

// A copy of `permissions` with one grant set; the nested objects are copied, never edited in place.
export function withGrant(permissions: AiPermissions, path: GrantPath, on: boolean): AiPermissions {
  const [outer, inner] = split(path);
  if (inner === null) return { ...permissions, [outer]: on };
  const nested = permissions[outer as Nested] as unknown as Record<string, boolean>;
  return { ...permissions, [outer]: { ...nested, [inner]: on } } as AiPermissions;
}

// The form for a settings view: a deep copy, so edits never reach the view it came from.
export function draftOf(view: DeviceTransferSettingsView): AiAccessDraft {
  return {
    enabled: view.aiEnabled,
    port: view.port,
    permissions: structuredClone(view.permissions),
    recordFilter: structuredClone(view.recordFilter),
    recordQueryLimits: { ...view.recordQueryLimits },
    restrictFileAccess: view.restrictFileAccess,
    allowedFolders: [...view.allowedFolders],
  };
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// Whether the form holds anything the view does not.
export function draftChanged(draft: AiAccessDraft, view: DeviceTransferSettingsView): boolean {
  return !same(draft, draftOf(view));
}

export type DraftProblem = { field: 'port' | 'recordQueryLimits'; kind: 'required' | 'whole' | 'range'; min: number; max: number; key?: keyof AiRecordQueryLimits };

function numberProblem(value: TypedNumber, min: number, max: number): 'required' | 'whole' | 'range' | null {
  if (value === null || !Number.isFinite(value)) return 'required';
  if (!Number.isInteger(value)) return 'whole';
  return value < min || value > max ? 'range' : null;
}

// What keeps the form from being sent: the port and the limits as typed. Everything else is the
// native side's to judge (folders on the disk, the filter's rules).
export function draftProblems(draft: AiAccessDraft): DraftProblem[] {
  const problems: DraftProblem[] = [];
  const port = numberProblem(draft.port, PORT_MIN, PORT_MAX);
  if (port !== null) problems.push({ field: 'port', kind: port, min: PORT_MIN, max: PORT_MAX });
  for (const key of QUERY_LIMIT_KEYS) {
    const limit = numberProblem(draft.recordQueryLimits[key], LIMIT_MIN, LIMIT_MAX);
    if (limit !== null) problems.push({ field: 'recordQueryLimits', kind: limit, min: LIMIT_MIN, max: LIMIT_MAX, key });
  }
  return problems;
}

// The change to send for a form without problems (see draftProblems).
export function configureChange(draft: AiAccessDraft): DeviceTransferAiConfigChange {
  const limits = draft.recordQueryLimits;
  return {
    enabled: draft.enabled,
    allowedFolders: [...draft.allowedFolders],
    restrictFileAccess: draft.restrictFileAccess,
    port: draft.port ?? 0,
    permissions: structuredClone(draft.permissions),
    recordFilter: structuredClone(draft.recordFilter),
    recordQueryLimits: { images: limits.images ?? 0, paste: limits.paste ?? 0, references: limits.references ?? 0 },
  };
}

// The field a refusal of the save is about; 'form' for the ones that name none.
const REFUSAL_FIELDS: Readonly<Record<string, AiAccessField>> = Object.freeze({
  TRANSFER_AI_PORT_INVALID: 'port',
  TRANSFER_AI_PORT_UNAVAILABLE: 'port',
  TRANSFER_AI_START_FAILED: 'port',
  TRANSFER_TOO_MANY_FOLDERS: 'allowedFolders',
  TRANSFER_FOLDER_UNAVAILABLE: 'allowedFolders',
  TRANSFER_AI_RECORD_FILTER_INVALID: 'recordFilter',
  TRANSFER_AI_QUERY_LIMIT_INVALID: 'recordQueryLimits',
});

export function refusalFieldOf(value: unknown): AiAccessField {
  return typeof value === 'string' ? REFUSAL_FIELDS[value.trim()] ?? 'form' : 'form';
}

// A folder added to the list, unless the list already names it (spelt alike, trailing separators
// aside); the native side compares paths more fully when it saves.
export function withFolder(folders: readonly string[], folder: string): string[] {
  const bare = (path: string) => (path.length > 1 ? path.replace(/\/+$/, '') : path);
  const wanted = folder.trim();
  if (wanted === '' || folders.some((f) => bare(f) === bare(wanted))) return [...folders];
  return [...folders, wanted];
}

// An excluded reference folder as the filter needs it: ending in its separator.
export function excludedFolderEntry(path: string): string {
  return path === '' || path.endsWith('/') || path.endsWith('\\') ? path : `${path}/`;
}

// The filter's time window for a range of local calendar days, first and last included: from the
// start of the first day up to the start of the day after the last (the window excludes its end).
// Days are "YYYY-MM-DD".
export function dayRangeWindow(first: string | null, last: string | null): { fromMs: number | null; toMs: number | null } {
  const start = (day: string) => {
    const [y, m, d] = day.split('-').map(Number);
    return new Date(y!, m! - 1, d!).getTime();
  };
  const fromMs = first === null ? null : Math.max(0, start(first));
  let toMs: number | null = null;
  if (last !== null) {
    const [y, m, d] = last.split('-').map(Number);
    toMs = new Date(y!, m! - 1, d! + 1).getTime();
  }
  return { fromMs, toMs };
}

function dayOf(ms: number): string {
  const date = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The local days a time window shows as: the first day, and the last day it still covers.
export function windowDays(fromMs: number | null, toMs: number | null): { first: string | null; last: string | null } {
  return {
    first: fromMs === null ? null : dayOf(fromMs),
    last: toMs === null ? null : dayOf(Math.max(0, toMs - 1)),
  };
}

// The per-day chart's rows: every day any workspace has records on, in date order, with the count
// of each workspace (0 where it has none).
export interface ChartDay {
  date: string;
  images: number;
  paste: number;
  references: number;
}

export function chartDays(timeline: Record<keyof AiRecordQueryLimits, ReadonlyArray<{ date: string; count: number }>>): ChartDay[] {
  const byDate = new Map<string, ChartDay>();
  for (const key of QUERY_LIMIT_KEYS) {
    for (const { date, count } of timeline[key]) {
      let row = byDate.get(date);
      if (row === undefined) byDate.set(date, (row = { date, images: 0, paste: 0, references: 0 }));
      row[key] += count;
    }
  }
  return [...byDate.values()].sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

// The client configuration as shown before the token is asked for: its shape with the token
// masked, built from the endpoint address alone.
// The configuration with `shownToken` in place of the token: the mask, unless told otherwise.
export function maskedClientConfig(endpoint: string, shownToken: string = TOKEN_MASK): McpClientConfig {
  return { mcpServers: { tovaline: { type: 'http', url: endpoint, headers: { Authorization: `Bearer ${shownToken}` } } } };
}

export const TOKEN_MASK = '••••••••••••••••';
// As long as a token (64 hexadecimal digits): what the configuration's box is sized by.
export const TOKEN_PLACEHOLDER = '0'.repeat(64);

export function clientConfigText(config: McpClientConfig): string {
  return JSON.stringify(config, null, 2);
}

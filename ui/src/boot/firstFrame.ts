// The main window's first frame: its title bar, its browse modes and the History list's first rows,
// drawn by the entry from the window's first reads while the page module is still on its way (its
// code, its styles and its first render take a few hundred milliseconds more on a large library).
// It is a picture of the window's opening view and nothing in it acts; it covers the window until
// the page draws its own first frame, which takes it away in that very commit.
import type { AppSettings, RecordPage } from '../client/types';
import { rowModel, type ListRecord, type RowModel } from '../records/sources';
import { ROW_HEIGHT, rowBadges, rowMainText, rowTime, shownTagIds } from '../history/rowText';
import { installRowIconStyles, rowIconClass, type RowIconName } from '../history/rowIcons';
import { isPrivateRow } from '../records/privateRows';
import { SYSTEM_TAGS } from '../records/tags';
import { keepsReceivedMarks } from '../lan/receivedMarkSetting';
import { BROWSE_MODES } from '../views/browseModes';
import { appearanceOf, languageOf, systemPrefersDark } from '../settings/windowLook';
import { systemLocales } from '../i18n/languages.js';
import { FIRST_FRAME_TEXTS } from '../i18n/firstFrameTexts.js';
import { formatText } from '../i18n/formatText.js';
import { paletteOf, windowFontFamily } from '../shell/appearance.js';
import { mark } from './marks.js';

const FRAME_CLASS = 'first-frame';

type FrameTextKey = keyof (typeof FIRST_FRAME_TEXTS)['zh_CN'];

export interface FirstFrameReads {
  settings: AppSettings | null;
  page: RecordPage<ListRecord>;
}

export interface FirstFrameEnvironment {
  document: Document;
  // Whether the system asks for dark colours; the engine's locales, most preferred first.
  prefersDark: boolean;
  locales: string[];
  // The window's height, for how many rows it shows at most.
  height: number;
}

// What the History list's row shows of a record the first time it is drawn: no pins, thumbnails,
// tag names or masked texts have been read yet, so a pinned row is numbered as any other, a private
// one shows its concealed line (in either display mode) and every row its icon.
export interface FirstRow {
  id: string;
  text: string;
  concealed: boolean;
  index: string | null;
  time: { iso: string; text: string };
  detail?: string;
  badges: Array<{ text: string; className: string }>;
  // The names of its system tags (the user's are not read yet).
  tags: string[];
  favorite: boolean;
  icon: RowIconName;
}

export function firstRowOf(row: RowModel, displayIndex: number | undefined, receivedMarks: boolean, t: (key: FrameTextKey) => string, language: string): FirstRow {
  const privateText = isPrivateRow(row) ? null : undefined;
  const badges: FirstRow['badges'] = rowBadges(row).map((badge) => ({ text: t(badge.text), className: badge.className }));
  // The mark of a record that arrived over LAN sync, while the settings keep it.
  if (receivedMarks && row.lanSyncReceived === true) badges.push({ text: t('lan_live_received_mark'), className: 'record-badge record-badge-lan' });
  return {
    id: row.id,
    text: rowMainText(row, privateText, t),
    concealed: privateText === null,
    index: displayIndex === undefined ? null : formatText(t('display_index'), { index: displayIndex }, language),
    time: rowTime(row.timestamp),
    ...(privateText === undefined && row.detail !== undefined ? { detail: row.detail } : {}),
    badges,
    tags: shownTagIds(row).filter((id) => Object.hasOwn(SYSTEM_TAGS, id)).map((id) => t(SYSTEM_TAGS[id] as FrameTextKey)),
    favorite: row.favorite,
    icon: row.kind === 'path_ref' ? 'file' : 'fileText',
  };
}

let pageDrawn = false;

// Draws the first frame over the window from the first reads, unless the page has drawn its own
// already (or the frame is there). Returns whether it drew.
export function drawFirstFrame(reads: FirstFrameReads, env: FirstFrameEnvironment): boolean {
  const doc = env.document;
  if (pageDrawn || doc.body === null || doc.querySelector(`.${FRAME_CLASS}`) !== null) return false;
  const language = languageOf(reads.settings, env.locales) as keyof typeof FIRST_FRAME_TEXTS;
  const table = FIRST_FRAME_TEXTS[language] ?? FIRST_FRAME_TEXTS.zh_CN;
  const t = (key: FrameTextKey) => table[key];
  const appearance = appearanceOf(reads.settings, env.prefersDark);
  installRowIconStyles(doc);

  const el = (tag: string, className: string, text?: string): HTMLElement => {
    const e = doc.createElement(tag);
    if (className !== '') e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const frame = el('div', FRAME_CLASS);
  frame.setAttribute('aria-hidden', 'true');
  frame.setAttribute('data-theme', appearance.mode);
  for (const [name, value] of Object.entries(paletteOf(appearance))) frame.style.setProperty(name, value);
  // The window's family list, found at the end of the boot while the reads were on their way.
  frame.style.fontFamily = windowFontFamily();

  const titlebar = el('header', 'first-frame-titlebar');
  titlebar.append(el('span', 'first-frame-title', 'Tovaline'));
  const workspace = el('div', 'first-frame-workspace');
  const browse = el('div', 'first-frame-browse');
  const tabs = el('div', 'first-frame-tabs');
  // The window opens on the History list.
  BROWSE_MODES.forEach(({ mode, label }) => {
    const tab = el('button', mode === 'history' ? 'first-frame-tab first-frame-tab-active' : 'first-frame-tab', t(label as FrameTextKey));
    tab.setAttribute('type', 'button');
    tab.tabIndex = -1;
    tabs.append(tab);
  });
  const panel = el('div', 'first-frame-panel');
  const history = el('div', 'first-frame-history');
  const pane = el('div', 'first-frame-history-pane');
  const recordPane = el('div', 'first-frame-record-pane');
  const list = el('div', 'record-list');
  const inner = el('div', 'record-list-inner');
  const items = reads.page.items;
  inner.style.height = `${items.length * ROW_HEIGHT}px`;
  const shown = Math.min(items.length, Math.ceil(env.height / ROW_HEIGHT) + 1);
  const indices = reads.page.displayIndices ?? {};
  const marks = keepsReceivedMarks(reads.settings);
  for (let i = 0; i < shown; i += 1) inner.append(rowElement(firstRowOf(rowModel('ocr', items[i]!), indices[items[i]!.id], marks, t, language), i * ROW_HEIGHT, el));
  list.append(inner);
  recordPane.append(el('div', 'first-frame-toolbar'), el('div', 'first-frame-selection'), list);
  pane.append(recordPane);
  history.append(el('div', 'first-frame-kinds'), pane);
  panel.append(history);
  browse.append(tabs, panel);
  workspace.append(browse);
  frame.append(titlebar, workspace);
  doc.body.append(frame);
  return true;
}

// The row as the History list draws it (see HistoryList's RecordRow), without its handlers.
function rowElement(row: FirstRow, top: number, el: (tag: string, className: string, text?: string) => HTMLElement): HTMLElement {
  const icon = (name: RowIconName) => el('span', rowIconClass(name));
  const e = el('div', 'record-row');
  e.setAttribute('data-record-id', row.id);
  e.style.transform = `translateY(${top}px)`;
  e.style.height = `${ROW_HEIGHT}px`;
  const thumb = el('div', 'record-thumb');
  const thumbIcon = el('span', 'record-thumb-icon');
  thumbIcon.append(icon(row.icon));
  thumb.append(thumbIcon);
  const body = el('div', 'record-body');
  const meta = el('div', 'record-meta');
  if (row.index !== null) meta.append(el('span', 'record-index', row.index));
  const time = el('time', '', row.time.text);
  time.setAttribute('datetime', row.time.iso);
  meta.append(time);
  if (row.detail !== undefined) meta.append(el('span', 'record-detail', row.detail));
  for (const badge of row.badges) meta.append(el('span', badge.className, badge.text));
  for (const tag of row.tags) meta.append(el('span', 'record-tag', tag));
  body.append(el('div', row.concealed ? 'record-text record-text-concealed' : 'record-text', row.text), meta);
  const actions = el('div', 'record-actions');
  const button = (on: boolean, name: RowIconName) => {
    const b = el('button', on ? 'record-action record-action-on' : 'record-action');
    b.setAttribute('type', 'button');
    b.tabIndex = -1;
    b.append(icon(name));
    return b;
  };
  actions.append(button(row.favorite, row.favorite ? 'starFilled' : 'starOutlined'), button(false, 'pinOutlined'), button(false, 'delete'));
  e.append(thumb, body, actions);
  return e;
}

// The page has drawn its own first frame: the first frame goes, and is not drawn after this.
export function removeFirstFrame(doc: Document = document): void {
  if (!pageDrawn) mark('page-drawn');
  pageDrawn = true;
  doc.querySelector(`.${FRAME_CLASS}`)?.remove();
}

// Draws the first frame once `reads` answer, and settles once it is on screen (right after the
// paint that showed it), at once when there is none to draw, and after `limitMs` at the latest: the
// page module is run after that, so that running it does not hold the frame back, nor slow reads
// the page.
export function showFirstFrame(reads: Promise<FirstFrameReads | null>, env: () => FirstFrameEnvironment, limitMs: number): Promise<void> {
  const shown = reads.then((answers) => {
    if (answers === null || !drawFirstFrame(answers, env())) return undefined;
    return new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }, () => undefined);
  return Promise.race([shown, new Promise<void>((resolve) => setTimeout(resolve, limitMs))]);
}

// The environment of the running window.
export function windowFrameEnvironment(): FirstFrameEnvironment {
  // The screen's height too: a window the desktop has not given its size yet reports a smaller one.
  return { document, prefersDark: systemPrefersDark(), locales: systemLocales(), height: Math.max(window.innerHeight, window.screen?.height ?? 0) };
}

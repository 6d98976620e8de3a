// The recording HUD's logic: which snapshot is current, when the HUD is shown, the acknowledgement
// of each rendered snapshot, the actions and the HUD's texts. Kept free of the DOM and of React.
import { resolveLanguage } from '../i18n/languages.js';

export const RECORDING_HUD_STATE_EVENT = 'screenshot-recording-state';
export const RECORDING_HUD_COMMANDS = Object.freeze({
  snapshot: 'get_screenshot_recording_hud',
  show: 'show_screenshot_recording_hud',
  action: 'screenshot_recording_action',
});
export const RECORDING_ACTIONS = Object.freeze(['clear', 'finish', 'expand', 'collapse', 'dismiss', 'settings']);
// The HUD lists at most this many items; its window is sized for them.
export const MAX_VISIBLE_ITEMS = 3;

const isCount = (value) => Number.isInteger(value) && value >= 0;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// Whether a value has the fields the HUD reads, with their types.
export function isRecordingSnapshot(value) {
  if (!isObject(value)) return false;
  if (!isCount(value.epoch) || !isCount(value.revision)) return false;
  if (typeof value.phase !== 'string' || !Array.isArray(value.items) || !value.items.every(isObject)) return false;
  for (const key of ['capturePending', 'hudVisible', 'hudExpanded', 'hideOnCapture', 'showTooltips']) {
    if (typeof value[key] !== 'boolean') return false;
  }
  return ['count', 'readyCount', 'pendingCount'].every((key) => isCount(value[key]));
}

// Whether `next` replaces `current`: always, unless `current` has a greater epoch, or the same
// epoch and a greater revision; an equal pair replaces (the later one wins).
export function replacesSnapshot(next, current) {
  if (current === null || current === undefined) return true;
  if (next.epoch !== current.epoch) return next.epoch > current.epoch;
  return next.revision >= current.revision;
}

// Whether the snapshot wants the HUD shown.
export function wantsHudShown(snapshot) {
  return snapshot !== null && snapshot !== undefined && snapshot.phase !== 'idle' && snapshot.hudVisible === true
    && !(snapshot.hideOnCapture === true && snapshot.capturePending === true);
}

// The items the HUD lists: the latest ones, in the snapshot's order.
export const visibleItems = (snapshot) => snapshot.items.slice(-MAX_VISIBLE_ITEMS);

// "light" for a light snapshot theme, otherwise "dark".
export const themeMode = (snapshot) => (snapshot?.theme === 'light' ? 'light' : 'dark');

// The action that the expand/collapse button sends.
export const resizeAction = (snapshot) => (snapshot.hudExpanded ? 'collapse' : 'expand');

// The arguments of an action for the snapshot's session (an absent session id is sent empty).
export function actionArguments(action, snapshot) {
  if (!RECORDING_ACTIONS.includes(action)) throw new RangeError(`Unknown recording action: ${action}`);
  return { action, sessionId: typeof snapshot?.sessionId === 'string' ? snapshot.sessionId : '' };
}

// Marks the root element for the snapshot: its theme, whether tooltips are off, and its language.
export function applySnapshotToRoot(root, snapshot, applyLanguage) {
  root.setAttribute('data-theme', themeMode(snapshot));
  root.classList.toggle('no-tooltips', snapshot.showTooltips === false);
  applyLanguage(snapshot.language);
}

// The HUD page's subscription and commands. `call(command, args)` and `listen(event, handler)` are
// the shell's; `onChange({snapshot, controlError})` runs whenever either changes.
export function createRecordingHudController({ call, listen, onChange }) {
  let gone = false;
  let snapshot = null;
  let controlError = false;
  let unlisten = null;
  // The (epoch, revision) last acknowledged while the HUD was shown; cleared while it shows nothing.
  let acknowledged = null;

  const changed = () => {
    if (!gone) onChange({ snapshot, controlError });
  };
  const fail = () => {
    if (gone || controlError) return;
    controlError = true;
    changed();
  };
  const receive = (value) => {
    if (gone || !isRecordingSnapshot(value) || !replacesSnapshot(value, snapshot)) return;
    snapshot = value;
    changed();
  };

  return {
    // Subscribes to the snapshot event, then reads the current snapshot.
    async start() {
      try {
        const end = await listen(RECORDING_HUD_STATE_EVENT, (message) => receive(message?.payload));
        if (gone) end().catch(() => {});
        else unlisten = end;
      } catch {
        fail();
      }
      if (gone) return;
      try {
        receive(await call(RECORDING_HUD_COMMANDS.snapshot, {}));
      } catch {
        fail();
      }
    },

    // Offered snapshots go through the ordering rule; exposed for the event path and for tests.
    receive,

    // The page has rendered `rendered`: acknowledge its pair once while the HUD is shown.
    rendered(rendered) {
      if (gone) return;
      if (!wantsHudShown(rendered)) {
        acknowledged = null;
        return;
      }
      if (acknowledged !== null && acknowledged.epoch === rendered.epoch && acknowledged.revision === rendered.revision) return;
      acknowledged = { epoch: rendered.epoch, revision: rendered.revision };
      Promise.resolve()
        .then(() => call(RECORDING_HUD_COMMANDS.show, { epoch: rendered.epoch, revision: rendered.revision }))
        .catch(fail);
    },

    // Sends a user's action for the current snapshot's session.
    action(action) {
      if (gone || snapshot === null) return Promise.resolve(false);
      return call(RECORDING_HUD_COMMANDS.action, actionArguments(action, snapshot)).then(() => true);
    },

    dispose() {
      gone = true;
      if (unlisten !== null) unlisten().catch(() => {});
      unlisten = null;
    },
  };
}

// The HUD's texts, per UI language.
export const RECORDING_TEXTS = Object.freeze({
  zh_CN: Object.freeze({
    recording_hud_title: '截图录制',
    recording_phase_recording: '录制中',
    recording_phase_finishing: '正在完成',
    recording_count: '已收集 {count} 项',
    recording_progress: '{ready} 项就绪 · {pending} 项处理中',
    recording_shortcut: '快捷键 {shortcut}',
    recording_empty: '还没有收集内容',
    recording_control_error: '录制控制暂时不可用',
    recording_drag: '拖动',
    recording_action_clear: '清空',
    recording_action_finish: '完成',
    recording_action_expand: '展开',
    recording_action_collapse: '收起',
    recording_action_dismiss: '隐藏',
    recording_action_settings: '设置',
    recording_kind_screenshot: '截图',
    recording_kind_paste: '粘贴',
    recording_kind_path_reference: '路径',
    recording_kind_clipboard: '剪贴板',
    recording_status_ready: '就绪',
    recording_status_pending: '处理中',
    recording_status_failed: '失败',
  }),
  en_US: Object.freeze({
    recording_hud_title: 'Screenshot recording',
    recording_phase_recording: 'Recording',
    recording_phase_finishing: 'Finishing',
    recording_count: '{count} collected',
    recording_progress: '{ready} ready · {pending} processing',
    recording_shortcut: 'Shortcut {shortcut}',
    recording_empty: 'Nothing collected yet',
    recording_control_error: 'Recording controls are unavailable',
    recording_drag: 'Drag',
    recording_action_clear: 'Clear',
    recording_action_finish: 'Finish',
    recording_action_expand: 'Expand',
    recording_action_collapse: 'Collapse',
    recording_action_dismiss: 'Hide',
    recording_action_settings: 'Settings',
    recording_kind_screenshot: 'Screenshot',
    recording_kind_paste: 'Paste',
    recording_kind_path_reference: 'Path',
    recording_kind_clipboard: 'Clipboard',
    recording_status_ready: 'Ready',
    recording_status_pending: 'Processing',
    recording_status_failed: 'Failed',
  }),
});

// The text of `key` in `language` with {name} placeholders filled in; an unknown key stands for itself.
export function recordingText(key, language, values = {}) {
  const table = RECORDING_TEXTS[resolveLanguage(language)];
  const text = Object.hasOwn(table, key) ? table[key] : key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (Object.hasOwn(values, name) ? String(values[name]) : whole));
}

// The text of a value of the snapshot's own vocabulary (a phase, an item's kind or status): the
// known ones are translated, any other is shown as it is.
export function vocabularyText(prefix, value, language) {
  const key = `${prefix}_${value}`;
  const text = recordingText(key, language);
  return text === key ? String(value) : text;
}

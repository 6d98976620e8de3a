// The shortcuts group of the settings window: every global shortcut as key caps, with its switch,
// a recorder for a new key combination, the modes of the screenshot and scrolling shortcuts, the
// screenshot output shortcuts of both recognition engines, and the desktop's refusals to register
// them with a way to try again. Each change goes through its own command; the section then reads
// the stored settings again and hands them to the rest of the window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import Button from 'antd/es/button';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Tag from 'antd/es/tag';
import Typography from 'antd/es/typography';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import type {
  ActionShortcutKey,
  OutputEngineName,
  RegistrationNotice,
  ScreenshotCaptureMode,
  ScreenshotOutputMode,
  ScreenshotShortcutStatus,
  ScrollCaptureShortcutMode,
  ShortcutActionName,
} from '../client/shortcuts';
import type { AppSettings } from '../client/types';
import { useErrorDetail } from '../views/useErrorText';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import SettingTitleWithHelp from './SettingTitleWithHelp';
import { checkRecorded, parseShortcut, recordKeyPress, shortcutCaps, shortcutDisplay, type RecordedKey } from './shortcutText';
import { shareSettings } from './useSettings';

interface ActionRow {
  key: ActionShortcutKey;
  action: ShortcutActionName;
  label: TextKey;
  help: TextKey;
}

const ACTION_ROWS: readonly ActionRow[] = [
  { key: 'screenshot_shortcut', action: 'screenshot', label: 'shortcut_label_screenshot', help: 'shortcut_help_screenshot' },
  { key: 'screenshot_annotate_shortcut', action: 'screenshot_annotate', label: 'shortcut_label_screenshot_annotate', help: 'shortcut_help_screenshot_annotate' },
  { key: 'screenshot_merge_shortcut', action: 'screenshot_merge', label: 'shortcut_label_screenshot_merge', help: 'shortcut_help_screenshot_merge' },
  { key: 'scroll_capture_shortcut', action: 'scroll_capture', label: 'shortcut_label_scroll_capture', help: 'shortcut_help_scroll_capture' },
  { key: 'clipboard_collection_shortcut', action: 'clipboard_collection', label: 'shortcut_label_clipboard_collection', help: 'shortcut_help_clipboard_collection' },
  { key: 'text_paste_shortcut', action: 'text_paste', label: 'shortcut_label_text_paste', help: 'shortcut_help_text_paste' },
  { key: 'path_ref_shortcut', action: 'path_reference', label: 'shortcut_label_path_reference', help: 'shortcut_help_path_reference' },
  { key: 'toggle_window_shortcut', action: 'toggle_window', label: 'shortcut_label_toggle_window', help: 'shortcut_help_toggle_window' },
];

const OUTPUT_MODES: Readonly<Record<ScreenshotOutputMode, TextKey>> = Object.freeze({
  none: 'shortcut_output_none',
  image: 'shortcut_output_image',
  image_path: 'shortcut_output_image_path',
  ocr_markdown: 'shortcut_output_ocr_markdown',
  ocr_plaintext: 'shortcut_output_ocr_plaintext',
});

// The local engine has no Markdown output.
const ENGINE_MODES: Readonly<Record<OutputEngineName, readonly ScreenshotOutputMode[]>> = Object.freeze({
  local: ['none', 'image', 'image_path', 'ocr_plaintext'],
  ollama: ['none', 'image', 'image_path', 'ocr_markdown', 'ocr_plaintext'],
});

const ENGINE_LABELS: Readonly<Record<OutputEngineName, TextKey>> = Object.freeze({
  local: 'shortcut_outputs_local',
  ollama: 'shortcut_outputs_ollama',
});

const PROFILE_KEYS: Readonly<Record<OutputEngineName, string>> = Object.freeze({
  local: 'local_screenshot_output_shortcuts',
  ollama: 'ollama_screenshot_output_shortcuts',
});

const SCREENSHOT_MODES: readonly ScreenshotCaptureMode[] = ['region', 'scroll_manual', 'scroll_auto'];
const SCREENSHOT_MODE_TEXTS: Readonly<Record<ScreenshotCaptureMode, TextKey>> = Object.freeze({
  region: 'shortcut_mode_screenshot_region',
  scroll_manual: 'shortcut_mode_screenshot_scroll_manual',
  scroll_auto: 'shortcut_mode_screenshot_scroll_auto',
});
const SCROLL_MODES: readonly ScrollCaptureShortcutMode[] = ['manual', 'auto'];
const SCROLL_MODE_TEXTS: Readonly<Record<ScrollCaptureShortcutMode, TextKey>> = Object.freeze({
  manual: 'shortcut_mode_scroll_manual',
  auto: 'shortcut_mode_scroll_auto',
});

// The shortcut a recording is for.
type Target =
  | { kind: 'action'; row: ActionRow }
  | { kind: 'output'; engine: OutputEngineName; mode: ScreenshotOutputMode };

function targetId(target: Target): string {
  return target.kind === 'action' ? target.row.key : `${target.engine}.${target.mode}`;
}

// One recording, from the click on Record to its end. The page may end it before the native side
// has answered with the token; the token is then given back as soon as it comes.
interface Session {
  target: Target;
  token: string | null;
  closed: boolean;
  saving: boolean;
  // A combination taken before the token came, with the token of the native report it came from.
  queued: { accelerator: string; caps: string[]; token?: string } | null;
}

interface RecordingView {
  id: string;
  saving: boolean;
  token: string | null;
  // The keys held or taken so far.
  caps: string[] | null;
}

const PRINT_SCREEN_UNAVAILABLE = 'PRINT_SCREEN_CAPTURE_UNAVAILABLE';

function text(settings: AppSettings, key: string): string {
  const value = settings[key];
  return typeof value === 'string' ? value : '';
}

function profileOf(settings: AppSettings, engine: OutputEngineName): Record<string, unknown> | null {
  const value = settings[PROFILE_KEYS[engine]];
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null;
}

function Caps({ caps }: { caps: string[] }) {
  return (
    <>
      {caps.map((cap, i) => (
        <span key={i}>
          {i > 0 ? ' + ' : null}
          <Typography.Text keyboard>{cap}</Typography.Text>
        </span>
      ))}
    </>
  );
}

function ShortcutKeys({ value, label, dimmed }: { value: string; label: string; dimmed: boolean }) {
  const { t } = useTexts();
  const caps = value.trim() === '' ? null : shortcutCaps(value);
  return (
    <span className="shortcut-keys" aria-label={label} style={{ opacity: dimmed ? 0.55 : 1, whiteSpace: 'nowrap' }}>
      {caps ? <Caps caps={caps} /> : <Typography.Text type="secondary">{value.trim() === '' ? t('shortcut_not_set') : value}</Typography.Text>}
    </span>
  );
}

export interface ShortcutSettingsProps {
  // How often a recording's lease is renewed; the native side keeps one for a minute.
  renewEveryMs?: number;
}

// What a shortcut's feature is called, in `texts`' language.
function featureNameIn(feature: string, texts: Texts): string {
  const row = ACTION_ROWS.find((r) => r.action === feature);
  if (row) return texts.t(row.label);
  const mode = feature.startsWith('output_') ? feature.slice('output_'.length) : '';
  if (Object.hasOwn(OUTPUT_MODES, mode)) return texts.t(OUTPUT_MODES[mode as ScreenshotOutputMode]);
  return texts.t('shortcut_feature_unknown');
}

export default function ShortcutSettings({ renewEveryMs = 20_000 }: ShortcutSettingsProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  // Every failure here is shown inside a sentence that says what failed.
  const errorDetail = useErrorDetail();
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  const [working, setWorking] = useState<string | null>(null);
  const [recording, setRecording] = useState<RecordingView | null>(null);
  const [status, setStatus] = useState<ScreenshotShortcutStatus | null>(null);
  const [repairing, setRepairing] = useState(false);
  const { notice, show, closeNotice } = useNotice();
  const sessionRef = useRef<Session | null>(null);
  const mounted = useRef(true);
  const retrying = useRef(false);

  useQuitRisk(recording !== null, 'unsaved-settings');

  const setRowError = useCallback((id: string, message: string | null) => {
    setRowErrors((before) => {
      if (message === null) {
        if (!Object.hasOwn(before, id)) return before;
        const { [id]: _gone, ...rest } = before;
        return rest;
      }
      return { ...before, [id]: message };
    });
  }, []);

  const retryRef = useRef<() => void>(() => {});
  const showNotice = useCallback((value: RegistrationNotice | null, afterRetry: boolean) => {
    if (value === null) {
      if (afterRetry) show('info', noticeText('shortcut_notice_cleared'));
      else closeNotice();
      return;
    }
    // Worded when shown, in the window's language then.
    const said = (shown: Texts) => {
      const lines = value.failures.map((f) => shown.tf(f.reason === 'conflict' ? 'shortcut_notice_conflict' : 'shortcut_notice_unavailable', {
        keys: shortcutDisplay(f.shortcut),
        name: featureNameIn(f.feature, shown),
      }));
      if (value.hasOtherErrors) lines.push(shown.t('shortcut_notice_other'));
      return lines.join(' ');
    };
    show('error', said, { label: noticeText('shortcut_notice_retry'), run: () => retryRef.current() });
  }, [closeNotice, show]);

  const readRegistration = useCallback(async () => {
    const [noticeResult, statusResult] = await Promise.allSettled([
      client.getShortcutRegistrationNotice(),
      client.getScreenshotShortcutRegistrationStatus(),
    ]);
    if (!mounted.current) return;
    if (noticeResult.status === 'fulfilled') showNotice(noticeResult.value, false);
    if (statusResult.status === 'fulfilled') setStatus(statusResult.value);
  }, [client, showNotice]);

  retryRef.current = () => {
    if (retrying.current) return;
    retrying.current = true;
    client.retryShortcutRegistration().then(
      (value) => {
        if (!mounted.current) return;
        showNotice(value, true);
        client.getScreenshotShortcutRegistrationStatus().then((s) => mounted.current && setStatus(s), () => {});
      },
      (error: unknown) => {
        if (mounted.current) show('error', noticeText('shortcut_retry_failed', { error: errorDetailNotice(error) }), { label: noticeText('shortcut_notice_retry'), run: () => retryRef.current() });
      },
    ).finally(() => {
      retrying.current = false;
    });
  };

  // After a change: the stored record for this section and the rest of the window.
  const refresh = useCallback(async () => {
    try {
      const stored = await client.loadSettings();
      if (mounted.current) {
        setSettings(stored);
        setLoadError(null);
      }
      shareSettings(client, stored);
    } catch (error) {
      if (mounted.current) setLoadError(errorDetail(error));
    }
    await readRegistration();
  }, [client, errorDetail, readRegistration]);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  // Ends the page's part of a recording and gives the token back (now, or when it comes).
  const close = useCallback((session: Session) => {
    if (session.closed) return;
    session.closed = true;
    if (sessionRef.current === session) {
      sessionRef.current = null;
      if (mounted.current) setRecording(null);
    }
    // A failed end changes nothing for the page: the lease runs out by itself within a minute.
    if (session.token !== null) client.endShortcutRecording(session.token).catch(() => {});
  }, [client]);

  // The recording ends with the section (the dialog closed, another group chosen).
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => () => {
    if (sessionRef.current) closeRef.current(sessionRef.current);
  }, []);

  const save = useCallback((session: Session, accelerator: string, caps: string[]) => {
    const target = session.target;
    const id = targetId(target);
    session.saving = true;
    setRecording((view) => (view && view.id === id ? { ...view, saving: true, caps } : view));
    const saved = target.kind === 'action'
      ? client.updateActionShortcut(target.row.key, accelerator)
      : client.updateScreenshotOutputShortcut(target.engine, target.mode, accelerator);
    saved.then(
      () => {
        // The recorder stays ("saving") until the stored record is read back, so the row never
        // shows the old keys after the new ones were taken.
        void refresh().finally(() => {
          session.saving = false;
          close(session);
        });
      },
      (error: unknown) => {
        session.saving = false;
        if (!mounted.current) return;
        // The stored shortcut stays; the recording goes on for another try.
        setRowError(id, tf('shortcut_save_refused', { keys: caps.join(' + '), error: errorDetail(error) }));
        if (!session.closed) setRecording((view) => (view && view.id === id ? { ...view, saving: false } : view));
      },
    );
  }, [client, close, errorDetail, refresh, setRowError, tf]);

  // A key combination taken by the page or reported by the native side (`token` then names the
  // recording it was reported for).
  const take = useCallback((recorded: RecordedKey, token?: string) => {
    const session = sessionRef.current;
    if (!session || session.closed || session.saving) return;
    const id = targetId(session.target);
    if (recorded.kind === 'modifiers') {
      setRecording((view) => (view && view.id === id ? { ...view, caps: recorded.caps.length > 0 ? [...recorded.caps, '…'] : null } : view));
      return;
    }
    setRecording((view) => (view && view.id === id ? { ...view, caps: recorded.caps } : view));
    if (recorded.kind === 'refused') {
      const keys = recorded.caps.join(' + ');
      setRowError(id, tf(recorded.reason === 'needs-modifier' ? 'shortcut_refused_needs_modifier' : 'shortcut_refused_unknown', { keys }));
      return;
    }
    setRowError(id, null);
    if (session.token === null) {
      // Not answered yet: kept until the token comes.
      session.queued = { accelerator: recorded.accelerator, caps: recorded.caps, ...(token !== undefined ? { token } : {}) };
      return;
    }
    if (token !== undefined && token !== session.token) return;
    save(session, recorded.accelerator, recorded.caps);
  }, [save, setRowError, tf]);

  const start = (target: Target) => {
    if (sessionRef.current) return;
    const session: Session = { target, token: null, closed: false, saving: false, queued: null };
    const id = targetId(target);
    sessionRef.current = session;
    setRowError(id, null);
    setRecording({ id, saving: false, token: null, caps: null });
    // PrintScreen is asked for, so it can be recorded even where the desktop keeps it; when another
    // program holds it the recording goes on without it.
    client.beginShortcutRecording(true).catch((error: unknown) => {
      if (error instanceof CommandError && String(error.value).startsWith(PRINT_SCREEN_UNAVAILABLE)) return client.beginShortcutRecording(false);
      throw error;
    }).then(
      (token) => {
        session.token = token;
        if (session.closed) {
          client.endShortcutRecording(token).catch(() => {});
          return;
        }
        setRecording((view) => (view && view.id === id ? { ...view, token } : view));
        const queued = session.queued;
        session.queued = null;
        if (queued && (queued.token === undefined || queued.token === token)) save(session, queued.accelerator, queued.caps);
      },
      (error: unknown) => {
        if (session.closed) return;
        close(session);
        setRowError(id, tf('shortcut_begin_failed', { error: errorDetail(error) }));
      },
    );
  };

  const cancel = useCallback(() => {
    if (sessionRef.current) close(sessionRef.current);
  }, [close]);

  const active = recording !== null;
  const onKey = useRef<(event: KeyboardEvent) => void>(() => {});
  onKey.current = (event: KeyboardEvent) => {
    if (event.isComposing) return;
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey;
    // Tab still moves the focus (to Cancel, say); Escape ends the recording, not the dialog.
    if (plain && event.key === 'Tab') return;
    event.preventDefault();
    event.stopPropagation();
    if (plain && event.key === 'Escape') {
      cancel();
      return;
    }
    if (event.repeat) return;
    take(recordKeyPress(event));
  };
  const onKeyUp = useRef<(event: KeyboardEvent) => void>(() => {});
  onKeyUp.current = (event: KeyboardEvent) => {
    // Modifiers let go before a key: nothing held any more.
    if (!event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey) {
      setRecording((view) => (view && !view.saving && view.caps?.at(-1) === '…' ? { ...view, caps: null } : view));
    }
  };

  // Taken at the window before anything else sees the keys. A layout effect, so a key pressed
  // right after the click on Record is already heard (and kept until the recording is ready).
  useLayoutEffect(() => {
    if (!active) return undefined;
    const down = (event: KeyboardEvent) => onKey.current(event);
    const up = (event: KeyboardEvent) => onKeyUp.current(event);
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
    };
  }, [active]);

  // Registered shortcuts reach the application, not the page; the native side reports them.
  useEffect(() => client.events.on('shortcut-recording-captured', (payload) => {
    if (payload.state !== 'pressed') return;
    const parsed = parseShortcut(payload.shortcut);
    if (parsed.ok) take(checkRecorded(parsed.shortcut), payload.token);
  }), [client, take]);

  // The lease is renewed while the recording lasts; a refused renewal means it is over.
  const token = recording?.token ?? null;
  useEffect(() => {
    const session = sessionRef.current;
    if (token === null || !session || session.token !== token) return undefined;
    const lapse = () => {
      if (session.closed) return;
      close(session);
      if (mounted.current) setRowError(targetId(session.target), t('shortcut_recording_lapsed'));
    };
    const timer = setInterval(() => {
      client.renewShortcutRecording(token).then((alive) => {
        if (!alive) lapse();
      }, lapse);
    }, renewEveryMs);
    return () => clearInterval(timer);
  }, [client, close, renewEveryMs, setRowError, t, token]);

  // A switch or a mode: one command, then the stored settings again.
  const change = (id: string, run: () => Promise<unknown>) => {
    setWorking(id);
    setRowError(id, null);
    run().then(
      () => refresh(),
      (error: unknown) => {
        if (mounted.current) setRowError(id, tf('shortcut_change_failed', { error: errorDetail(error) }));
      },
    ).finally(() => {
      if (mounted.current) setWorking(null);
    });
  };

  const repair = () => {
    setRepairing(true);
    setRowError('screenshot_shortcut', null);
    client.repairScreenshotShortcut().then(
      (value) => {
        if (!mounted.current) return;
        setStatus(value);
        void readRegistration();
      },
      (error: unknown) => {
        if (mounted.current) setRowError('screenshot_shortcut', tf('shortcut_change_failed', { error: errorDetail(error) }));
      },
    ).finally(() => {
      if (mounted.current) setRepairing(false);
    });
  };

  if (loadError !== null && settings === null) {
    return <Typography.Text type="danger" role="alert">{tf('shortcut_load_failed', { error: loadError })}</Typography.Text>;
  }
  if (settings === null) return <div className="shortcut-settings" aria-busy="true" />;

  const recorder = (target: Target, name: string) => {
    const id = targetId(target);
    const mine = recording !== null && recording.id === id;
    if (!mine) {
      return (
        <Button size="small" aria-label={tf('shortcut_record_named', { name })} disabled={recording !== null} onClick={() => start(target)}>
          {t('shortcut_record')}
        </Button>
      );
    }
    return (
      <Button size="small" aria-label={tf('shortcut_cancel_named', { name })} disabled={recording.saving} onClick={cancel}>
        {t('shortcut_cancel')}
      </Button>
    );
  };

  const keysOrRecorder = (target: Target, name: string, value: string, dimmed: boolean) => {
    const id = targetId(target);
    if (recording === null || recording.id !== id) {
      return <ShortcutKeys value={value} label={tf('shortcut_keys_named', { name })} dimmed={dimmed} />;
    }
    return (
      <span
        className="shortcut-recorder"
        role="status"
        aria-label={tf('shortcut_recorder_named', { name })}
        aria-busy={recording.token === null || recording.saving}
        style={{ whiteSpace: 'nowrap' }}
      >
        {recording.saving ? <Typography.Text type="secondary">{t('shortcut_recorder_saving')} </Typography.Text> : null}
        {recording.caps ? <Caps caps={recording.caps} /> : <Typography.Text type="secondary">{t('shortcut_recorder_prompt')}</Typography.Text>}
      </span>
    );
  };

  const errorLine = (id: string) => (rowErrors[id] ? (
    <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>{rowErrors[id]}</Typography.Text>
  ) : null);

  const screenshotInactive = status !== null && status.enabled && !status.registered && !status.recording;
  const activeEngine: OutputEngineName = settings.ocr_engine === 'local' ? 'local' : 'ollama';
  const engines = (['local', 'ollama'] as const).filter((engine) => profileOf(settings, engine) !== null);

  return (
    <div className="shortcut-settings">
      <InlineNotice notice={notice} onClose={closeNotice} />
      {ACTION_ROWS.map((row) => {
        const name = t(row.label);
        const enabled = settings[`${row.key}_enabled`] === true;
        const target: Target = { kind: 'action', row };
        return (
          <div key={row.key} className="settings-field shortcut-row" data-shortcut={row.key} style={{ padding: '6px 0' }}>
            <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
              <SettingTitleWithHelp title={name} help={t(row.help)} />
              <span style={{ display: 'inline-flex', alignItems: 'center', gap: 8 }}>
                {keysOrRecorder(target, name, text(settings, row.key), !enabled)}
                <Switch
                  size="small"
                  checked={enabled}
                  loading={working === row.key}
                  disabled={working !== null}
                  aria-label={tf('shortcut_switch_named', { name })}
                  onChange={(checked) => change(row.key, () => client.toggleShortcutEnabled(row.action, checked))}
                />
                {recorder(target, name)}
              </span>
            </div>
            {row.key === 'screenshot_shortcut' ? (
              <>
                <ModeRow
                  label={t('shortcut_mode_screenshot')}
                  help={t('shortcut_mode_screenshot_help')}
                  value={text(settings, 'screenshot_shortcut_capture_mode')}
                  options={SCREENSHOT_MODES.map((m) => ({ value: m, label: t(SCREENSHOT_MODE_TEXTS[m]) }))}
                  disabled={working !== null}
                  onChange={(mode) => change('screenshot_shortcut_capture_mode', () => client.updateScreenshotShortcutCaptureMode(mode as ScreenshotCaptureMode))}
                />
                {errorLine('screenshot_shortcut_capture_mode')}
                {screenshotInactive ? (
                  <span style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                    <Typography.Text type="warning">{t('shortcut_status_inactive')}</Typography.Text>
                    <Button size="small" loading={repairing || status.repairing} onClick={repair}>{t('shortcut_repair')}</Button>
                  </span>
                ) : null}
              </>
            ) : null}
            {row.key === 'scroll_capture_shortcut' ? (
              <>
                <ModeRow
                  label={t('shortcut_mode_scroll')}
                  help={t('shortcut_mode_scroll_help')}
                  value={text(settings, 'scroll_capture_shortcut_mode')}
                  options={SCROLL_MODES.map((m) => ({ value: m, label: t(SCROLL_MODE_TEXTS[m]) }))}
                  disabled={working !== null}
                  onChange={(mode) => change('scroll_capture_shortcut_mode', () => client.updateScrollCaptureShortcutMode(mode as ScrollCaptureShortcutMode))}
                />
                {errorLine('scroll_capture_shortcut_mode')}
              </>
            ) : null}
            {errorLine(row.key)}
          </div>
        );
      })}
      {engines.length > 0 ? (
        <div className="shortcut-outputs" style={{ paddingTop: 12 }}>
          <SettingTitleWithHelp title={t('shortcut_outputs_title')} help={t('shortcut_outputs_help')} />
          {engines.map((engine) => {
            const profile = profileOf(settings, engine) ?? {};
            const engineName = t(ENGINE_LABELS[engine]);
            const modes = ENGINE_MODES[engine];
            return (
              <div key={engine} role="group" aria-label={engineName} data-engine={engine} style={{ paddingTop: 6 }}>
                <Typography.Text strong>{engineName}</Typography.Text>
                {engine === activeEngine ? <Tag style={{ marginInlineStart: 8 }}>{t('shortcut_outputs_in_use')}</Tag> : null}
                {modes.map((mode) => {
                  const name = tf('shortcut_output_named', { engine: engineName, mode: t(OUTPUT_MODES[mode]) });
                  const target: Target = { kind: 'output', engine, mode };
                  const id = targetId(target);
                  const value = profile[mode];
                  return (
                    <div key={mode} className="settings-field shortcut-row" data-shortcut={id} style={{ padding: '4px 0' }}>
                      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
                        <span>{t(OUTPUT_MODES[mode])}</span>
                        <span style={{ display: 'inline-flex', alignItems: 'center', gap: 8 }}>
                          {keysOrRecorder(target, name, typeof value === 'string' ? value : '', engine !== activeEngine)}
                          <Select<ScreenshotOutputMode>
                            size="small"
                            value={null}
                            placeholder={t('shortcut_swap_placeholder')}
                            aria-label={tf('shortcut_swap_named', { name })}
                            disabled={working !== null || recording !== null}
                            popupMatchSelectWidth={false}
                            style={{ minWidth: 120 }}
                            options={modes.filter((m) => m !== mode).map((m) => ({ value: m, label: t(OUTPUT_MODES[m]) }))}
                            onChange={(other) => change(id, () => client.swapScreenshotOutputShortcuts(engine, mode, other))}
                          />
                          {recorder(target, name)}
                        </span>
                      </div>
                      {errorLine(id)}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      ) : null}
    </div>
  );
}

function ModeRow({ label, help, value, options, disabled, onChange }: {
  label: string;
  help: string;
  value: string;
  options: { value: string; label: string }[];
  disabled: boolean;
  onChange(value: string): void;
}) {
  return (
    <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, paddingTop: 4 }}>
      <SettingTitleWithHelp title={label} help={help} />
      <Select<string>
        size="small"
        value={value}
        disabled={disabled}
        aria-label={label}
        style={{ minWidth: 200 }}
        popupMatchSelectWidth={false}
        options={options}
        onChange={onChange}
      />
    </div>
  );
}

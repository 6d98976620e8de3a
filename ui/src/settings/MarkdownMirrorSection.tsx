// The Markdown mirror: its folder and what it writes, saved by its own command against the view it
// was read from; the last sync's outcome with Sync now; the files in conflict with the choice of
// the mirror's version; and the emptying of the mirror's trash. Every request carries the view's
// two revisions: a stale page is read again, a busy mirror is asked again after a short wait.
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import InputNumber from 'antd/es/input-number';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import FolderOpenOutlined from '@ant-design/icons/es/icons/FolderOpenOutlined';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { useClient } from '../client/context';
import { CommandError, errorDetail } from '../client/errors';
import {
  guardOf,
  mirrorDraftChanged,
  mirrorRetryCode,
  rebaseMirrorDraft,
  type CleanupPreview,
  type ConflictPreview,
  type MirrorChoices,
  type MirrorConfig,
  type MirrorScope,
  type MirrorView,
} from '../client/mirror';
import type { RecordKind } from '../client/types';
import { formatBytes } from '../cleanup/logic';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import { useUnsavedSection } from './formContext';
import { useQuitRisk } from '../quit/useQuitRisk';
import DayField from './DayField';

const KINDS: readonly { value: RecordKind; label: TextKey }[] = [
  { value: 'ocr', label: 'export_kind_ocr' },
  { value: 'paste', label: 'export_kind_paste' },
  { value: 'path_ref', label: 'export_kind_path' },
];
const SCOPES: readonly { value: MirrorScope; label: TextKey }[] = [
  { value: 'history', label: 'export_scope_history' },
  { value: 'favorites', label: 'export_scope_favorites' },
  { value: 'archive', label: 'export_scope_archive' },
];
// The rendering switches, in the configuration's order.
const RENDERING: readonly { key: keyof MirrorConfig; label: TextKey }[] = [
  { key: 'includeRedacted', label: 'mirror_include_redacted' },
  { key: 'includeRelated', label: 'mirror_include_related' },
  { key: 'allowExternalImages', label: 'mirror_allow_external_images' },
  { key: 'includeNotes', label: 'mirror_include_notes' },
  { key: 'includeCollected', label: 'mirror_include_collected' },
  { key: 'includeReceived', label: 'mirror_include_received' },
  { key: 'includeSourceApp', label: 'mirror_include_source_app' },
  { key: 'obsidianLinks', label: 'mirror_obsidian_links' },
  { key: 'keepRemoteImages', label: 'mirror_keep_remote_images' },
];
// A save that meets another mirror operation waits for it this often before the refusal is shown.
const SAVE_ATTEMPTS = 5;

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Local calendar day of a time, as the date field writes it.
function dayOf(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// The start of a local calendar day; null for an empty or unreadable field.
function startOfDay(text: string): number | null {
  const m = /^(\d{4,6})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const ms = d.getTime();
  return Number.isFinite(ms) && ms >= 0 ? ms : null;
}

function fileName(path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

// The folder of a file the output folder holds (paths inside it use "/").
function folderOf(outputDirectory: string, path: string): string {
  const i = path.lastIndexOf('/');
  return i < 0 ? outputDirectory : `${outputDirectory}/${path.slice(0, i)}`;
}

export interface MarkdownMirrorSectionProps {
  // How long a busy save waits before it asks again, how often a running sync is looked at, and
  // how often the status is read otherwise (the background passes change it too).
  retryDelayMs?: number;
  pollMs?: number;
  statusPollMs?: number;
}

export default function MarkdownMirrorSection({ retryDelayMs = 500, pollMs = 1000, statusPollMs = 5000 }: MarkdownMirrorSectionProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const detail = useErrorDetail();
  const { token } = theme.useToken();
  const ids = useId();
  const { notice, show, closeNotice } = useNotice();
  const [view, setView] = useState<MirrorView | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [draft, setDraft] = useState<MirrorConfig | null>(null);
  const [choices, setChoices] = useState<MirrorChoices>({ tags: [], groups: [] });
  const [choicesError, setChoicesError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [conflicts, setConflicts] = useState<ConflictPreview[] | null>(null);
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [resolving, setResolving] = useState(false);
  const [cleanup, setCleanup] = useState<CleanupPreview | null>(null);
  const [cleaning, setCleaning] = useState(false);
  const [statusErrorClosed, setStatusErrorClosed] = useState<string | null>(null);
  // The status of the last pass seen: a saved change of the settings makes the view's status the
  // empty one until the next pass, which the section keeps showing the last pass in place of.
  const [lastPass, setLastPass] = useState<MirrorView['status'] | null>(null);
  const viewRef = useRef<MirrorView | null>(null);
  const live = useRef(true);

  // A view read again: the draft keeps what the person edited and takes the rest from it.
  const takeView = useCallback((fresh: MirrorView) => {
    const before = viewRef.current;
    viewRef.current = fresh;
    setView(fresh);
    setDraft((d) => (d === null || before === null ? structuredClone(fresh.config) : rebaseMirrorDraft(d, before.config, fresh.config)));
  }, []);

  const reload = useCallback(async () => {
    const fresh = await client.getMarkdownMirror();
    if (live.current) takeView(fresh);
    return fresh;
  }, [client, takeView]);

  useEffect(() => {
    live.current = true;
    reload().catch((e: unknown) => {
      if (live.current) setLoadError(detail(e));
    });
    client.getMarkdownMirrorChoices().then((found) => {
      if (live.current) setChoices(found);
    }, (e: unknown) => {
      if (live.current) setChoicesError(detail(e));
    });
    return () => {
      live.current = false;
    };
  }, [client, reload, detail]);

  // While a pass runs its progress is read every second.
  const running = syncing || view?.status.running === true;
  useEffect(() => {
    if (!running) return undefined;
    const timer = setInterval(() => {
      reload().catch(() => {});
    }, pollMs);
    return () => clearInterval(timer);
  }, [running, pollMs, reload]);
  useEffect(() => {
    if (running) return undefined;
    const timer = setInterval(() => {
      reload().catch(() => {});
    }, statusPollMs);
    return () => clearInterval(timer);
  }, [running, statusPollMs, reload]);
  useEffect(() => {
    if (view !== null && view.status.revision !== '') setLastPass(view.status);
  }, [view]);

  const edit = <K extends keyof MirrorConfig>(key: K, value: MirrorConfig[K]) => setDraft((d) => (d === null ? d : { ...d, [key]: value }));

  const fail = (key: TextKey, e: unknown) => show('error', noticeText(key, { error: errorDetailNotice(e) }));

  const chooseFolder = () => {
    if (draft === null) return;
    client.chooseDataFolder(t('mirror_folder_choose_title'), draft.directory !== '' ? draft.directory : undefined)
      .then((picked) => (picked === null ? null : client.resolveMarkdownMirrorDirectory(picked)))
      .then((resolved) => {
        if (live.current && resolved !== null) edit('directory', resolved);
      }, (e: unknown) => {
        if (live.current) fail('mirror_folder_failed', e);
      });
  };

  // True once the draft is stored.
  const save = async (): Promise<boolean> => {
    if (draft === null || viewRef.current === null || saving) return false;
    setSaving(true);
    const sent = draft;
    try {
      for (let attempt = 1; ; attempt += 1) {
        try {
          const saved = await client.saveMarkdownMirror(sent, guardOf(viewRef.current));
          if (!live.current) return true;
          viewRef.current = saved;
          setView(saved);
          // An edit made while the save ran stays; the rest is what was stored (the canonical folder).
          setDraft((d) => (d === null ? structuredClone(saved.config) : rebaseMirrorDraft(d, sent, saved.config)));
          show('info', noticeText('mirror_saved'));
          return true;
        } catch (e) {
          const code = mirrorRetryCode(e);
          if (code === 'mirror_busy' && attempt < SAVE_ATTEMPTS) {
            await pause(retryDelayMs);
            if (!live.current) return false;
            continue;
          }
          if (code === 'mirror_settings_changed') {
            await reload();
            if (live.current) show('info', noticeText('mirror_reloaded'));
            return false;
          }
          throw e;
        }
      }
    } catch (e) {
      if (live.current) show('error', errorDetailNotice(e));
      return false;
    } finally {
      if (live.current) setSaving(false);
    }
  };
  const unsaved = view !== null && draft !== null && mirrorDraftChanged(draft, view.config);
  useUnsavedSection(unsaved, () => save());
  // Like the other groups' edits: a quit, or the window coming back, does not drop them unasked.
  useQuitRisk(unsaved, 'unsaved-settings');

  // A guarded request whose refusal as stale reads the view again and says so.
  const guarded = async <T,>(run: (current: MirrorView) => Promise<T>, failure: TextKey, again?: (fresh: MirrorView) => Promise<void>): Promise<T | undefined> => {
    const current = viewRef.current;
    if (current === null) return undefined;
    try {
      return await run(current);
    } catch (e) {
      if (!live.current) return undefined;
      if (mirrorRetryCode(e) === 'mirror_settings_changed') {
        try {
          const fresh = await reload();
          await again?.(fresh);
          if (live.current) show('info', noticeText('mirror_changed_again'));
        } catch (reloadError) {
          if (live.current) fail(failure, reloadError);
        }
      } else fail(failure, e);
      return undefined;
    }
  };

  const syncNow = async () => {
    if (syncing) return;
    setSyncing(true);
    const synced = await guarded((current) => client.syncMarkdownMirror(guardOf(current)), 'mirror_sync_failed');
    if (!live.current) return;
    setSyncing(false);
    if (synced !== undefined) {
      takeView(synced);
      setConflicts(null);
      setCleanup(null);
      show('info', noticeText('mirror_synced'));
    }
  };

  const previewConflicts = async (current: MirrorView) => {
    const found = await client.previewMarkdownMirrorConflicts(guardOf(current));
    if (!live.current) return;
    setConflicts(found);
    setChosen(new Set());
  };
  const showConflicts = () => void guarded(previewConflicts, 'mirror_conflicts_failed');

  const resolve = async () => {
    if (conflicts === null || chosen.size === 0 || resolving) return;
    setResolving(true);
    const picked = conflicts.filter((c) => chosen.has(c.token));
    const done = await guarded((current) => client.resolveMarkdownMirrorConflicts(guardOf(current), picked), 'mirror_conflicts_resolve_failed', previewConflicts);
    if (!live.current) return;
    setResolving(false);
    if (done !== undefined) {
      takeView(done);
      setConflicts(null);
      setChosen(new Set());
      show('info', noticeText('mirror_conflicts_resolved'));
    }
  };

  const previewCleanup = async (current: MirrorView) => {
    const found = await client.previewMarkdownMirrorCleanup(guardOf(current));
    if (live.current) setCleanup(found);
  };
  const checkTrash = async () => {
    setCleaning(true);
    await guarded(previewCleanup, 'mirror_trash_failed');
    if (live.current) setCleaning(false);
  };
  const purge = async () => {
    if (cleanup === null || cleaning) return;
    setCleaning(true);
    const review = cleanup;
    const deleted = await guarded((current) => client.purgeMarkdownMirrorCleanup(guardOf(current), review), 'mirror_trash_failed', previewCleanup);
    if (!live.current) return;
    setCleaning(false);
    if (deleted !== undefined) {
      setCleanup(null);
      show('info', noticeText('mirror_trash_purged', { count: deleted }));
    }
  };

  const open = (path: string) => {
    client.openFolder(path).catch((e: unknown) => {
      if (live.current) fail('mirror_open_failed', e);
    });
  };

  const kindOptions = useMemo(() => KINDS.map((k) => ({ value: k.value, label: t(k.label) })), [t]);
  const scopeOptions = useMemo(() => SCOPES.map((s) => ({ value: s.value, label: t(s.label) })), [t]);

  if (loadError !== null) {
    return (
      <section className="mirror-section" aria-label={t('mirror_title')}>
        <Typography.Text type="danger" role="alert">{`${t('mirror_load_failed')}: ${loadError}`}</Typography.Text>
      </section>
    );
  }
  if (view === null || draft === null) {
    return <section className="mirror-section" aria-label={t('mirror_title')} aria-busy="true"><span>{t('mirror_reading')}</span></section>;
  }

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const heading = { margin: `${token.marginSM}px 0 ${token.marginXXS}px`, fontSize: token.fontSize };
  const row = (label: string, control: ReactNode, id?: string) => (
    <div className="mirror-row" style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: token.marginSM, padding: `${token.paddingXXS}px 0` }}>
      {id !== undefined ? <label htmlFor={id}>{label}</label> : <span>{label}</span>}
      {control}
    </div>
  );
  const toggle = (key: keyof MirrorConfig, label: TextKey, disabled = false) => row(t(label), (
    <Switch size="small" aria-label={t(label)} checked={draft[key] === true} disabled={disabled} onChange={(on) => edit(key, on as never)} />
  ));

  const status = view.status.revision === '' && lastPass !== null ? lastPass : view.status;
  const dirty = mirrorDraftChanged(draft, view.config);
  const hasMirror = view.config.mirrorId !== '' && view.config.directory !== '';
  const statusError = status.error !== null && statusErrorClosed !== status.error ? status.error : null;
  const issueText = (message: string) => errorDetail(new CommandError('', message), texts);
  const backfillId = `${ids}-backfill`;
  const imageId = `${ids}-image`;
  const retentionId = `${ids}-retention`;

  return (
    <section className="mirror-section" aria-label={t('mirror_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
      <h3 style={{ margin: 0, fontSize: token.fontSize }}>{t('mirror_title')}</h3>
      <div style={muted}>{t('mirror_intro')}</div>
      <InlineNotice notice={notice} onClose={closeNotice} />

      {toggle('enabled', 'mirror_enabled')}
      <div className="mirror-folder" style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, padding: `${token.paddingXXS}px 0` }}>
        <span style={{ flexShrink: 0, whiteSpace: 'nowrap' }}>{t('mirror_folder')}</span>
        {draft.directory !== '' ? <Typography.Text code className="mirror-directory" style={{ minWidth: 0, overflowWrap: 'anywhere' }}>{draft.directory}</Typography.Text> : <span style={muted}>{t('mirror_folder_none')}</span>}
        <Button size="small" style={{ marginInlineStart: 'auto' }} icon={<FolderOpenOutlined aria-hidden="true" />} onClick={chooseFolder}>{t('mirror_folder_choose')}</Button>
      </div>

      <h4 style={heading}>{t('mirror_content_title')}</h4>
      {row(t('mirror_kinds'), (
        <Select<RecordKind[]> mode="multiple" size="small" aria-label={t('mirror_kinds')} style={{ minWidth: 240 }} value={draft.kinds} options={kindOptions} onChange={(next) => edit('kinds', next)} />
      ))}
      {row(t('mirror_scopes'), (
        <Select<MirrorScope[]> mode="multiple" size="small" aria-label={t('mirror_scopes')} style={{ minWidth: 240 }} value={draft.scopes} options={scopeOptions} onChange={(next) => edit('scopes', next)} />
      ))}
      {row(t('mirror_tags'), (
        <Select<string[]> mode="multiple" size="small" aria-label={t('mirror_tags')} placeholder={t('mirror_filter_all')} style={{ minWidth: 240 }} value={draft.tagIds} options={choices.tags} optionFilterProp="label" onChange={(next) => edit('tagIds', next)} />
      ))}
      {row(t('mirror_groups'), (
        <Select<string[]> mode="multiple" size="small" aria-label={t('mirror_groups')} placeholder={t('mirror_filter_all')} style={{ minWidth: 240 }} value={draft.groupIds} options={choices.groups} optionFilterProp="label" onChange={(next) => edit('groupIds', next)} />
      ))}
      {choicesError !== null ? <Typography.Text type="warning" style={muted}>{tf('mirror_choices_failed', { error: choicesError })}</Typography.Text> : null}
      {toggle('includeHistory', 'mirror_include_history')}
      {row(t('mirror_backfill_from'), (
        <DayField
          id={backfillId}
          label={t('mirror_backfill_from')}
          width={180}
          disabled={!draft.includeHistory}
          title={t('mirror_backfill_all')}
          value={draft.backfillFrom === null ? null : dayOf(draft.backfillFrom)}
          onChange={(day) => edit('backfillFrom', day === null ? null : startOfDay(day))}
        />
      ), backfillId)}
      {toggle('dailyNotes', 'mirror_daily_notes')}

      <h4 style={heading}>{t('mirror_rendering_title')}</h4>
      {RENDERING.map((r) => <div key={r.key}>{toggle(r.key, r.label)}</div>)}

      <h4 style={heading}>{t('mirror_limits_title')}</h4>
      {row(t('mirror_max_image_mib'), (
        <InputNumber id={imageId} size="small" min={1} max={1024} precision={0} style={{ width: 140 }} value={draft.maxImageMib}
          onChange={(next) => {
            if (typeof next === 'number') edit('maxImageMib', next);
          }} />
      ), imageId)}
      {row(t('mirror_trash_retention'), (
        <InputNumber id={retentionId} size="small" min={1} max={3650} precision={0} style={{ width: 200 }} placeholder={t('mirror_trash_retention_forever')} value={draft.trashRetentionDays}
          onChange={(next) => edit('trashRetentionDays', typeof next === 'number' ? next : null)} />
      ), retentionId)}

      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, marginTop: token.marginXS }}>
        {dirty ? <span style={muted}>{t('mirror_unsaved')}</span> : null}
        <Button type="primary" size="small" className="mirror-save" style={{ marginInlineStart: 'auto' }} loading={saving} disabled={!dirty || draft.directory === ''} onClick={() => void save()}>
          {t('mirror_save')}
        </Button>
      </div>

      <h4 style={heading}>{t('mirror_status_title')}</h4>
      <div className="mirror-status" role="status" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
        <span>{running ? t('mirror_status_running') : status.lastSyncAt !== null ? tf('mirror_status_last_sync', { time: new Date(status.lastSyncAt).toLocaleString(texts.language.replace('_', '-')) }) : t('mirror_status_never')}</span>
        <span style={muted}>{tf('mirror_status_counts', { scanned: status.scanned, verified: status.verified, written: status.written, retired: status.retired, conflicts: status.conflicts, failures: status.failures })}</span>
      </div>
      <InlineNotice
        notice={statusError !== null ? { serial: 0, tone: 'error', text: tf('mirror_status_error', { error: issueText(statusError) }) } : null}
        onClose={() => setStatusErrorClosed(status.error)}
      />
      {status.issues.length > 0 ? (
        <div className="mirror-issues">
          <span>{t('mirror_status_issues')}</span>
          <ul style={{ margin: 0, paddingInlineStart: token.paddingLG }}>
            {status.issues.map((issue, i) => (
              <li key={`${i}-${issue.kind}-${issue.id}`}>
                {issue.path !== null ? fileName(issue.path) : issue.daily ? tf('mirror_issue_daily', { day: issue.id }) : issue.id}
                {': '}
                {issueText(issue.message)}
              </li>
            ))}
          </ul>
          {status.conflicts + status.failures > status.issues.length ? (
            <span style={muted}>{tf('mirror_status_issues_more', { count: status.conflicts + status.failures - status.issues.length })}</span>
          ) : null}
        </div>
      ) : null}
      <div className="mirror-output" style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
        <span style={{ flexShrink: 0, whiteSpace: 'nowrap' }}>{t('mirror_output_folder')}</span>
        {view.outputDirectory !== null ? <Typography.Text code style={{ minWidth: 0, overflowWrap: 'anywhere' }}>{view.outputDirectory}</Typography.Text> : <span style={muted}>{t('mirror_output_none')}</span>}
        <span style={{ marginInlineStart: 'auto', display: 'flex', gap: token.marginXS }}>
          {view.outputDirectory !== null ? (
            <Button size="small" onClick={() => open(view.outputDirectory!)}>{t('mirror_open_folder')}</Button>
          ) : null}
          <Button size="small" className="mirror-sync" loading={syncing} disabled={!view.config.enabled} onClick={() => void syncNow()}>{t('mirror_sync_now')}</Button>
        </span>
      </div>

      {hasMirror && (status.conflicts > 0 || conflicts !== null) ? (
        <div className="mirror-conflicts" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <h4 style={heading}>{t('mirror_conflicts_title')}</h4>
          <div style={muted}>{t('mirror_conflicts_hint')}</div>
          <Button size="small" style={{ alignSelf: 'flex-start' }} disabled={resolving} onClick={showConflicts}>{t('mirror_conflicts_show')}</Button>
          {conflicts !== null && conflicts.length === 0 ? <span style={muted}>{t('mirror_conflicts_none')}</span> : null}
          {conflicts !== null && conflicts.length > 0 ? (
            <>
              <ul aria-label={t('mirror_conflicts_title')} style={{ margin: 0, paddingInlineStart: 0, listStyle: 'none' }}>
                {conflicts.map((entry) => {
                  const name = fileName(entry.files[0] ?? entry.id);
                  const kind = KINDS.find((k) => k.value === entry.kind);
                  return (
                    <li key={entry.token} className="mirror-conflict" style={{ padding: `${token.paddingXXS}px 0`, borderBottom: `1px solid ${token.colorBorderSecondary}` }}>
                      <Checkbox
                        aria-label={tf('mirror_conflict_choose', { name })}
                        checked={chosen.has(entry.token)}
                        onChange={(event) => setChosen((before) => {
                          const next = new Set(before);
                          if (event.target.checked) next.add(entry.token);
                          else next.delete(entry.token);
                          return next;
                        })}
                      >
                        {entry.day !== null ? tf('mirror_conflict_reason_daily', { day: entry.day }) : tf('mirror_conflict_reason_record', { kind: kind ? t(kind.label) : entry.kind })}
                      </Checkbox>
                      {entry.files.map((path) => (
                        <div key={path} style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, paddingInlineStart: token.paddingLG }}>
                          <Typography.Text code title={path}>{fileName(path)}</Typography.Text>
                          <Button size="small" type="link" disabled={view.outputDirectory === null} aria-label={`${t('mirror_open_folder')}: ${fileName(path)}`}
                            onClick={() => open(folderOf(view.outputDirectory!, path))}>
                            {t('mirror_open_folder')}
                          </Button>
                        </div>
                      ))}
                    </li>
                  );
                })}
              </ul>
              <Button size="small" danger style={{ alignSelf: 'flex-start' }} loading={resolving} disabled={chosen.size === 0} onClick={() => void resolve()}>
                {t('mirror_conflicts_resolve')}
              </Button>
            </>
          ) : null}
        </div>
      ) : null}

      {hasMirror ? (
        <div className="mirror-trash" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <h4 style={heading}>{t('mirror_trash_title')}</h4>
          <div style={muted}>{t('mirror_trash_hint')}</div>
          <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
            <Button size="small" disabled={cleaning} onClick={() => void checkTrash()}>{t('mirror_trash_check')}</Button>
            {cleanup !== null ? (
              <>
                <span className="mirror-trash-preview">{tf('mirror_trash_preview', { count: cleanup.count, size: formatBytes(cleanup.bytes) })}</span>
                <Button size="small" danger disabled={cleaning || cleanup.count === 0} onClick={() => void purge()}>{t('mirror_trash_empty')}</Button>
              </>
            ) : null}
          </div>
        </div>
      ) : null}
    </section>
  );
}

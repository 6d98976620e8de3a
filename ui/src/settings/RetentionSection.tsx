// The retention rules run by hand: a preview of what the saved rules would archive now, and three
// runs — everything exactly as previewed, the day limit alone, the day limit with the image record
// limit. Each asks first. The full run carries the counts the person confirmed; when the records
// changed meanwhile the native side refuses and undoes it, and the new preview is shown for a
// second confirmation. Everything here follows the saved settings, never the form's unsaved edits.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Modal from 'antd/es/modal';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import {
  expectationOf,
  retentionPreviewRefusal,
  type ArchiveOldHistoryResult,
  type RetentionOutcome,
  type RetentionPreviewRefusal,
} from '../client/settingsAdmin';
import type { AppSettings } from '../client/types';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import { SETTING_TABLE } from './settingTable';
import { useSettings } from './useSettings';

type Kind = 'ocr' | 'paste' | 'path_ref';

const KINDS = [
  { kind: 'ocr', line: 'retention_preview_ocr', countOn: 'enable_max_history_count', count: 'max_history_count' },
  { kind: 'paste', line: 'retention_preview_paste', countOn: 'enable_text_paste_history_limit', count: 'text_paste_history_limit' },
  { kind: 'path_ref', line: 'retention_preview_path', countOn: 'enable_path_ref_history_limit', count: 'path_ref_history_limit' },
] as const satisfies ReadonlyArray<{ kind: Kind; line: TextKey; countOn: string; count: string }>;

type Action = 'all' | 'age' | 'count';

interface Confirming {
  action: Action;
  // The preview the full run is confirmed against.
  preview: RetentionOutcome | null;
  // Why the person is asked again, after a refused run.
  refusal: RetentionPreviewRefusal | null;
}

type Done = { action: 'age'; result: ArchiveOldHistoryResult } | { action: 'all' | 'count'; result: RetentionOutcome };

const archivedTotal = (p: RetentionOutcome) => p.ocr_archived + p.paste_archived + p.path_ref_archived;

// A key missing from a record saved before it existed reads as the settings table's fresh value.
type FlagKey = 'enable_max_history_days' | (typeof KINDS)[number]['countOn'];
type NumberKey = 'history_archive_days' | (typeof KINDS)[number]['count'];

function flag(settings: AppSettings, key: FlagKey): boolean {
  const value = settings[key];
  return typeof value === 'boolean' ? value : SETTING_TABLE[key].default;
}

function whole(settings: AppSettings, key: NumberKey): number {
  const value = settings[key];
  return typeof value === 'number' && Number.isFinite(value) ? value : SETTING_TABLE[key].default;
}

// The rules in force for one kind, as the native side reads the saved keys: the day limit is
// shared by every kind (a stored 0 acts as 1), the count limit is the kind's own.
function ruleKey(settings: AppSettings, kind: (typeof KINDS)[number]): { key: TextKey; days: number; count: number } {
  const days = Math.max(1, whole(settings, 'history_archive_days'));
  const count = whole(settings, kind.count);
  const age = flag(settings, 'enable_max_history_days');
  const limited = flag(settings, kind.countOn);
  const key: TextKey = age && limited ? 'retention_rules_both' : age ? 'retention_rules_age' : limited ? 'retention_rules_count' : 'retention_rules_none';
  return { key, days, count };
}

export default function RetentionSection() {
  const client = useClient();
  const { t, tf } = useTexts();
  const shownError = useErrorText();
  const shownDetail = useErrorDetail();
  const { token } = theme.useToken();
  const { settings, loaded } = useSettings();
  const [preview, setPreview] = useState<RetentionOutcome | null>(null);
  const [previewing, setPreviewing] = useState(false);
  const [previewError, setPreviewError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Confirming | null>(null);
  const [running, setRunning] = useState(false);
  const [done, setDone] = useState<Done | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Only the newest preview request may set what is shown.
  const asked = useRef(0);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // `titled`: shown under a title that already says what failed.
  const errorText = useCallback((e: unknown, titled = false) => {
    const refusal = retentionPreviewRefusal(e);
    if (refusal !== null) return t('retention_error_preview_changed');
    return titled ? shownDetail(e) : shownError(e);
  }, [shownError, shownDetail, t]);

  // Reads the preview; resolves to it, or to null when it failed (the failure is shown).
  const readPreview = useCallback(async (): Promise<RetentionOutcome | null> => {
    const serial = ++asked.current;
    setPreviewing(true);
    setPreviewError(null);
    try {
      const next = await client.previewHistoryRetention();
      if (live.current && serial === asked.current) setPreview(next);
      return next;
    } catch (e) {
      if (live.current && serial === asked.current) {
        setPreview(null);
        setPreviewError(errorText(e, true));
      }
      return null;
    } finally {
      if (live.current && serial === asked.current) setPreviewing(false);
    }
  }, [client, errorText]);

  // Once the saved settings are known, and again after every save of them.
  useEffect(() => {
    if (loaded) void readPreview();
  }, [loaded, settings, readPreview]);

  const ask = (action: Action) => {
    setError(null);
    setDone(null);
    setConfirming({ action, preview: action === 'all' ? preview : null, refusal: null });
  };

  const run = async (confirmed: Confirming) => {
    setConfirming(null);
    setRunning(true);
    setError(null);
    try {
      if (confirmed.action === 'age') {
        const result = await client.archiveOldHistory();
        if (live.current) setDone({ action: 'age', result });
      } else if (confirmed.action === 'count') {
        const result = await client.enforceHistoryCountLimit();
        if (live.current) setDone({ action: 'count', result });
      } else {
        if (confirmed.preview === null) return;
        const result = await client.enforceHistoryRetention(expectationOf(confirmed.preview));
        if (live.current) setDone({ action: 'all', result });
      }
    } catch (e) {
      if (!live.current) return;
      const refusal = retentionPreviewRefusal(e);
      if (confirmed.action === 'all' && refusal !== null) {
        // Nothing was archived: show what a run would do now and ask again.
        const fresh = await readPreview();
        if (!live.current) return;
        if (fresh === null) setError(t('retention_error_preview_changed'));
        else if (archivedTotal(fresh) === 0) setError(t('retention_nothing_left'));
        else setConfirming({ action: 'all', preview: fresh, refusal });
        return;
      }
      setError(errorText(e));
      return;
    } finally {
      if (live.current) setRunning(false);
    }
    void readPreview();
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const keep = settings !== null && settings.history_retention_mode === 'keep';
  const total = preview === null ? 0 : archivedTotal(preview);
  const busy = running || confirming !== null;

  const confirmText = (c: Confirming): string => {
    if (c.action === 'age') return t('retention_confirm_age');
    if (c.action === 'count') return t('retention_confirm_count');
    const p = c.preview;
    return p === null ? '' : tf('retention_confirm_all', { count: archivedTotal(p), ocr: p.ocr_archived, paste: p.paste_archived, path: p.path_ref_archived });
  };

  return (
    <section className="retention-section" aria-label={t('retention_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS, marginTop: token.marginSM }}>
      <h3 style={{ margin: 0, fontSize: token.fontSize }}>{t('retention_title')}</h3>
      <div style={muted}>{t('retention_saved_note')}</div>
      <div className="retention-preview" role="group" aria-label={t('retention_preview_title')} aria-busy={previewing} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
        {previewError !== null ? <Alert type="error" showIcon title={t('retention_preview_failed')} description={previewError} /> : null}
        {preview !== null ? (
          <>
            {keep ? <div style={muted}>{t('retention_rules_off')}</div> : null}
            {KINDS.map((k) => {
              const rule = settings !== null && !keep ? ruleKey(settings, k) : null;
              return (
                <div key={k.kind} className="retention-preview-kind">
                  <div>{tf(k.line, { archived: preview[`${k.kind}_archived`], remaining: preview[`${k.kind}_remaining`] })}</div>
                  {rule !== null ? <div style={muted}>{tf(rule.key, { days: rule.days, count: rule.count })}</div> : null}
                </div>
              );
            })}
            <div>{total > 0 ? tf('retention_preview_total', { count: total }) : t('retention_preview_nothing')}</div>
          </>
        ) : previewing ? <div style={muted}>{t('retention_previewing')}</div> : null}
      </div>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginXS }}>
        <Button size="small" disabled={previewing || running} onClick={() => void readPreview()}>{t('retention_preview')}</Button>
        <Button size="small" type="primary" disabled={busy || previewing || preview === null || total === 0} onClick={() => ask('all')}>
          {t('retention_apply_all')}
        </Button>
        <Button size="small" disabled={busy} onClick={() => ask('age')}>{t('retention_archive_old')}</Button>
        <Button size="small" disabled={busy} onClick={() => ask('count')}>{t('retention_enforce_count')}</Button>
      </div>
      {running ? <div role="status" style={muted}>{t('retention_running')}</div> : null}
      {error !== null ? (
        <Alert type="error" showIcon role="alert" title={error} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} />
      ) : null}
      {done !== null ? (
        <Alert
          type="success"
          showIcon
          role="status"
          title={done.action === 'age'
            ? tf('retention_done_old', { count: done.result.archived, remaining: done.result.remaining })
            : tf('retention_done_outcome', { ocr: done.result.ocr_archived, paste: done.result.paste_archived, path: done.result.path_ref_archived })}
          description={done.action === 'age' ? undefined
            : tf('retention_done_remaining', { ocr: done.result.ocr_remaining, paste: done.result.paste_remaining, path: done.result.path_ref_remaining })}
          closable={{ onClose: () => setDone(null), 'aria-label': t('notice_close') }}
        />
      ) : null}
      <Modal
        open={confirming !== null}
        title={t('retention_confirm_title')}
        okText={t('retention_confirm_ok')}
        cancelText={t('retention_cancel')}
        onOk={() => {
          if (confirming !== null) void run(confirming);
        }}
        onCancel={() => setConfirming(null)}
        destroyOnHidden
      >
        {confirming !== null ? (
          <div style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
            {confirming.refusal !== null ? (
              <Alert type="warning" showIcon title={t(confirming.refusal === 'RETENTION_PREVIEW_CHANGED' ? 'retention_refused_changed' : 'retention_refused_required')} />
            ) : null}
            <div>{confirmText(confirming)}</div>
            <div style={muted}>{t('retention_confirm_reversible')}</div>
          </div>
        ) : null}
      </Modal>
    </section>
  );
}

// Cleaning up what clipboard collection gathered: how many records each kind holds, which of them
// to take, a preview of exactly what goes (the native side keeps it as a plan for ten minutes),
// and only then the confirmed run of that plan. Changing a choice drops the preview, so what runs
// is always what was shown.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Popconfirm from 'antd/es/popconfirm';
import Select from 'antd/es/select';
import theme from 'antd/es/theme';
import { useEffect, useState } from 'react';
import type {
  ClipboardCleanupAvailability,
  ClipboardCleanupOutcome,
  ClipboardCleanupPreview,
  CleanupRecordKind,
} from '../client/cleanup';
import { useClient } from '../client/context';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import { olderThan, PERIOD_DAYS, type PeriodDays } from './logic';

const KINDS: ReadonlyArray<{ kind: CleanupRecordKind; field: 'ocr' | 'paste' | 'pathRef'; label: TextKey }> = [
  { kind: 'ocr', field: 'ocr', label: 'cleanup_records_ocr' },
  { kind: 'paste', field: 'paste', label: 'cleanup_records_paste' },
  { kind: 'path_ref', field: 'pathRef', label: 'cleanup_records_path' },
];

export default function ClipboardCleanup() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const { token } = theme.useToken();
  const [available, setAvailable] = useState<ClipboardCleanupAvailability | null>(null);
  const [kinds, setKinds] = useState<ReadonlySet<CleanupRecordKind>>(new Set(['ocr', 'paste', 'path_ref']));
  const [olderThanDays, setOlderThanDays] = useState<PeriodDays>(0);
  const [includeFavorites, setIncludeFavorites] = useState(false);
  const [includePinned, setIncludePinned] = useState(false);
  const [includeArchived, setIncludeArchived] = useState(false);
  const [preview, setPreview] = useState<ClipboardCleanupPreview | null>(null);
  const [outcome, setOutcome] = useState<ClipboardCleanupOutcome | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [reads, setReads] = useState(0);

  useEffect(() => {
    let live = true;
    client.getClipboardCollectionCleanupAvailability().then((counts) => {
      if (live) setAvailable(counts);
    }, (e: unknown) => {
      if (live) setError(errorText(e));
    });
    return () => {
      live = false;
    };
  }, [client, reads, errorText]);

  // Any change of what is asked makes the preview old.
  const choose = <T,>(set: (value: T) => void) => (value: T) => {
    set(value);
    setPreview(null);
  };

  const sum = (pick: 'total' | 'favorites' | 'pinned' | 'archived') =>
    available === null ? 0 : KINDS.filter((k) => kinds.has(k.kind)).reduce((n, k) => n + available[k.field][pick], 0);

  const ask = () => {
    setBusy(true);
    setError(null);
    setOutcome(null);
    client.previewClipboardCollectionCleanup({
      kinds: KINDS.filter((k) => kinds.has(k.kind)).map((k) => k.kind),
      beforeTimestamp: olderThan(olderThanDays, Date.now()),
      includeFavorites,
      includePinned,
      includeArchived,
    }).then(setPreview, (e: unknown) => setError(errorText(e))).finally(() => setBusy(false));
  };

  const run = () => {
    if (preview === null) return;
    setBusy(true);
    setError(null);
    client.executeClipboardCollectionCleanup(preview.token).then((result) => {
      setOutcome(result);
      setPreview(null);
      setReads((n) => n + 1);
    }, (e: unknown) => {
      setError(errorText(e));
      // An expired or refused plan cannot run again as it is: ask for a fresh preview.
      setPreview(null);
    }).finally(() => setBusy(false));
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const previewTotal = preview === null ? 0 : preview.counts.ocr + preview.counts.paste + preview.counts.pathRef;
  const removed = outcome === null ? 0 : outcome.counts.ocr + outcome.counts.paste + outcome.counts.pathRef;
  return (
    <section className="clipboard-cleanup" aria-label={t('cleanup_clipboard_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <h3 style={{ margin: 0, fontSize: token.fontSize }}>{t('cleanup_clipboard_title')}</h3>
      <div style={muted}>{t('cleanup_clipboard_hint')}</div>
      <div role="group" aria-label={t('cleanup_clipboard_kinds')} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginSM }}>
        {KINDS.map((k) => (
          <Checkbox
            key={k.kind}
            checked={kinds.has(k.kind)}
            onChange={(e) => {
              const next = new Set(kinds);
              if (e.target.checked) next.add(k.kind);
              else next.delete(k.kind);
              choose(setKinds)(next);
            }}
          >
            {tf(k.label, { count: available?.[k.field].total ?? 0 })}
          </Checkbox>
        ))}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
        <span>{t('cleanup_clipboard_period')}</span>
        <Select
          size="small"
          value={olderThanDays}
          aria-label={t('cleanup_clipboard_period')}
          style={{ width: 160 }}
          onChange={choose(setOlderThanDays)}
          options={PERIOD_DAYS.map((days) => ({
            value: days,
            label: days === 0 ? t('cleanup_period_any') : tf('cleanup_period_older', { days }),
          }))}
        />
      </div>
      <div role="group" aria-label={t('cleanup_clipboard_protected')} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginSM }}>
        <Checkbox checked={includeFavorites} onChange={(e) => choose(setIncludeFavorites)(e.target.checked)}>
          {tf('cleanup_include_favorites', { count: sum('favorites') })}
        </Checkbox>
        <Checkbox checked={includePinned} onChange={(e) => choose(setIncludePinned)(e.target.checked)}>
          {tf('cleanup_include_pinned', { count: sum('pinned') })}
        </Checkbox>
        <Checkbox checked={includeArchived} onChange={(e) => choose(setIncludeArchived)(e.target.checked)}>
          {tf('cleanup_include_archived', { count: sum('archived') })}
        </Checkbox>
      </div>
      {error !== null ? <Alert type="error" showIcon title={error} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} /> : null}
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Button size="small" disabled={busy || kinds.size === 0} onClick={ask}>{t('cleanup_clipboard_preview')}</Button>
        <Popconfirm
          title={t('cleanup_clipboard_run_title')}
          description={tf('cleanup_clipboard_run_confirm', { count: previewTotal, files: preview?.files.deleteCount ?? 0 })}
          okText={t('cleanup_clipboard_run_ok')}
          cancelText={t('cleanup_cancel')}
          okButtonProps={{ danger: true }}
          onConfirm={run}
          disabled={preview === null || busy}
        >
          <Button size="small" danger disabled={preview === null || busy}>{t('cleanup_clipboard_run')}</Button>
        </Popconfirm>
      </div>
      {preview !== null ? (
        <div className="clipboard-cleanup-preview" role="status" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <div>{tf('cleanup_clipboard_preview_counts', { ocr: preview.counts.ocr, paste: preview.counts.paste, path: preview.counts.pathRef })}</div>
          <div>{tf('cleanup_clipboard_preview_files', { delete: preview.files.deleteCount, keep: preview.files.keepCount })}</div>
          {preview.protectedCount > 0 ? <div style={muted}>{tf('cleanup_clipboard_preview_protected', { count: preview.protectedCount })}</div> : null}
          <div style={muted}>{tf('cleanup_clipboard_preview_expires', { time: new Date(preview.expiresAt).toLocaleTimeString() })}</div>
        </div>
      ) : null}
      {outcome !== null ? (
        <Alert
          type={outcome.fileErrors.length > 0 || outcome.skippedCount > 0 ? 'warning' : 'success'}
          showIcon
          title={tf('cleanup_clipboard_done', { count: removed, deleted: outcome.deletedFiles, kept: outcome.keptFiles })}
          description={outcome.skippedCount > 0 || outcome.fileErrors.length > 0 ? (
            <>
              {outcome.skippedCount > 0 ? <div>{tf('cleanup_clipboard_skipped', { count: outcome.skippedCount })}</div> : null}
              {outcome.fileErrors.length > 0 ? (
                <ul aria-label={t('cleanup_failures')} style={{ margin: 0, paddingLeft: token.paddingMD }}>
                  {outcome.fileErrors.map((message, i) => <li key={i}>{message}</li>)}
                </ul>
              ) : null}
            </>
          ) : undefined}
          closable={{ onClose: () => setOutcome(null), 'aria-label': t('notice_close') }}
        />
      ) : null}
    </section>
  );
}

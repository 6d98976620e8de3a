// Managed files that nothing uses any more: the list with sizes, a look at one, deleting the chosen
// ones after a confirmation, and clearing the entries whose file is already gone. Every action
// sends back the token the list gave, so a file that changed since is refused, never deleted.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Select from 'antd/es/select';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import EyeOutlined from '@ant-design/icons/es/icons/EyeOutlined';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import SearchOutlined from '@ant-design/icons/es/icons/SearchOutlined';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { CommandError } from '../client/errors';
import type {
  CleanupFileItem,
  CleanupFileKind,
  CleanupFilePreview,
  CleanupFilesPage,
  CleanupItemFailure,
  CleanupSkipReason,
} from '../client/cleanup';
import { useClient } from '../client/context';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import { formatBytes } from './logic';

const PAGE_SIZE = 200;

const KIND_TEXT: Readonly<Record<CleanupFileKind, TextKey>> = {
  image: 'cleanup_kind_image',
  text: 'cleanup_kind_text',
  file: 'cleanup_kind_file',
};

const REASON_TEXT: Readonly<Record<CleanupSkipReason, TextKey>> = {
  missing: 'cleanup_reason_missing',
  changed: 'cleanup_reason_changed',
  unreadable: 'cleanup_reason_unreadable',
  identity_missing: 'cleanup_reason_identity_missing',
  unsafe: 'cleanup_reason_unsafe',
};

interface Outcome {
  text: string;
  failures: Array<{ name: string; message: string }>;
}

export default function CleanupFiles() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const { token } = theme.useToken();
  const [kind, setKind] = useState<'all' | CleanupFileKind>('all');
  const [search, setSearch] = useState('');
  const [listing, setListing] = useState<CleanupFilesPage | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<ReadonlySet<number>>(new Set());
  const [chosenMissing, setChosenMissing] = useState<ReadonlySet<number>>(new Set());
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [preview, setPreview] = useState<{ item: CleanupFileItem; shown: CleanupFilePreview | null; error: string | null } | null>(null);
  const [reloads, setReloads] = useState(0);

  // A failure message of one entry, in the same words a failed command would get.
  const failureText = useCallback((command: string, failure: CleanupItemFailure) =>
    errorText(new CommandError(command, failure.message)), [errorText]);

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    client.queryCleanupFiles({ kind, search, limit: PAGE_SIZE }).then((page) => {
      if (!live) return;
      setListing(page);
      setChosen(new Set());
      setChosenMissing(new Set());
    }, (e: unknown) => {
      if (live) setError(errorText(e));
    }).finally(() => {
      if (live) setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [client, kind, search, reloads, errorText]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);

  const more = () => {
    if (listing === null || listing.nextCursor === null) return;
    setLoading(true);
    client.queryCleanupFiles({ kind, search, limit: PAGE_SIZE, cursor: listing.nextCursor }).then((page) => {
      setListing((shown) => (shown === null ? page : { ...page, items: [...shown.items, ...page.items] }));
    }, (e: unknown) => setError(errorText(e))).finally(() => setLoading(false));
  };

  const items = listing?.items ?? [];
  const byId = useMemo(() => new Map(items.map((item) => [item.id, item])), [items]);
  const chosenItems = items.filter((item) => chosen.has(item.id));
  const chosenBytes = chosenItems.reduce((sum, item) => sum + item.size, 0);
  const clearable = (listing?.skipped ?? []).filter((entry) => entry.reason === 'missing' && entry.token !== null && entry.clearBlockedReason === undefined);
  const allChosen = items.length > 0 && chosenItems.length === items.length;

  const toggle = (set: ReadonlySet<number>, id: number, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(id);
    else next.delete(id);
    return next;
  };

  const open = (item: CleanupFileItem) => {
    setPreview({ item, shown: null, error: null });
    client.previewCleanupFile(item).then(
      (shown) => setPreview((p) => (p?.item.id === item.id ? { ...p, shown } : p)),
      (e: unknown) => setPreview((p) => (p?.item.id === item.id ? { ...p, error: errorText(e) } : p)),
    );
  };

  const remove = () => {
    if (chosenItems.length === 0 || busy) return;
    setBusy(true);
    setOutcome(null);
    setError(null);
    client.deleteCleanupFiles(chosenItems).then((result) => {
      setOutcome({
        text: tf('cleanup_files_deleted', { count: result.deletedIds.length, size: formatBytes(result.deletedBytes) }),
        failures: result.failures.map((f) => ({ name: byId.get(f.id)?.name ?? String(f.id), message: failureText('delete_cleanup_files', f) })),
      });
      if (preview !== null && result.deletedIds.includes(preview.item.id)) setPreview(null);
      reload();
    }, (e: unknown) => setError(errorText(e))).finally(() => setBusy(false));
  };

  const clearMissing = () => {
    const entries = clearable.filter((entry) => chosenMissing.has(entry.id));
    if (entries.length === 0 || busy) return;
    setBusy(true);
    setOutcome(null);
    setError(null);
    client.clearMissingCleanupEntries(entries.map((entry) => ({ id: entry.id, token: entry.token ?? '' }))).then((result) => {
      setOutcome({
        text: tf('cleanup_missing_cleared', { count: result.clearedIds.length }),
        failures: result.failures.map((f) => ({
          name: entries.find((entry) => entry.id === f.id)?.name ?? String(f.id),
          message: failureText('clear_missing_cleanup_entries', f),
        })),
      });
      reload();
    }, (e: unknown) => setError(errorText(e))).finally(() => setBusy(false));
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const rowStyle = {
    display: 'flex',
    alignItems: 'center',
    gap: token.marginXS,
    padding: `${token.paddingXXS}px 0`,
    borderBottom: `1px solid ${token.colorBorderSecondary}`,
  };
  return (
    <section className="cleanup-files" aria-label={t('cleanup_files_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <h3 style={{ margin: 0, fontSize: token.fontSize }}>{t('cleanup_files_title')}</h3>
      <div style={muted}>{t('cleanup_files_hint')}</div>
      <div style={{ display: 'flex', gap: token.marginXS, alignItems: 'center' }}>
        <Select
          size="small"
          value={kind}
          aria-label={t('cleanup_files_kind')}
          style={{ width: 120 }}
          onChange={(value) => setKind(value)}
          options={[
            { value: 'all', label: t('cleanup_kind_all') },
            { value: 'image', label: t('cleanup_kind_image') },
            { value: 'text', label: t('cleanup_kind_text') },
            { value: 'file', label: t('cleanup_kind_file') },
          ]}
        />
        <Input.Search size="small" allowClear placeholder={t('cleanup_files_search')} aria-label={t('cleanup_files_search')} onSearch={(value) => setSearch(value)}
          enterButton={<Button icon={<SearchOutlined aria-hidden="true" />} aria-label={t('cleanup_files_search')} />} />
        <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('cleanup_reload')} title={t('cleanup_reload')} onClick={reload} />
      </div>
      {error !== null ? <Alert type="error" showIcon title={error} /> : null}
      {outcome !== null ? (
        <Alert
          type={outcome.failures.length > 0 ? 'warning' : 'success'}
          showIcon
          title={outcome.text}
          description={outcome.failures.length > 0 ? (
            <ul aria-label={t('cleanup_failures')} style={{ margin: 0, paddingLeft: token.paddingMD }}>
              {outcome.failures.map((f, i) => <li key={i}>{tf('cleanup_failure_line', { name: f.name, message: f.message })}</li>)}
            </ul>
          ) : undefined}
          closable={{ onClose: () => setOutcome(null), 'aria-label': t('notice_close') }}
        />
      ) : null}
      {listing !== null && listing.total > 0 ? (
        <div role="status" style={muted}>
          {tf('cleanup_files_summary', { count: listing.total, size: formatBytes(listing.totalBytes) })}
        </div>
      ) : loading && listing === null ? <div role="status" style={muted}>{t('cleanup_loading')}</div> : null}
      {items.length > 0 ? (
        <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
          <Checkbox
            checked={allChosen}
            indeterminate={chosenItems.length > 0 && !allChosen}
            onChange={(e) => setChosen(e.target.checked ? new Set(items.map((item) => item.id)) : new Set())}
          >
            {t('cleanup_select_all')}
          </Checkbox>
          <span style={{ flex: 1 }} />
          <Popconfirm
            title={t('cleanup_delete_title')}
            description={tf('cleanup_delete_confirm', { count: chosenItems.length, size: formatBytes(chosenBytes) })}
            okText={t('cleanup_delete_ok')}
            cancelText={t('cleanup_cancel')}
            okButtonProps={{ danger: true }}
            onConfirm={remove}
            disabled={chosenItems.length === 0 || busy}
          >
            <Button size="small" danger disabled={chosenItems.length === 0 || busy}>
              {tf('cleanup_delete_selected', { count: chosenItems.length })}
            </Button>
          </Popconfirm>
        </div>
      ) : null}
      {listing !== null && items.length === 0 && !loading ? <div style={muted}>{t('cleanup_files_none')}</div> : null}
      <ul aria-label={t('cleanup_files_list')} style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {items.map((item) => (
          <li key={item.id} data-cleanup-id={item.id} style={rowStyle}>
            <Checkbox
              checked={chosen.has(item.id)}
              aria-label={tf('cleanup_select_file', { name: item.name })}
              onChange={(e) => setChosen((set) => toggle(set, item.id, e.target.checked))}
            />
            <div style={{ flex: 1, minWidth: 0 }}>
              <div style={{ overflowWrap: 'anywhere' }}>{item.name}</div>
              <div style={{ ...muted, overflowWrap: 'anywhere' }} title={item.path}>{item.path}</div>
            </div>
            <Tag variant="filled">{t(KIND_TEXT[item.kind])}</Tag>
            {item.retained ? <Tag variant="filled">{t('cleanup_retained')}</Tag> : null}
            {item.retry ? <Tag variant="filled" color="warning">{t('cleanup_retry')}</Tag> : null}
            <span style={{ ...muted, minWidth: 64, textAlign: 'right' }}>{formatBytes(item.size)}</span>
            <Button
              size="small"
              type="text"
              icon={<EyeOutlined aria-hidden="true" />}
              aria-label={tf('cleanup_preview_file', { name: item.name })}
              title={tf('cleanup_preview_file', { name: item.name })}
              onClick={() => open(item)}
            />
          </li>
        ))}
      </ul>
      {listing !== null && listing.nextCursor !== null ? (
        <Button size="small" disabled={loading} onClick={more}>{t('cleanup_load_more')}</Button>
      ) : null}
      {preview !== null ? (
        <div className="cleanup-preview" role="region" aria-label={tf('cleanup_preview_of', { name: preview.item.name })}
          style={{ border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingXS }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
            <strong style={{ flex: 1, overflowWrap: 'anywhere' }}>{tf('cleanup_preview_of', { name: preview.item.name })}</strong>
            <Button size="small" type="text" onClick={() => setPreview(null)}>{t('cleanup_preview_close')}</Button>
          </div>
          {preview.error !== null ? <Alert type="error" showIcon title={preview.error} />
            : preview.shown === null ? <div role="status" style={muted}>{t('cleanup_loading')}</div>
            : preview.shown.imageUrl !== null ? (
              <img src={preview.shown.imageUrl} alt={preview.item.name} style={{ maxWidth: '100%', maxHeight: 320, objectFit: 'contain', display: 'block' }} />
            ) : preview.shown.text !== null ? (
              <>
                <pre style={{ maxHeight: 320, overflow: 'auto', margin: 0, whiteSpace: 'pre-wrap', fontSize: token.fontSizeSM }}>{preview.shown.text}</pre>
                {preview.shown.truncated ? <div style={muted}>{t('cleanup_preview_truncated')}</div> : null}
              </>
            ) : <div style={muted}>{t('cleanup_preview_none')}</div>}
        </div>
      ) : null}
      {listing !== null && listing.unavailable > 0 ? (
        <div className="cleanup-skipped" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <h4 style={{ margin: 0, fontSize: token.fontSize }}>{tf('cleanup_skipped_title', { count: listing.unavailable })}</h4>
          <ul aria-label={t('cleanup_skipped_list')} style={{ listStyle: 'none', margin: 0, padding: 0 }}>
            {listing.skipped.map((entry) => {
              const canClear = entry.reason === 'missing' && entry.token !== null && entry.clearBlockedReason === undefined;
              const name = entry.name ?? entry.path ?? tf('cleanup_entry_number', { id: entry.id });
              return (
                <li key={entry.id} style={rowStyle}>
                  {canClear ? (
                    <Checkbox
                      checked={chosenMissing.has(entry.id)}
                      aria-label={tf('cleanup_select_entry', { name })}
                      onChange={(e) => setChosenMissing((set) => toggle(set, entry.id, e.target.checked))}
                    />
                  ) : null}
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ overflowWrap: 'anywhere' }}>{name}</div>
                    <div style={muted}>
                      {entry.clearBlockedReason === 'linked' ? t('cleanup_reason_linked') : t(REASON_TEXT[entry.reason])}
                    </div>
                  </div>
                </li>
              );
            })}
          </ul>
          {clearable.length > 0 ? (
            <Popconfirm
              title={t('cleanup_clear_title')}
              description={tf('cleanup_clear_confirm', { count: chosenMissing.size })}
              okText={t('cleanup_clear_ok')}
              cancelText={t('cleanup_cancel')}
              onConfirm={clearMissing}
              disabled={chosenMissing.size === 0 || busy}
            >
              <Button size="small" disabled={chosenMissing.size === 0 || busy} style={{ alignSelf: 'flex-start' }}>
                {tf('cleanup_clear_selected', { count: chosenMissing.size })}
              </Button>
            </Popconfirm>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

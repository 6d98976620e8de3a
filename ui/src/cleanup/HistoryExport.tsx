// The history export: which kinds and parts of the history, of which period, how many records that
// is (and, on request, how many files and how large), where the ZIP goes, and the export itself with
// its progress and outcome. While it writes, quitting would lose the archive, so the window holds
// the quit risk until it ends.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Input from 'antd/es/input';
import Progress from 'antd/es/progress';
import Select from 'antd/es/select';
import theme from 'antd/es/theme';
import FolderOpenOutlined from '@ant-design/icons/es/icons/FolderOpenOutlined';
import { useEffect, useMemo, useState } from 'react';
import type { CleanupRecordKind, ExportAvailability, ExportFilter, ExportPreview, ExportScope, ExportSummary } from '../client/cleanup';
import { useClient } from '../client/context';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import { useTagDisplayName, useTagList } from '../tags/TagPicker';
import {
  defaultExportName,
  exportFileFacts,
  exportPercent,
  formatBytes,
  periodStart,
  PERIOD_DAYS,
  withZipExtension,
  type ExportPhase,
  type PeriodDays,
} from './logic';

const KINDS: ReadonlyArray<{ kind: CleanupRecordKind; field: 'ocr' | 'paste' | 'pathRef'; label: TextKey }> = [
  { kind: 'ocr', field: 'ocr', label: 'export_kind_ocr' },
  { kind: 'paste', field: 'paste', label: 'export_kind_paste' },
  { kind: 'path_ref', field: 'pathRef', label: 'export_kind_path' },
];
const SCOPES: ReadonlyArray<{ scope: ExportScope; label: TextKey }> = [
  { scope: 'history', label: 'export_scope_history' },
  { scope: 'favorites', label: 'export_scope_favorites' },
  { scope: 'archive', label: 'export_scope_archive' },
];

// The export takes at most this many tags.
const MAX_TAGS = 32;

function toggled<T>(set: ReadonlySet<T>, value: T, on: boolean): ReadonlySet<T> {
  const next = new Set(set);
  if (on) next.add(value);
  else next.delete(value);
  return next;
}

export default function HistoryExport() {
  const client = useClient();
  const { t, tf, language } = useTexts();
  const errorText = useErrorText();
  const { token } = theme.useToken();
  const [kinds, setKinds] = useState<ReadonlySet<CleanupRecordKind>>(new Set(['ocr', 'paste', 'path_ref']));
  const [scopes, setScopes] = useState<ReadonlySet<ExportScope>>(new Set(['history', 'favorites', 'archive']));
  const [days, setDays] = useState<PeriodDays>(0);
  // A record is taken when it carries any one of these; none means every record.
  const [tagIds, setTagIds] = useState<string[]>([]);
  // The start of the period is fixed when it is chosen, so the counts and the export agree.
  const [start, setStart] = useState<number | null>(null);
  const [available, setAvailable] = useState<ExportAvailability | null>(null);
  const [counts, setCounts] = useState<ExportPreview | null>(null);
  // Private records go in as the window shows them (texts masked, no names, paths or files the
  // window hides) unless the person asks for them as stored.
  const [privateInClear, setPrivateInClear] = useState(false);
  const [files, setFiles] = useState<{ files: number; knownBytes: number } | null>(null);
  const [counting, setCounting] = useState(false);
  const [path, setPath] = useState('');
  const [phase, setPhase] = useState<ExportPhase>('idle');
  const [summary, setSummary] = useState<{ result: ExportSummary; path: string } | null>(null);
  const [error, setError] = useState<string | null>(null);

  const [tags] = useTagList((e: unknown) => setError(errorText(e)));
  const tagName = useTagDisplayName();
  const running = phase === 'checking' || phase === 'writing';
  useQuitRisk(running, 'export-running');

  const filter = useMemo<ExportFilter>(() => ({
    kinds: KINDS.filter((k) => kinds.has(k.kind)).map((k) => k.kind),
    scopes: SCOPES.filter((s) => scopes.has(s.scope)).map((s) => s.scope),
    tagIds,
    startTimestamp: start,
  }), [kinds, scopes, tagIds, start]);

  useEffect(() => {
    let live = true;
    setFiles(null);
    Promise.all([client.getHistoryExportAvailability(filter), client.previewHistoryExport(filter)]).then(([a, c]) => {
      if (!live) return;
      setAvailable(a);
      setCounts(c);
    }, (e: unknown) => {
      if (live) setError(errorText(e));
    });
    return () => {
      live = false;
    };
  }, [client, filter, errorText]);

  // The files counted are those the export would write, so they follow the private choice too.
  useEffect(() => setFiles(null), [privateInClear]);
  const countFiles = () => {
    setCounting(true);
    setError(null);
    client.collectHistoryExport(filter, privateInClear, language).then((snapshot) => setFiles(exportFileFacts(snapshot)), (e: unknown) => setError(errorText(e)))
      .finally(() => setCounting(false));
  };

  const choosePath = () => {
    client.chooseSavePath({
      title: t('export_choose_title'),
      defaultPath: path.trim() !== '' ? path.trim() : defaultExportName(new Date()),
      filters: [{ name: t('export_zip_filter'), extensions: ['zip'] }],
    }).then((chosen) => {
      if (typeof chosen === 'string' && chosen !== '') setPath(withZipExtension(chosen));
    }, (e: unknown) => setError(errorText(e)));
  };

  const run = async () => {
    const destination = withZipExtension(path);
    if (destination === '' || running) return;
    setPath(destination);
    setError(null);
    setSummary(null);
    setPhase('checking');
    try {
      // The counts are read again right before writing, so the progress names what is written now.
      setCounts(await client.previewHistoryExport(filter));
      setPhase('writing');
      const result = await client.exportHistoryZip(filter, destination, language, privateInClear);
      setSummary({ result, path: destination });
      setPhase('done');
    } catch (e) {
      setError(errorText(e));
      setPhase('failed');
    }
  };

  // What was left out, each on its own line: missing files, and private records' files the window
  // does not show (withheld, not missing).
  const doneDetails = (result: ExportSummary) => {
    const lines = [
      result.missingFiles > 0 ? tf('export_done_missing', { count: result.missingFiles }) : null,
      (result.withheldFiles ?? 0) > 0 ? tf('export_done_withheld', { count: result.withheldFiles ?? 0 }) : null,
    ].filter((line): line is string => line !== null);
    return lines.length === 0 ? undefined : lines.map((line) => <div key={line}>{line}</div>);
  };
  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const nothingChosen = filter.kinds.length === 0 || filter.scopes.length === 0;
  const total = counts?.total ?? 0;
  const privateCount = nothingChosen ? 0 : counts?.privateRecords ?? 0;
  return (
    <section className="history-export" aria-label={t('export_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM }}>
      <div style={muted}>{t('export_hint')}</div>
      <div role="group" aria-label={t('export_kinds')} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginSM }}>
        {KINDS.map((k) => (
          <Checkbox key={k.kind} checked={kinds.has(k.kind)} disabled={running} onChange={(e) => setKinds(toggled(kinds, k.kind, e.target.checked))}>
            {t(k.label)}
          </Checkbox>
        ))}
      </div>
      <div role="group" aria-label={t('export_scopes')} style={{ display: 'flex', flexWrap: 'wrap', gap: token.marginSM }}>
        {SCOPES.map((s) => (
          <Checkbox key={s.scope} checked={scopes.has(s.scope)} disabled={running} onChange={(e) => setScopes(toggled(scopes, s.scope, e.target.checked))}>
            {t(s.label)}
          </Checkbox>
        ))}
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
        <span>{t('export_period')}</span>
        <Select
          size="small"
          value={days}
          disabled={running}
          aria-label={t('export_period')}
          style={{ width: 160 }}
          onChange={(value: PeriodDays) => {
            setDays(value);
            setStart(periodStart(value, Date.now()));
          }}
          options={PERIOD_DAYS.map((d) => ({ value: d, label: d === 0 ? t('export_period_all') : tf('export_period_last', { days: d }) }))}
        />
      </div>
      <Select
        mode="multiple"
        size="small"
        allowClear
        value={tagIds}
        disabled={running}
        maxCount={MAX_TAGS}
        placeholder={t('export_tags_any')}
        aria-label={t('export_tags')}
        optionFilterProp="label"
        onChange={(value: string[]) => setTagIds(value)}
        options={(tags ?? []).map((tag) => ({ value: tag.id, label: tagName(tag) }))}
      />
      {available !== null ? (
        <table className="export-availability" aria-label={t('export_available')} style={{ borderCollapse: 'collapse', fontSize: token.fontSizeSM }}>
          <thead>
            <tr>
              <th scope="col" style={{ textAlign: 'left', fontWeight: 'normal', ...muted }}>{t('export_available')}</th>
              {SCOPES.map((s) => <th key={s.scope} scope="col" style={{ textAlign: 'right', fontWeight: 'normal', ...muted, paddingLeft: token.paddingSM }}>{t(s.label)}</th>)}
            </tr>
          </thead>
          <tbody>
            {KINDS.map((k) => (
              <tr key={k.kind}>
                <th scope="row" style={{ textAlign: 'left', fontWeight: 'normal' }}>{t(k.label)}</th>
                {SCOPES.map((s) => <td key={s.scope} style={{ textAlign: 'right', paddingLeft: token.paddingSM }}>{available[k.field][s.scope]}</td>)}
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <div className="export-preview" role="status">
        {nothingChosen ? t('export_nothing_chosen')
          : counts !== null ? tf('export_preview_counts', { total, ocr: counts.ocr, paste: counts.paste, path: counts.pathRef })
          : t('export_counting')}
      </div>
      {/* Always in its place, so nothing below moves when the count arrives. */}
      <div className="export-private" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
        <div style={muted}>
          {nothingChosen || counts === null ? '\u00a0'
            : privateCount === 0 ? t('export_private_none')
            : tf('export_private_count', { count: privateCount })}
        </div>
        <Checkbox checked={privateInClear} disabled={running || privateCount === 0} onChange={(e) => setPrivateInClear(e.target.checked)}>
          {t('export_private_in_clear')}
        </Checkbox>
      </div>
      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
        <Button size="small" disabled={counting || nothingChosen || total === 0} onClick={countFiles}>{t('export_count_files')}</Button>
        {files !== null ? <span style={muted}>{tf('export_files_facts', { count: files.files, size: formatBytes(files.knownBytes) })}</span> : null}
      </div>
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Input
          size="small"
          value={path}
          disabled={running}
          placeholder={t('export_path_placeholder')}
          aria-label={t('export_path')}
          onChange={(e) => setPath(e.target.value)}
        />
        <Button size="small" disabled={running} icon={<FolderOpenOutlined aria-hidden="true" />} onClick={choosePath}>{t('export_choose')}</Button>
      </div>
      <Button type="primary" size="small" disabled={running || nothingChosen || path.trim() === ''} onClick={() => void run()} style={{ alignSelf: 'flex-start' }}>
        {t('export_run')}
      </Button>
      {phase !== 'idle' ? (
        <div className="export-progress">
          <Progress
            percent={exportPercent(phase)}
            status={phase === 'failed' ? 'exception' : phase === 'done' ? 'success' : 'active'}
            showInfo={false}
            aria-label={t('export_progress')}
          />
          <div role="status" style={muted}>
            {phase === 'checking' ? t('export_phase_checking')
              : phase === 'writing' ? tf('export_phase_writing', { count: total })
              : phase === 'done' ? t('export_phase_done')
              : t('export_phase_failed')}
          </div>
          {running ? <div style={muted}>{t('export_no_cancel')}</div> : null}
        </div>
      ) : null}
      {error !== null ? <Alert type="error" showIcon title={error} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} /> : null}
      {summary !== null ? (
        <Alert
          type={summary.result.missingFiles > 0 ? 'warning' : 'success'}
          showIcon
          title={summary.result.records === 0 ? t('export_done_empty')
            : tf('export_done', { records: summary.result.records, files: summary.result.files, path: summary.path })}
          description={doneDetails(summary.result)}
        />
      ) : null}
    </section>
  );
}

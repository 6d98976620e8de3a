// The export of a project: the form (format, pages, page labels, outline, document facts), the
// file it goes to (chosen in the save dialog or typed), and the run with its progress and a way
// to stop it. The choices start from the settings' export preset and are saved there when an
// export starts. While an export runs, quitting would lose it.
// (The bar and the dialog button are drawn here rather than with the library's progress and folder
// icon: those belong to the history export's chunk, which the PDF view must not pull in.)
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Radio from 'antd/es/radio';
import Switch from 'antd/es/switch';
import { useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { CommandError, errorDetail } from '../client/errors';
import { PDF_EXPORT_CANCELLED, PDF_EXPORT_FORMATS, type PdfExportFormat, type PdfExportOptions, type PdfExportProgress, type PdfExportResult } from '../client/pdf';
import type { AppSettings } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import { shareSettings, useSettings } from '../settings/useSettings';
import { defaultExportName, exportExtension, exportPresetOf, pageListOf, wholeNumberOf, withExportExtension, type PdfExportPreset } from './logic';

const FORMAT_LABEL: Readonly<Record<PdfExportFormat, TextKey>> = Object.freeze({
  pdf_text: 'pdf_export_format_pdf_text',
  pdf_searchable: 'pdf_export_format_pdf_searchable',
  txt: 'pdf_export_format_txt',
  md: 'pdf_export_format_md',
});
const RANGES: ReadonlyArray<{ value: string; label: TextKey }> = [
  { value: 'all', label: 'pdf_export_range_all' },
  { value: 'verified', label: 'pdf_export_range_verified' },
  { value: 'custom', label: 'pdf_export_range_custom' },
];

const isCancelled = (error: unknown) => error instanceof CommandError && typeof error.value === 'string' && error.value.trim() === PDF_EXPORT_CANCELLED;

// The form's fields as typed; numbers stay text until the export starts.
interface ExportForm {
  format: PdfExportFormat;
  range: string;
  customPages: string;
  pageNumber: string;
  pageStart: string;
  romanPrefix: string;
  bookmarks: boolean;
  imageDpi: string;
  title: string;
  author: string;
}

const formOf = (preset: PdfExportPreset): ExportForm => ({
  format: preset.format,
  range: preset.range === 'verified' || preset.range === 'custom' ? preset.range : 'all',
  customPages: '',
  pageNumber: preset.page_number,
  pageStart: String(preset.page_start),
  romanPrefix: String(preset.roman_prefix),
  bookmarks: preset.bookmarks,
  imageDpi: String(preset.image_dpi),
  title: '',
  author: '',
});

type Run = { requestId: string; progress: PdfExportProgress | null; cancelling: boolean };
type Outcome = { kind: 'done'; format: PdfExportFormat; result: PdfExportResult } | { kind: 'cancelled' } | { kind: 'failed'; text: string };

export interface PdfExportPanelProps {
  projectId: string;
  projectName: string;
  pageCount: number;
  onRunningChange(running: boolean): void;
}

export default function PdfExportPanel({ projectId, projectName, pageCount, onRunningChange }: PdfExportPanelProps) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { settings, loaded } = useSettings();
  const [form, setForm] = useState<ExportForm | null>(null);
  const [path, setPath] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [run, setRun] = useState<Run | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The form starts from the preset once the settings are here; later changes of the settings do
  // not overwrite what the person is choosing.
  useEffect(() => {
    if (loaded && form === null) setForm(formOf(exportPresetOf(settings)));
  }, [loaded, settings, form]);

  const running = run !== null;
  useQuitRisk(running, 'export-running');
  const runningRef = useRef(onRunningChange);
  runningRef.current = onRunningChange;
  useEffect(() => {
    runningRef.current(running);
  }, [running]);

  if (form === null) return <section className="pdf-export-panel" aria-label={t('pdf_export')}><div className="pdf-hint">{t('pdf_export_loading')}</div></section>;
  const change = (part: Partial<ExportForm>) => setForm({ ...form, ...part });

  const choosePath = () => {
    setProblem(null);
    client.chooseSavePath({
      title: t('pdf_export_choose_title'),
      defaultPath: path.trim() !== '' ? path.trim() : defaultExportName(projectName, form.format),
      filters: [{ name: t(FORMAT_LABEL[form.format]), extensions: [exportExtension(form.format)] }],
    }).then((chosen) => {
      if (typeof chosen === 'string' && chosen !== '' && live.current) setPath(withExportExtension(chosen, form.format));
    }, (error: unknown) => setProblem(errorDetail(error, texts)));
  };

  // The options to send, or the text that says which field is wrong.
  const optionsOf = (destination: string): PdfExportOptions | string => {
    const pageStart = wholeNumberOf(form.pageStart);
    if (pageStart === null) return t('pdf_export_bad_page_start');
    const romanPrefix = wholeNumberOf(form.romanPrefix);
    if (romanPrefix === null) return t('pdf_export_bad_roman_prefix');
    const imageDpi = wholeNumberOf(form.imageDpi, 1);
    if (form.format === 'pdf_searchable' && imageDpi === null) return t('pdf_export_bad_dpi');
    let customPages: number[] | null = null;
    if (form.range === 'custom') {
      customPages = pageListOf(form.customPages, pageCount);
      if (customPages === null) return tf('pdf_export_bad_pages', { count: pageCount });
    }
    const title = form.title.trim();
    const author = form.author.trim();
    return {
      format: form.format,
      out_path: destination,
      range: form.range,
      page_number: form.pageNumber,
      custom_pages: customPages,
      page_start: pageStart,
      roman_prefix: romanPrefix,
      bookmarks: form.bookmarks,
      title: title === '' ? null : title,
      author: author === '' ? null : author,
      image_dpi: imageDpi,
    };
  };

  // The choices become the preset, written into the record as it is now; an export goes ahead
  // even when they cannot be saved.
  const savePreset = async (options: PdfExportOptions) => {
    try {
      const current = await client.loadSettings();
      const stored = exportPresetOf(current);
      const preset: PdfExportPreset = {
        format: options.format,
        range: options.range,
        page_number: options.page_number,
        page_start: options.page_start ?? stored.page_start,
        roman_prefix: options.roman_prefix ?? stored.roman_prefix,
        bookmarks: options.bookmarks ?? stored.bookmarks,
        image_dpi: options.image_dpi ?? stored.image_dpi,
      };
      const record: AppSettings = { ...current, pdf_export_preset: preset };
      await client.saveSettings(record);
      shareSettings(client, record);
    } catch (error) {
      if (live.current) setProblem(tf('pdf_export_preset_failed', { error: errorDetail(error, texts) }));
    }
  };

  const start = async () => {
    if (running) return;
    const destination = withExportExtension(path, form.format);
    if (destination === '') return;
    const options = optionsOf(destination);
    setOutcome(null);
    if (typeof options === 'string') {
      setProblem(options);
      return;
    }
    setProblem(null);
    setPath(destination);
    const requestId = `pdf-export-${crypto.randomUUID()}`;
    setRun({ requestId, progress: null, cancelling: false });
    await savePreset(options);
    try {
      const written = await client.pdfExport(requestId, projectId, options, (progress) => {
        if (live.current) setRun((shown) => (shown?.requestId === requestId ? { ...shown, progress } : shown));
      });
      if (live.current) setOutcome({ kind: 'done', format: options.format, result: written });
    } catch (error) {
      if (live.current) setOutcome(isCancelled(error) ? { kind: 'cancelled' } : { kind: 'failed', text: errorDetail(error, texts) });
    }
    if (live.current) setRun(null);
  };

  const cancel = () => {
    if (run === null || run.cancelling) return;
    const { requestId } = run;
    setRun({ ...run, cancelling: true });
    client.pdfExportCancel(requestId).catch((error: unknown) => {
      if (!live.current) return;
      setProblem(errorDetail(error, texts));
      setRun((shown) => (shown?.requestId === requestId ? { ...shown, cancelling: false } : shown));
    });
  };

  const progress = run?.progress ?? null;
  const percent = progress !== null && progress.total > 0 ? Math.min(100, Math.round((progress.current / progress.total) * 100)) : 0;
  const pdfForm = form.format === 'pdf_text' || form.format === 'pdf_searchable';
  const numbersShown = form.pageNumber === 'visible' || form.pageNumber === 'both';
  return (
    <section className="pdf-export-panel" aria-label={t('pdf_export')}>
      <fieldset className="pdf-export-fields" disabled={running}>
        <div className="pdf-export-row">
          <span className="pdf-export-label">{t('pdf_export_format')}</span>
          <Radio.Group className="pdf-export-format" size="small" value={form.format} disabled={running} onChange={(e) => change({ format: e.target.value as PdfExportFormat })}>
            {PDF_EXPORT_FORMATS.map((format) => <Radio key={format} value={format} className="pdf-export-format-option" data-value={format}>{t(FORMAT_LABEL[format])}</Radio>)}
          </Radio.Group>
        </div>
        <div className="pdf-export-row">
          <span className="pdf-export-label">{t('pdf_export_range')}</span>
          <Radio.Group className="pdf-export-range" size="small" value={form.range} disabled={running} onChange={(e) => change({ range: e.target.value as string })}>
            {RANGES.map((range) => <Radio key={range.value} value={range.value} className="pdf-export-range-option" data-value={range.value}>{t(range.label)}</Radio>)}
          </Radio.Group>
        </div>
        {form.range === 'custom' ? (
          <Input size="small" className="pdf-export-custom-pages" value={form.customPages} placeholder={t('pdf_export_pages_placeholder')} aria-label={t('pdf_export_pages')} onChange={(e) => change({ customPages: e.target.value })} />
        ) : null}
        <div className="pdf-export-row">
          <label className="pdf-export-inline">
            <span>{t('pdf_export_page_start')}</span>
            <Input size="small" className="pdf-export-page-start" inputMode="numeric" value={form.pageStart} aria-label={t('pdf_export_page_start')} onChange={(e) => change({ pageStart: e.target.value })} />
          </label>
          <label className="pdf-export-inline">
            <span>{t('pdf_export_roman_prefix')}</span>
            <Input size="small" className="pdf-export-roman-prefix" inputMode="numeric" value={form.romanPrefix} aria-label={t('pdf_export_roman_prefix')} onChange={(e) => change({ romanPrefix: e.target.value })} />
          </label>
        </div>
        <div className="pdf-export-row">
          <label className="pdf-export-inline">
            <Switch size="small" className="pdf-export-bookmarks" checked={form.bookmarks} disabled={running} onChange={(checked) => change({ bookmarks: checked })} />
            <span>{t('pdf_export_bookmarks')}</span>
          </label>
          {pdfForm ? (
            <label className="pdf-export-inline">
              {/* A stored "both" stays as it is until the switch is moved. */}
              <Switch size="small" className="pdf-export-page-numbers" checked={numbersShown} disabled={running} onChange={(checked) => change({ pageNumber: checked ? 'visible' : 'none' })} />
              <span>{t('pdf_export_page_numbers')}</span>
            </label>
          ) : null}
        </div>
        {/* Both PDF formats keep the resolution's row, unseen for the text PDF: choosing between
            them moves none of the fields below. */}
        {pdfForm ? (
          <label
            className="pdf-export-inline pdf-export-dpi-row"
            aria-hidden={form.format === 'pdf_searchable' ? undefined : true}
            style={form.format === 'pdf_searchable' ? undefined : { visibility: 'hidden' }}
          >
            <span>{t('pdf_export_dpi')}</span>
            <Input
              size="small"
              className="pdf-export-dpi"
              inputMode="numeric"
              value={form.imageDpi}
              disabled={form.format !== 'pdf_searchable'}
              aria-label={t('pdf_export_dpi')}
              onChange={(e) => change({ imageDpi: e.target.value })}
            />
          </label>
        ) : null}
        {pdfForm ? (
          <div className="pdf-export-row">
            <Input size="small" className="pdf-export-title" value={form.title} placeholder={t('pdf_export_title_placeholder')} aria-label={t('pdf_export_title')} onChange={(e) => change({ title: e.target.value })} />
            <Input size="small" className="pdf-export-author" value={form.author} placeholder={t('pdf_export_author')} aria-label={t('pdf_export_author')} onChange={(e) => change({ author: e.target.value })} />
          </div>
        ) : null}
        <div className="pdf-export-row">
          <Input size="small" className="pdf-export-path" value={path} placeholder={t('pdf_export_path_placeholder')} aria-label={t('pdf_export_path')} onChange={(e) => setPath(e.target.value)} />
          <Button size="small" className="pdf-export-choose" disabled={running} onClick={choosePath}>{t('pdf_export_choose')}</Button>
        </div>
      </fieldset>
      <div className="pdf-export-row">
        <Button size="small" type="primary" className="pdf-export-start" disabled={running || path.trim() === ''} onClick={() => void start()}>{t('pdf_export_start')}</Button>
        {running ? <Button size="small" className="pdf-export-cancel" disabled={run.cancelling} onClick={cancel}>{t('pdf_cancel')}</Button> : null}
      </div>
      {running ? (
        <div className="pdf-export-progress" data-current={progress?.current ?? 0} data-total={progress?.total ?? 0}>
          <div className="pdf-export-bar" role="progressbar" aria-label={t('pdf_export_progress')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <div className="pdf-export-bar-fill" style={{ width: `${percent}%` }} />
          </div>
          <div className="pdf-hint" role="status">
            {run.cancelling ? t('pdf_export_cancelling') : progress === null ? t('pdf_export_preparing') : tf('pdf_export_pages_done', { current: progress.current, total: progress.total })}
          </div>
        </div>
      ) : null}
      {problem !== null ? <div className="pdf-export-problem" role="alert">{problem}</div> : null}
      {outcome !== null ? (
        <div className={`pdf-export-outcome pdf-export-${outcome.kind}`} role={outcome.kind === 'failed' ? 'alert' : 'status'}>
          {outcome.kind === 'done' ? tf('pdf_export_done', { path: outcome.result.out_path })
            : outcome.kind === 'cancelled' ? t('pdf_export_cancelled')
            : tf('pdf_export_failed', { error: outcome.text })}
          {/* A scan's pages go out whether or not they were recognised: say how many can be searched. */}
          {outcome.kind === 'done' && outcome.format === 'pdf_searchable' ? (
            <div className="pdf-export-searchable-count">
              {tf('pdf_export_searchable_pages', { total: outcome.result.page_count, searchable: outcome.result.text_page_count })}
            </div>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}

// Find across the stored texts of a project's pages: the pages that hold the text with their
// matching lines, the found ranges marked, a click opening the page; and replacing every
// occurrence after a confirmation. Replacing works on the stored texts, so it waits until edited
// text has been saved or put back.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import { useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { PdfContextPage } from '../client/pdf';
import { useTexts } from '../i18n/catalog';
import { noticeText, type NoticeText } from '../views/noticeText';
import { markedParts } from './logic';

export interface PdfFindPanelProps {
  projectId: string;
  // Edited text not saved yet: replacing is held back.
  unsaved: boolean;
  onOpenPage(pageIndex: number): void;
  // Pages' stored texts changed by a replace.
  onReplaced(): Promise<void>;
  onInfo(text: NoticeText): void;
  onError(error: unknown): void;
}

export default function PdfFindPanel({ projectId, unsaved, onOpenPage, onReplaced, onInfo, onError }: PdfFindPanelProps) {
  const client = useClient();
  const { t, tf } = useTexts();
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  // The last search: its text and what it found.
  const [found, setFound] = useState<{ query: string; pages: PdfContextPage[] } | null>(null);
  const [searching, setSearching] = useState(false);
  const [replacing, setReplacing] = useState(false);
  const serial = useRef(0);

  const search = async (text: string) => {
    serial.current += 1;
    const mine = serial.current;
    if (text === '') {
      setFound(null);
      return;
    }
    setSearching(true);
    try {
      const pages = await client.pdfFindWithContext(projectId, text);
      if (mine === serial.current) setFound({ query: text, pages });
    } catch (error) {
      if (mine === serial.current) onError(error);
    }
    if (mine === serial.current) setSearching(false);
  };

  const replaceAll = async () => {
    const find = query;
    if (find === '' || unsaved) return;
    setReplacing(true);
    try {
      const summary = await client.pdfReplaceAll(projectId, find, replacement);
      onInfo(noticeText('pdf_replaced', { count: summary.total_replaced, pages: summary.pages_changed }));
      await onReplaced();
      await search(find);
    } catch (error) {
      onError(error);
    }
    setReplacing(false);
  };

  const total = found?.pages.reduce((sum, page) => sum + page.total_count, 0) ?? 0;
  const current = found !== null && found.query === query;
  return (
    <section className="pdf-find-panel" aria-label={t('pdf_find')}>
      <form
        className="pdf-find-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void search(query);
        }}
      >
        <Input size="small" className="pdf-find-input" value={query} placeholder={t('pdf_find_placeholder')} aria-label={t('pdf_find')} onChange={(e) => setQuery(e.target.value)} />
        <Button size="small" htmlType="submit" className="pdf-find-run" loading={searching} disabled={query === ''}>{t('pdf_find_run')}</Button>
      </form>
      <div className="pdf-replace-form">
        <Input size="small" className="pdf-replace-input" value={replacement} placeholder={t('pdf_replace_placeholder')} aria-label={t('pdf_replace_with')} onChange={(e) => setReplacement(e.target.value)} />
        <Popconfirm
          title={current ? tf('pdf_replace_confirm', { count: total, pages: found.pages.length, find: query, replace: replacement }) : tf('pdf_replace_confirm_unsearched', { find: query, replace: replacement })}
          okText={t('pdf_replace_all')}
          cancelText={t('pdf_cancel')}
          okButtonProps={{ danger: true, className: 'pdf-replace-confirm' }}
          // Below its button and no wider than the side column, its right edge at the button's:
          // it covers neither the find field above nor reaches the window's edge.
          placement="bottomRight"
          classNames={{ root: 'pdf-replace-question' }}
          cancelButtonProps={{ className: 'pdf-replace-cancel' }}
          disabled={query === '' || unsaved || replacing}
          onConfirm={() => replaceAll()}
        >
          <Button size="small" className="pdf-replace-all" disabled={query === '' || unsaved} loading={replacing}>{t('pdf_replace_all')}</Button>
        </Popconfirm>
      </div>
      {unsaved ? <div className="pdf-hint pdf-replace-held">{t('pdf_replace_save_first')}</div> : null}
      {found !== null ? (
        <div className="pdf-find-summary" role="status" data-total={total} data-pages={found.pages.length}>
          {found.pages.length === 0 ? tf('pdf_find_none', { query: found.query }) : tf('pdf_find_summary', { count: total, pages: found.pages.length })}
        </div>
      ) : null}
      {found !== null && found.pages.length > 0 ? (
        <ul className="pdf-find-results" aria-label={t('pdf_find_results')}>
          {found.pages.map((page) => (
            <li key={page.page_index} className="pdf-find-page" data-page-index={page.page_index} data-count={page.total_count}>
              <button type="button" className="pdf-find-open" data-page-index={page.page_index} onClick={() => onOpenPage(page.page_index)}>
                <span>{tf('pdf_page_label', { page: page.page_index + 1 })}</span>
                <span className="pdf-find-count">{tf('pdf_find_count', { count: page.total_count })}</span>
              </button>
              {page.lines.map((line) => (
                <button
                  type="button"
                  key={line.line_number}
                  className="pdf-find-line"
                  data-page-index={page.page_index}
                  data-line-number={line.line_number}
                  onClick={() => onOpenPage(page.page_index)}
                >
                  <span className="pdf-find-line-number">{line.line_number}</span>
                  <span className="pdf-find-line-text">
                    {markedParts(line.text, line.ranges).map((part, index) => (part.marked
                      ? <mark key={index} className="pdf-find-mark">{part.text}</mark>
                      : <span key={index}>{part.text}</span>))}
                  </span>
                </button>
              ))}
            </li>
          ))}
        </ul>
      ) : null}
    </section>
  );
}

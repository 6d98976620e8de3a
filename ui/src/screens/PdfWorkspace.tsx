// The PDF view: the PDF projects, newest first, with opening a PDF as a new project and deleting a
// project after a confirmation; a chosen project opens in place of the list. A deletion carries
// the storage revision of the list it was chosen from: a list read from another data folder is
// read again instead.
import Button from 'antd/es/button';
import Popconfirm from 'antd/es/popconfirm';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import FilePdfOutlined from '@ant-design/icons/es/icons/FilePdfOutlined';
import dayjs from 'dayjs';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import { PDF_PROJECT_STORAGE_CHANGED, type PdfProjectSummary } from '../client/pdf';
import { useTexts } from '../i18n/catalog';
import PdfProjectView from '../pdf/PdfProjectView';
import { projectName } from '../pdf/logic';
import InlineNotice, { noticeText, useNotice } from '../views/InlineNotice';
import { useShown } from '../views/visibility';

// A deletion refused because the list belongs to a data folder that is no longer the open one.
function storageChanged(error: unknown): boolean {
  if (!(error instanceof CommandError)) return false;
  const value = error.value;
  if (typeof value === 'string') return value.trim() === PDF_PROJECT_STORAGE_CHANGED;
  if (value !== null && typeof value === 'object') {
    const { code, message } = value as { code?: unknown; message?: unknown };
    return code === PDF_PROJECT_STORAGE_CHANGED || (typeof message === 'string' && message.trim() === PDF_PROJECT_STORAGE_CHANGED);
  }
  return false;
}

export default function PdfWorkspace() {
  const client = useClient();
  const { t, tf } = useTexts();
  const { notice, show, showError, closeNotice } = useNotice();
  const shown = useShown();
  const [projects, setProjects] = useState<PdfProjectSummary[] | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);

  // Only the answer of the latest read is kept.
  const readSerial = useRef(0);
  const reload = useCallback(async () => {
    readSerial.current += 1;
    const serial = readSerial.current;
    try {
      const list = await client.pdfListProjects();
      if (serial === readSerial.current) setProjects(list);
    } catch (error) {
      if (serial !== readSerial.current) return;
      setProjects((before) => before ?? []);
      showError(error);
    }
  }, [client, showError]);
  // Read whenever the list comes into view: a project may have been made or the data folder moved.
  useEffect(() => {
    if (shown && openId === null) void reload();
  }, [shown, openId, reload]);

  const openPdf = async () => {
    if (opening) return;
    let path: string | null;
    try {
      path = await client.choosePdfFile(t('pdf_open_dialog'), t('pdf_filter_name'));
    } catch (error) {
      showError(error);
      return;
    }
    if (path === null) return;
    setOpening(true);
    try {
      const made = await client.pdfOpen(path);
      show('info', noticeText('pdf_opened', { title: projectName({ title: made.title, source_path: path }) ?? noticeText('pdf_untitled') }));
    } catch (error) {
      showError(error);
    }
    setOpening(false);
    await reload();
  };

  const remove = async (project: PdfProjectSummary) => {
    setDeleting(project.project_id);
    try {
      const answer = await client.pdfDeleteProject(project.project_id, project.storage_revision);
      if (answer.deleted) show('info', noticeText('pdf_deleted', { title: projectName(project) ?? noticeText('pdf_untitled') }));
      await reload();
    } catch (error) {
      if (storageChanged(error)) {
        show('info', noticeText('pdf_storage_changed_reloaded'));
        await reload();
      } else {
        showError(error);
      }
    }
    setDeleting(null);
  };

  if (openId !== null) {
    return (
      <div className="pdf-workspace">
        <PdfProjectView projectId={openId} onBack={() => setOpenId(null)} />
      </div>
    );
  }
  return (
    <div className="pdf-workspace">
      <div className="pdf-toolbar">
        <span className="pdf-section-title">{t('pdf_projects')}</span>
        <Button size="small" type="primary" className="pdf-open-button" icon={<FilePdfOutlined />} loading={opening} onClick={() => void openPdf()}>
          {t('pdf_open')}
        </Button>
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} floating />
      {projects === null ? <div className="pdf-hint" role="status">{t('pdf_projects_loading')}</div> : null}
      {projects !== null && projects.length === 0 ? <div className="record-empty pdf-projects-empty">{t('pdf_projects_empty')}</div> : null}
      {projects !== null && projects.length > 0 ? (
        <ul className="pdf-projects" aria-label={t('pdf_projects')}>
          {projects.map((project) => {
            const name = projectName(project) ?? t('pdf_untitled');
            return (
              <li key={project.project_id} className="pdf-project-row" data-project-id={project.project_id}>
                <button type="button" className="pdf-project-open" aria-label={tf('pdf_project_open', { title: name })} onClick={() => setOpenId(project.project_id)}>
                  <span className="pdf-project-title">{name}</span>
                  <span className="pdf-project-facts">
                    <span className="pdf-project-pages">{tf('pdf_project_pages', { count: project.page_count })}</span>
                    <span className="pdf-project-done">{tf('pdf_project_done', { done: project.done_count, count: project.page_count })}</span>
                    <time className="pdf-project-time" dateTime={new Date(project.created_at).toISOString()}>{dayjs(project.created_at).format('YYYY-MM-DD HH:mm')}</time>
                  </span>
                </button>
                <Popconfirm
                  title={t('pdf_delete_confirm')}
                  okText={t('pdf_delete')}
                  cancelText={t('pdf_cancel')}
                  okButtonProps={{ danger: true, className: 'pdf-delete-confirm' }}
                  cancelButtonProps={{ className: 'pdf-delete-cancel' }}
                  onConfirm={() => remove(project)}
                >
                  <Button
                    size="small"
                    type="text"
                    danger
                    className="pdf-project-delete"
                    icon={<DeleteOutlined />}
                    loading={deleting === project.project_id}
                    aria-label={tf('pdf_delete_label', { title: name })}
                    title={t('pdf_delete')}
                  />
                </Popconfirm>
              </li>
            );
          })}
        </ul>
      ) : null}
    </div>
  );
}

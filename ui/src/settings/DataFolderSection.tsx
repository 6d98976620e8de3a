// The data folder: where it is now, and its move to another folder. A folder is checked first
// (what it would be, whether it is the current one, whether Tovaline data is already there), then
// moved after a confirmation. The move copies everything, verifies the copy and switches to it;
// the old folder is left as it was. While it runs, quitting would break it, so the window holds
// the quit risk until it ends.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Modal from 'antd/es/modal';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import FolderOpenOutlined from '@ant-design/icons/es/icons/FolderOpenOutlined';
import { useEffect, useId, useRef, useState } from 'react';
import { useClient } from '../client/context';
import type { DataFolderMove, DataFolderPreview } from '../client/settingsAdmin';
import { useErrorDetail } from '../views/useErrorText';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';

export default function DataFolderSection() {
  const client = useClient();
  const { t, tf } = useTexts();
  // Every failure here is shown under a title that says what failed.
  const errorText = useErrorDetail();
  const { token } = theme.useToken();
  const inputId = useId();
  const [current, setCurrent] = useState<string | null>(null);
  const [currentError, setCurrentError] = useState<string | null>(null);
  const [path, setPath] = useState('');
  // The check and the text it was made for: a later edit of the path makes it old.
  const [checked, setChecked] = useState<{ path: string; preview: DataFolderPreview } | null>(null);
  const [checking, setChecking] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [moving, setMoving] = useState(false);
  const [moved, setMoved] = useState<DataFolderMove | null>(null);
  // What failed (the check, the dialog or the move) and the reason.
  const [error, setError] = useState<{ title: TextKey; text: string } | null>(null);
  const live = useRef(true);
  const asked = useRef(0);
  useQuitRisk(moving, 'data-folder-move');

  useEffect(() => {
    live.current = true;
    client.getConfigDir().then((dir) => {
      if (live.current) setCurrent(dir);
    }, (e: unknown) => {
      if (live.current) setCurrentError(errorText(e));
    });
    return () => {
      live.current = false;
    };
  }, [client, errorText]);

  const wanted = path.trim();
  const preview = checked !== null && checked.path === wanted ? checked.preview : null;

  const check = async (target: string) => {
    if (target === '') return;
    const serial = ++asked.current;
    setChecking(true);
    setError(null);
    setMoved(null);
    try {
      const answer = await client.previewConfigDir(target);
      if (live.current && serial === asked.current) setChecked({ path: target, preview: answer });
    } catch (e) {
      if (live.current && serial === asked.current) {
        setChecked(null);
        setError({ title: 'data_folder_check_failed', text: errorText(e) });
      }
    } finally {
      if (live.current && serial === asked.current) setChecking(false);
    }
  };

  const choose = () => {
    setError(null);
    client.chooseDataFolder(t('data_folder_choose_title'), wanted !== '' ? wanted : current ?? undefined).then((chosen) => {
      if (!live.current || chosen === null) return;
      setPath(chosen);
      void check(chosen.trim());
    }, (e: unknown) => {
      if (live.current) setError({ title: 'data_folder_choose_failed', text: errorText(e) });
    });
  };

  const move = async () => {
    if (preview === null || preview.same || moving) return;
    const target = wanted;
    setConfirming(false);
    setMoving(true);
    setError(null);
    setMoved(null);
    try {
      const result = await client.setConfigDir(target);
      if (!live.current) return;
      setMoved(result);
      setCurrent(result.current);
      setPath('');
      setChecked(null);
    } catch (e) {
      // The native side puts everything back on failure: the folder in use is still the old one.
      if (live.current) setError({ title: 'data_folder_failed', text: errorText(e) });
    } finally {
      if (live.current) setMoving(false);
    }
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const busy = moving || confirming;
  return (
    <section className="data-folder-section" aria-label={t('data_folder_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
      <h3 style={{ margin: 0, fontSize: token.fontSize }}>{t('data_folder_title')}</h3>
      <div style={muted}>{t('data_folder_hint')}</div>
      <div className="data-folder-current">
        {current !== null ? (
          <>
            <span>{t('data_folder_current')} </span>
            <Typography.Text code>{current}</Typography.Text>
          </>
        ) : currentError !== null ? (
          <Alert type="error" showIcon title={t('data_folder_current_failed')} description={currentError} />
        ) : <span style={muted}>{t('data_folder_reading')}</span>}
      </div>
      <label htmlFor={inputId}>{t('data_folder_new')}</label>
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Input
          id={inputId}
          size="small"
          value={path}
          disabled={busy}
          placeholder={t('data_folder_placeholder')}
          aria-label={t('data_folder_new')}
          onChange={(e) => {
            setPath(e.target.value);
            setMoved(null);
          }}
          onPressEnter={() => void check(wanted)}
        />
        <Button size="small" disabled={busy} icon={<FolderOpenOutlined aria-hidden="true" />} onClick={choose}>{t('data_folder_choose')}</Button>
        <Button size="small" disabled={busy || checking || wanted === ''} onClick={() => void check(wanted)}>{t('data_folder_check')}</Button>
      </div>
      {preview !== null ? (
        <div className="data-folder-preview" role="status" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
          <div>{tf('data_folder_preview_path', { path: preview.path })}</div>
          {preview.same ? <Alert type="info" showIcon title={t('data_folder_preview_same')} />
            : preview.containsAppData ? <Alert type="warning" showIcon title={t('data_folder_preview_app_data')} />
            : <div style={muted}>{t('data_folder_preview_ready')}</div>}
        </div>
      ) : null}
      <Button
        type="primary"
        size="small"
        style={{ alignSelf: 'flex-start' }}
        disabled={busy || checking || preview === null || preview.same}
        onClick={() => setConfirming(true)}
      >
        {t('data_folder_move')}
      </Button>
      {moving ? <div role="status" style={muted}>{t('data_folder_moving')}</div> : null}
      {error !== null ? (
        <Alert type="error" showIcon role="alert" title={t(error.title)} description={error.text} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} />
      ) : null}
      {moved !== null ? (
        <Alert
          type="success"
          showIcon
          title={moved.previous === null ? t('data_folder_done_same') : tf('data_folder_done', { path: moved.current })}
          description={moved.previous !== null ? (
            <>
              <div>{tf('data_folder_done_previous', { path: moved.previous })}</div>
              {moved.previousTarget !== null ? <div>{tf('data_folder_done_set_aside', { path: moved.previousTarget })}</div> : null}
            </>
          ) : undefined}
          closable={{ onClose: () => setMoved(null), 'aria-label': t('notice_close') }}
        />
      ) : null}
      <Modal
        open={confirming && preview !== null}
        title={t('data_folder_confirm_title')}
        okText={t('data_folder_confirm_ok')}
        cancelText={t('data_folder_cancel')}
        onOk={() => void move()}
        onCancel={() => setConfirming(false)}
        destroyOnHidden
      >
        {preview !== null ? (
          <div style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
            <div>{tf('data_folder_confirm', { path: preview.path })}</div>
            {preview.containsAppData ? <div>{t('data_folder_preview_app_data')}</div> : null}
            <div style={muted}>{t('data_folder_confirm_wait')}</div>
          </div>
        ) : null}
      </Modal>
    </section>
  );
}

// The capture controls of the main window's title bar: start a screenshot, switch clipboard
// collection on and off with its live state and today's count, and the local text recognition
// engine's state with a way to load it again. Failures are shown beside the control they belong to.
import Button from 'antd/es/button';
import Switch from 'antd/es/switch';
import CameraOutlined from '@ant-design/icons/es/icons/CameraOutlined';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { useCallback, useEffect, useState } from 'react';
import type { ClipboardCollectionStatus, LocalOcrStatus } from '../client/capture';
import { useClient } from '../client/context';
import { useErrorText } from '../drawer/useErrorText';
import { useTexts } from '../i18n/catalog';

export default function CaptureControls() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const [clipboard, setClipboard] = useState<ClipboardCollectionStatus | null>(null);
  const [ocr, setOcr] = useState<LocalOcrStatus | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const fail = useCallback((error: unknown) => setProblem(errorText(error)), [errorText]);

  useEffect(() => {
    let live = true;
    const off = client.events.on('clipboard-collection-status', (status) => {
      if (live) setClipboard(status);
    });
    client.getClipboardCollectionStatus().then((status) => {
      // An event that came first is newer than this answer.
      if (live) setClipboard((shown) => shown ?? status);
    }, (error: unknown) => {
      if (live) fail(error);
    });
    client.localOcrStatus().then((status) => {
      if (live) setOcr(status);
    }, (error: unknown) => {
      if (live) fail(error);
    });
    return () => {
      live = false;
      off();
    };
  }, [client, fail]);

  const toggle = (enabled: boolean) => {
    setBusy(true);
    setProblem(null);
    client.setClipboardCollectionEnabled(enabled)
      .then(() => client.getClipboardCollectionStatus())
      .then(setClipboard, fail)
      .finally(() => setBusy(false));
  };
  const retryClipboard = () => {
    setBusy(true);
    setProblem(null);
    client.retryClipboardCollection().then(setClipboard, fail).finally(() => setBusy(false));
  };
  const reloadOcr = () => {
    setProblem(null);
    setOcr((shown) => (shown ? { ...shown, phase: 'loading', message: undefined } : shown));
    client.initializeLocalOcr().then(setOcr, (error: unknown) => {
      fail(error);
      client.localOcrStatus().then(setOcr, () => {});
    });
  };
  const screenshot = () => {
    setProblem(null);
    client.requestScreenshotCapture().catch((error: unknown) => setProblem(tf('capture_screenshot_failed', { error: errorText(error) })));
  };

  const ocrText = ocr === null ? null
    : ocr.phase === 'error' ? tf('capture_ocr_error', { message: ocr.message ?? '' })
    : t(ocr.phase === 'ready' ? 'capture_ocr_ready' : ocr.phase === 'loading' ? 'capture_ocr_loading' : 'capture_ocr_cold');
  return (
    <div className="capture-controls" role="group" aria-label={t('capture_clipboard')} data-drag-region="false">
      <Button size="small" type="text" icon={<CameraOutlined aria-hidden="true" />} aria-label={t('capture_screenshot')} title={t('capture_screenshot')} onClick={screenshot} />
      {clipboard ? (
        <span className="capture-clipboard" data-state={clipboard.state}>
          <Switch
            size="small"
            checked={clipboard.enabled}
            loading={busy}
            aria-label={t(clipboard.enabled ? 'capture_clipboard_off' : 'capture_clipboard_on')}
            title={t(clipboard.enabled ? 'capture_clipboard_off' : 'capture_clipboard_on')}
            onChange={toggle}
          />
          <span className="capture-status" role="status">
            {clipboard.state === 'blocked'
              ? tf('capture_clipboard_blocked', { code: clipboard.errorCode ?? '?' })
              : t(clipboard.state === 'watching' ? 'capture_clipboard_watching' : 'capture_clipboard_off_state')}
            {clipboard.enabled && clipboard.countAvailable ? ` · ${tf('capture_clipboard_today', { count: clipboard.savedCount })}` : ''}
          </span>
          {clipboard.state === 'blocked' ? (
            <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('capture_clipboard_retry')} title={t('capture_clipboard_retry')} disabled={busy} onClick={retryClipboard} />
          ) : null}
        </span>
      ) : null}
      {ocr && ocrText ? (
        <span className="capture-ocr" data-phase={ocr.phase}>
          <span className="capture-status" role="status" title={ocrText}>{ocrText}</span>
          {ocr.phase === 'error' || ocr.phase === 'cold' ? (
            <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('capture_ocr_retry')} title={t('capture_ocr_retry')} onClick={reloadOcr} />
          ) : null}
        </span>
      ) : null}
      {problem ? <span className="capture-problem" role="alert" title={problem}>{problem}</span> : null}
    </div>
  );
}

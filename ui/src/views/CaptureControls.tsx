// The capture controls of the main window's title bar: start a screenshot, the state of a running
// screenshot recording, switch clipboard collection on and off with its live state and today's
// count, and the local text recognition engine's state with a way to load it again and to recognise
// a picked image. Failures are shown beside the control they belong to.
import Button from 'antd/es/button';
import Switch from 'antd/es/switch';
import Tag from 'antd/es/tag';
import CameraOutlined from '@ant-design/icons/es/icons/CameraOutlined';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { useCallback, useEffect, useState } from 'react';
import { isRecordingSnapshot, replacesSnapshot } from '../capture/screenshotRecording.js';
import type { ClipboardCollectionStatus, LocalOcrStatus, RecordingHudSnapshot } from '../client/capture';
import { useClient } from '../client/context';
import { useErrorText } from '../drawer/useErrorText';
import { useTexts, type Texts } from '../i18n/catalog';
import RecognizeImageButton from './RecognizeImageButton';

// The recording's state in a few words, or null when no session runs.
function recordingText(snapshot: RecordingHudSnapshot | null, { t, tf }: Texts): string | null {
  if (snapshot === null || snapshot.phase === 'idle') return null;
  // A phase this window has no word for is shown as it is named.
  const phase = snapshot.phase === 'recording' ? t('hud_phase_recording') : snapshot.phase;
  const text = tf('hud_state', { phase, count: snapshot.count });
  return snapshot.pendingCount > 0 ? `${text} · ${tf('hud_pending', { count: snapshot.pendingCount })}` : text;
}

export default function CaptureControls() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const errorText = useErrorText();
  const [clipboard, setClipboard] = useState<ClipboardCollectionStatus | null>(null);
  const [ocr, setOcr] = useState<LocalOcrStatus | null>(null);
  const [recording, setRecording] = useState<RecordingHudSnapshot | null>(null);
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
    // Snapshots are ordered by (epoch, revision): an answer older than an event already shown is
    // dropped, whichever arrives first.
    const offerSnapshot = (value: unknown) => {
      if (!live || !isRecordingSnapshot(value)) return;
      const next = value as RecordingHudSnapshot;
      setRecording((shown) => (replacesSnapshot(next, shown) ? next : shown));
    };
    const offRecording = client.events.on('screenshot-recording-state', offerSnapshot);
    client.getScreenshotRecordingHud().then(offerSnapshot, (error: unknown) => {
      if (live) fail(error);
    });
    return () => {
      live = false;
      off();
      offRecording();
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

  const recordingState = recordingText(recording, texts);
  const ocrText = ocr === null ? null
    : ocr.phase === 'error' ? tf('capture_ocr_error', { message: ocr.message ?? '' })
    : t(ocr.phase === 'ready' ? 'capture_ocr_ready' : ocr.phase === 'loading' ? 'capture_ocr_loading' : 'capture_ocr_cold');
  return (
    <div className="capture-controls" role="group" aria-label={t('capture_clipboard')} data-drag-region="false">
      <Button size="small" type="text" icon={<CameraOutlined aria-hidden="true" />} aria-label={t('capture_screenshot')} title={t('capture_screenshot')} onClick={screenshot} />
      {recordingState !== null ? (
        <Tag className="capture-recording" color="processing" variant="filled" role="status" title={t('hud_label')} data-phase={recording?.phase}>
          {recordingState}
        </Tag>
      ) : null}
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
          <RecognizeImageButton />
        </span>
      ) : null}
      {problem ? <span className="capture-problem" role="alert" title={problem}>{problem}</span> : null}
    </div>
  );
}

// The capture controls of the main window's title bar: start a screenshot, the state of a running
// screenshot recording (a button that brings a dismissed HUD back), switch clipboard collection on and off with its live state and today's
// count, and the local text recognition engine's state (read, not loaded, when the window opens)
// with a way to load it again after a failed load and to recognise a picked image. Failures are
// shown beside the control they belong to.
import Button from 'antd/es/button';
import Dropdown from 'antd/es/dropdown';
import Switch from 'antd/es/switch';
import CameraOutlined from '@ant-design/icons/es/icons/CameraOutlined';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { isRecordingSnapshot, replacesSnapshot } from '../capture/screenshotRecording.js';
import { useCaptureRoad } from '../capture/CaptureRoadProvider';
import { useLocalEngine } from '../capture/LocalEngineProvider';
import { useRecordingSession } from '../capture/RecordingSessionProvider';
import type { RoadNotice, RoadStep } from '../capture/road';
import { CommandError, errorDetail } from '../client/errors';
import InlineNotice, { noticeText, type NoticeModel } from '../views/InlineNotice';
import type { ClipboardCollectionStatus, LocalOcrStatus, RecordingHudSnapshot } from '../client/capture';
import { useClient } from '../client/context';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import RecognizeImageButton from './RecognizeImageButton';
import { useClipboardCollectionEvents } from './useClipboardCollectionEvents';
import { useFeatureOutcome } from '../settings/featureSound';
import { useScrollCapture, type ScrollNotice } from '../capture/useScrollCapture';
import { SCROLL_PHASE_TEXT_KEYS } from '../client/scrollCapture';

// The recording's state in a few words, or null when no session runs.
function recordingText(snapshot: RecordingHudSnapshot | null, { t, tf }: Texts): string | null {
  if (snapshot === null || snapshot.phase === 'idle') return null;
  // A phase this window has no word for is shown as it is named.
  const phase = snapshot.phase === 'recording' ? t('hud_phase_recording')
    : snapshot.phase === 'finishing' ? t('hud_phase_finishing') : snapshot.phase;
  const text = tf('hud_state', { phase, count: snapshot.count });
  return snapshot.pendingCount > 0 ? `${text} · ${tf('hud_pending', { count: snapshot.pendingCount })}` : text;
}

const STEP_TEXTS: Readonly<Record<RoadStep, TextKey>> = {
  selecting: 'capture_step_selecting',
  waiting: 'capture_step_waiting',
  saving: 'capture_step_saving',
  recognising: 'capture_step_recognising',
  creating: 'capture_step_creating',
};

// What a capture that did not end as asked tells the person.
function roadNoticeText(notice: RoadNotice, texts: Texts): string {
  const { t, tf } = texts;
  const error = () => (notice.error === undefined ? '' : errorDetail(notice.error, texts));
  switch (notice.code) {
    case 'failed': return tf('capture_notice_failed', { error: error() });
    case 'timeout': return t('capture_notice_timeout');
    case 'no_image': return t('capture_notice_no_image');
    case 'ocr_failed': return tf('capture_notice_ocr_failed', { error: error() });
    case 'copy_failed': return tf('capture_notice_copy_failed', { error: error() });
  }
}

function scrollNoticeModel(notice: ScrollNotice | null, serial: number, texts: Texts): NoticeModel | null {
  const { t, tf } = texts;
  if (notice === null) return null;
  switch (notice.kind) {
    case 'starting': return { serial, tone: 'info', text: t('capture_scroll_starting') };
    case 'permission': return { serial, tone: 'error', text: t('capture_scroll_permission') };
    case 'failed': return { serial, tone: 'error', text: tf('capture_scroll_failed', { error: errorDetail(notice.error, texts) }) };
  }
}

// The engine's state in a few words; a failed load says why, in the window's language.
function engineText(ocr: LocalOcrStatus, texts: Texts): string {
  const { t, tf } = texts;
  switch (ocr.phase) {
    case 'ready': return t('capture_ocr_ready');
    case 'loading': return t('capture_ocr_loading');
    case 'cold': return t('capture_ocr_cold');
    case 'error': return tf('capture_ocr_error', { message: errorDetail(new CommandError('initialize_local_ocr', ocr.message ?? ''), texts) });
  }
}

export default function CaptureControls() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const errorText = useErrorText();
  const errorDetailText = useErrorDetail();
  const [clipboard, setClipboard] = useState<ClipboardCollectionStatus | null>(null);
  const { engine, status: ocr } = useLocalEngine();
  const [recording, setRecording] = useState<RecordingHudSnapshot | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useClipboardCollectionEvents(setProblem);
  const { play, notify } = useFeatureOutcome();
  const [switched, setSwitched] = useState<NoticeModel | null>(null);
  const switchSerial = useRef(0);
  const announce = (enabled: boolean) => {
    const text = t(enabled ? 'notify_post_clipboard_on' : 'notify_post_clipboard_off');
    play('notify_clipboard_collection_toggle');
    notify('notify_clipboard_collection_toggle', text);
    switchSerial.current += 1;
    setSwitched({ serial: switchSerial.current, tone: 'info', text: noticeText(enabled ? 'notify_post_clipboard_on' : 'notify_post_clipboard_off') });
  };
  const closeSwitched = useCallback(() => setSwitched(null), []);
  const [busy, setBusy] = useState(false);
  const { road, view: capture } = useCaptureRoad();
  const session = useRecordingSession();
  const roadNotice = useMemo<NoticeModel | null>(() => (capture.notice === null ? null : {
    serial: capture.notice.serial,
    // A record kept without what was asked is worth knowing, not an error.
    tone: capture.notice.code === 'ocr_failed' ? 'info' : 'error',
    text: roadNoticeText(capture.notice, texts),
  }), [capture.notice, texts]);

  const fail = useCallback((error: unknown) => setProblem(errorText(error)), [errorText]);
  const startScroll = useMemo(() => (road === null ? null : (autoScroll: boolean) => road.startScroll(autoScroll)), [road]);
  const scroll = useScrollCapture(client, startScroll);
  const scrollNotice = useMemo(() => {
    const model = scrollNoticeModel(scroll.notice, scroll.serial, texts);
    if (model === null || scroll.notice?.kind !== 'permission') return model;
    return { ...model, action: { label: t('capture_scroll_permission_request'), run: () => void scroll.requestPermission() } };
  }, [scroll.notice, scroll.serial, scroll.requestPermission, texts, t]);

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

  // The engine's state is read once, not loaded: the first recognition that needs it loads it.
  const failRef = useRef(fail);
  failRef.current = fail;
  useEffect(() => {
    let live = true;
    engine?.refresh().catch((error: unknown) => {
      if (live) failRef.current(error);
    });
    return () => {
      live = false;
    };
  }, [engine]);

  // A switch from here says what the tray's switch says (its sound and desktop notification, as
  // the settings ask), and puts the same words up here: a Tab or a click that switched collection
  // off by accident is seen at once.
  const toggle = (enabled: boolean) => {
    setBusy(true);
    setProblem(null);
    client.setClipboardCollectionEnabled(enabled)
      .then(() => {
        announce(enabled);
        return client.getClipboardCollectionStatus();
      })
      .then(setClipboard, fail)
      .finally(() => setBusy(false));
  };
  const retryClipboard = () => {
    setBusy(true);
    setProblem(null);
    client.retryClipboardCollection().then(setClipboard, fail).finally(() => setBusy(false));
  };
  // A load that fails again shows why in the engine's state.
  const reloadOcr = () => {
    setProblem(null);
    engine?.reload().catch(() => {});
  };
  // A running scrolling capture makes way first; while it cannot (it is being prepared or saved),
  // no screenshot starts.
  const screenshot = () => {
    setProblem(null);
    client.cancelActiveScrollCaptureForReplacement()
      .then(() => client.requestScreenshotCapture())
      .catch((error: unknown) => setProblem(tf('capture_screenshot_failed', { error: errorDetailText(error) })));
  };

  const recordingState = recordingText(recording, texts);
  const ocrText = ocr === null ? null : engineText(ocr, texts);
  // The controls keep their places whatever their states say: the title bar is laid out from its
  // right end, so what comes and goes (a capture's steps, the recording, notices, problems) sits at
  // the left of the controls, and the states beside them take a fixed width (the whole text in
  // their tooltip). A switch that moved when its status changed was missed by the next click.
  const clipboardText = clipboard === null ? ''
    : `${clipboard.state === 'blocked'
      ? tf('capture_clipboard_blocked', { code: clipboard.errorCode ?? '?' })
      : t(clipboard.state === 'watching' ? 'capture_clipboard_watching' : 'capture_clipboard_off_state')}${clipboard.enabled && clipboard.countAvailable ? ` · ${tf('capture_clipboard_today', { count: clipboard.savedCount })}` : ''}`;
  return (
    <div className="capture-controls" role="group" aria-label={t('capture_clipboard')} data-drag-region="false">
      <span className="capture-passing">
        {scroll.state !== null ? (
          <span className="capture-scroll-state" role="status" data-phase={scroll.state.phase} data-capture-id={scroll.state.captureId} data-frame-count={scroll.state.frameCount}>
            {tf('capture_scroll_state', {
              phase: t(SCROLL_PHASE_TEXT_KEYS[scroll.state.phase] ?? 'scroll_phase_capturing'),
              frames: tf('scroll_frames', { count: scroll.state.frameCount }),
            })}
          </span>
        ) : null}
        {capture.capture !== null ? (
          <span className="capture-road" data-step={capture.capture.step}>
            {capture.capture.preview !== undefined ? <img className="capture-road-preview" src={capture.capture.preview} alt={t('capture_preview')} /> : null}
            <span className="capture-status" role="status" aria-busy="true">{t(STEP_TEXTS[capture.capture.step])}</span>
            {capture.capture.cancellable ? (
              <Button size="small" type="text" icon={<CloseOutlined aria-hidden="true" />} aria-label={t('capture_cancel')} title={t('capture_cancel')} onClick={() => void road?.cancel().catch(fail)} />
            ) : null}
          </span>
        ) : null}
        {recordingState !== null && recording !== null ? (
          <Button
            size="small"
            color="primary"
            variant="filled"
            className="capture-recording"
            aria-label={`${t('hud_label')}: ${recordingState}`}
            title={t('hud_show')}
            data-phase={recording.phase}
            data-session-id={recording.sessionId ?? ''}
            data-count={recording.count}
            data-ready-count={recording.readyCount}
            data-pending-count={recording.pendingCount}
            data-hud-visible={recording.hudVisible ? 'true' : 'false'}
            onClick={() => session?.showHud()}
          >
            <span role="status">{recordingState}</span>
          </Button>
        ) : null}
        {problem ? <span className="capture-problem" role="alert" title={problem}>{problem}</span> : null}
        <InlineNotice notice={roadNotice} onClose={() => road?.dismissNotice()} />
        <InlineNotice notice={scrollNotice} onClose={scroll.dismiss} />
        {scroll.notice?.kind === 'permission' ? (
          <Button size="small" type="link" className="capture-scroll-settings" onClick={scroll.openPermissionSettings}>{t('capture_scroll_permission_settings')}</Button>
        ) : null}
      </span>
      {/* Under the title bar's end, as the shortcuts' notices are: readable however full the bar is. */}
      <div className="capture-switch-notice">
        <InlineNotice notice={switched} onClose={closeSwitched} />
      </div>
      <Button size="small" type="text" icon={<CameraOutlined aria-hidden="true" />} aria-label={t('capture_screenshot')} title={t('capture_screenshot')} onClick={screenshot} />
      <Dropdown
        trigger={['click']}
        menu={{
          items: [{ key: 'manual', label: t('capture_scroll_manual') }, { key: 'auto', label: t('capture_scroll_auto') }],
          onClick: ({ key }) => void scroll.start(key === 'auto'),
        }}
      >
        <Button size="small" type="text" className="capture-scroll" aria-label={t('capture_scroll')} title={t('capture_scroll')}>{t('capture_scroll')}</Button>
      </Dropdown>
      {/* There before the first status arrives, so that its arrival moves nothing either. */}
      <span className="capture-clipboard" data-state={clipboard?.state ?? ''}>
        <Switch
          size="small"
          checked={clipboard?.enabled ?? false}
          loading={busy || clipboard === null}
          disabled={clipboard === null}
          aria-label={t(clipboard?.enabled === true ? 'capture_clipboard_off' : 'capture_clipboard_on')}
          title={t(clipboard?.enabled === true ? 'capture_clipboard_off' : 'capture_clipboard_on')}
          onChange={toggle}
        />
        <span className="capture-state">
          <span className="capture-status" role="status" title={clipboardText}>{clipboardText}</span>
          {clipboard?.state === 'blocked' ? (
            <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('capture_clipboard_retry')} title={t('capture_clipboard_retry')} disabled={busy} onClick={retryClipboard} />
          ) : null}
        </span>
      </span>
      {engine !== null ? (
        <span className="capture-ocr" data-phase={ocr?.phase ?? ''}>
          <span className="capture-state">
            {ocrText !== null ? (
              <span className="capture-status" role="status" aria-busy={ocr?.phase === 'loading'} title={ocrText}>{ocrText}</span>
            ) : null}
            {ocr?.phase === 'error' ? (
              <Button size="small" type="text" icon={<ReloadOutlined aria-hidden="true" />} aria-label={t('capture_ocr_retry')} title={t('capture_ocr_retry')} onClick={reloadOcr} />
            ) : null}
          </span>
          <RecognizeImageButton />
        </span>
      ) : null}
    </div>
  );
}

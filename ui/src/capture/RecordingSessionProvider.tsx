// Runs the screenshot recording session for the main page: one session per page load, started when
// the page mounts and stopped when it goes, with the page's settings, look, language and quit guard.
// The capture road, the clipboard shortcuts and the title bar reach it through
// `useRecordingSession`; `RecordingNotice` says what a session came to.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useClient } from '../client/context';
import type { AppSettings } from '../client/types';
import { useTexts, type Texts } from '../i18n/catalog';
import { quitRisks } from '../quit/useQuitRisk';
import { reportAppDiagnostic } from '../shell/reporter.js';
import InlineNotice, { type NoticeModel } from '../views/InlineNotice';
import { errorDetail } from '../client/errors';
import {
  createRecordingSession, PREVIEW_HEIGHT, PREVIEW_WIDTH,
  type RecordingNotice as SessionNotice, type RecordingSession, type RecordingView, type SessionHost,
} from './recordingSession';
import './shortcutNotice.css';

const RecordingSessionContext = createContext<RecordingSession | null>(null);

// A JPEG of the image scaled into PREVIEW_WIDTH × PREVIEW_HEIGHT, as a data address the HUD
// window can show ("" when the image cannot be drawn).
async function jpegPreview(png: Uint8Array): Promise<string> {
  if (typeof document === 'undefined' || typeof URL.createObjectURL !== 'function') return '';
  const url = URL.createObjectURL(new Blob([png as Uint8Array<ArrayBuffer>], { type: 'image/png' }));
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    const scale = Math.min(1, PREVIEW_WIDTH / image.naturalWidth, PREVIEW_HEIGHT / image.naturalHeight);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
    const context = canvas.getContext('2d');
    if (context === null) return '';
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/jpeg', 0.8);
  } catch {
    return '';
  } finally {
    URL.revokeObjectURL(url);
  }
}

export interface RecordingSessionProviderProps {
  settings: AppSettings | null;
  language: string;
  theme: 'light' | 'dark';
  // The settings dialog at a group, and the content browser at a group.
  onOpenSettings(group: 'capture'): void;
  onOpenContentGroup(groupId: string): void;
  children: ReactNode;
}

export function RecordingSessionProvider({ settings, language, theme, onOpenSettings, onOpenContentGroup, children }: RecordingSessionProviderProps) {
  const client = useClient();
  const props = useRef({ settings, language, theme, onOpenSettings, onOpenContentGroup });
  props.current = { settings, language, theme, onOpenSettings, onOpenContentGroup };

  const session = useMemo(() => {
    const host: SessionHost = {
      settings: () => props.current.settings,
      theme: () => props.current.theme,
      language: () => props.current.language,
      holdQuitRisk: () => quitRisks.hold('recording-running'),
      report: (operation, error) => reportAppDiagnostic(operation, error),
      openSettings: (group) => props.current.onOpenSettings(group),
      preview: jpegPreview,
    };
    return createRecordingSession(client, host);
  }, [client]);

  // Once the stored state is read, the root element names the session's phase, so what drives the
  // window from outside (an automation, an end-to-end run) knows the page took the recording over.
  useEffect(() => {
    let live = true;
    const root = document.documentElement;
    let off = () => {};
    void session.start().then(() => {
      if (!live) return;
      const mark = (view: RecordingView) => root.setAttribute('data-recording-phase', view.snapshot.phase);
      mark(session.view());
      off = session.subscribe(mark);
    });
    return () => {
      live = false;
      off();
      root.removeAttribute('data-recording-phase');
      session.stop();
    };
  }, [session]);

  // A save, a new look or language reaches the HUD of a running session.
  useEffect(() => session.settingsChanged(), [session, settings, language, theme]);

  return (
    <RecordingSessionContext.Provider value={session}>
      <OpenGroupContext.Provider value={onOpenContentGroup}>{children}</OpenGroupContext.Provider>
    </RecordingSessionContext.Provider>
  );
}

const OpenGroupContext = createContext<((groupId: string) => void) | null>(null);

// The session of this page; null outside the provider.
export function useRecordingSession(): RecordingSession | null {
  return useContext(RecordingSessionContext);
}

const noSession = () => () => {};

// The session's state and notice; null outside the provider.
export function useRecordingView(): RecordingView | null {
  const session = useRecordingSession();
  const subscribe = useMemo(() => (session === null ? noSession : (listener: () => void) => session.subscribe(listener)), [session]);
  return useSyncExternalStore(subscribe, () => session?.view() ?? null);
}

// What a session came to, or what went wrong with it, in the window's language.
export function recordingNoticeText(notice: SessionNotice, texts: Texts): string {
  const { t, tf } = texts;
  const error = () => errorDetail(notice.error, texts);
  switch (notice.code) {
    case 'grouped': return tf('recording_notice_grouped', { count: notice.count ?? 0, name: notice.name ?? '' });
    case 'single': return t('recording_notice_single');
    case 'already_grouped': return tf('recording_notice_already_grouped', { count: notice.count ?? 0, grouped: notice.grouped ?? 0 });
    case 'nothing': return t('recording_notice_nothing');
    case 'group_failed': return tf('recording_notice_group_failed', { error: error() });
    case 'interrupted': return t('recording_notice_interrupted');
    case 'update_failed': return tf('recording_notice_update_failed', { error: error() });
    case 'limit': return tf('recording_notice_limit', { limit: notice.count ?? 0 });
  }
}

const ERROR_NOTICES: ReadonlySet<SessionNotice['code']> = new Set(['group_failed', 'update_failed']);

// Whether the person has come to the window since the notice `serial` was raised: brought it back
// (tray, shortcut), shown it, or pressed a key or a button in it. A session ends from the HUD or
// the merge shortcut, while the person is outside the window even when it is on screen; its notice
// keeps all its time until then. The focus coming back is no sign: the window manager gives it
// back by itself when the HUD goes.
function usePersonArrived(serial: number | null): boolean {
  const client = useClient();
  const [arrivedFor, setArrivedFor] = useState<number | null>(null);
  useEffect(() => {
    if (serial === null) return undefined;
    const arrive = () => setArrivedFor(serial);
    const shown = () => {
      if (document.visibilityState === 'visible') arrive();
    };
    const offRestoring = client.events.on('main-window-restoring', arrive);
    document.addEventListener('pointerdown', arrive, true);
    document.addEventListener('keydown', arrive, true);
    document.addEventListener('visibilitychange', shown);
    return () => {
      offRestoring();
      document.removeEventListener('pointerdown', arrive, true);
      document.removeEventListener('keydown', arrive, true);
      document.removeEventListener('visibilitychange', shown);
    };
  }, [client, serial]);
  return serial !== null && arrivedFor === serial;
}

// The session's notice, floating under the title bar like the clipboard shortcuts' outcome; an
// information stays `timeoutMs` once the person has come to the window.
export function RecordingNotice({ timeoutMs }: { timeoutMs?: number } = {}) {
  const texts = useTexts();
  const session = useRecordingSession();
  const view = useRecordingView();
  const openGroup = useContext(OpenGroupContext);
  const notice = view?.notice ?? null;
  const arrived = usePersonArrived(notice?.serial ?? null);
  const model = useMemo<NoticeModel | null>(() => {
    if (notice === null) return null;
    const groupId = notice.groupId;
    return {
      serial: notice.serial,
      tone: ERROR_NOTICES.has(notice.code) ? 'error' : 'info',
      text: recordingNoticeText(notice, texts),
      ...(notice.code === 'grouped' && groupId !== undefined && openGroup !== null ? {
        action: {
          label: texts.t('recording_notice_open'),
          run: () => {
            openGroup(groupId);
            session?.dismissNotice();
          },
        },
      } : {}),
    };
  }, [notice, texts, openGroup, session]);
  if (model === null) return null;
  return (
    <div className="shortcut-notice recording-notice">
      <InlineNotice notice={model} hold={!arrived} {...(timeoutMs !== undefined ? { timeoutMs } : {})} onClose={() => session?.dismissNotice()} />
    </div>
  );
}

// Runs the capture road for the main page: one road per page load, started when the page mounts
// and stopped when it goes, with the page's settings, record opener, sounds, quit guard, local
// engine and the screenshot recording around it. The title bar reads the road's state through
// `useCaptureRoad`.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from 'react';
import { useClient } from '../client/context';
import type { AppSettings, HistoryRecordDto } from '../client/types';
import { useRecordOpener, type RecordOpener } from '../records/opener';
import { quitRisks } from '../quit/useQuitRisk';
import { featureSound } from '../settings/featureSound';
import { postFeatureNotification } from '../settings/systemNotifications';
import { textsFor } from '../i18n/catalog';
import { languageOf } from '../settings/useSettings';
import { systemLocales } from '../i18n/languages.js';
import { playSound } from '../settings/sounds';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { useLocalEngine } from './LocalEngineProvider';
import { createCaptureRoad, type CaptureRoad, type RoadHost, type RoadView } from './road';
import { useRecordingSession } from './RecordingSessionProvider';
import { viewFacts } from './viewFacts';

const CaptureRoadContext = createContext<CaptureRoad | null>(null);

// Two frames: the first is drawn without the hidden window, the second is on screen.
const waitFrames = () => new Promise<void>((resolve) => {
  requestAnimationFrame(() => requestAnimationFrame(() => resolve()));
  // A hidden page gets no frames: a short timer ends the wait all the same.
  setTimeout(resolve, 120);
});

export function CaptureRoadProvider({ settings, children }: { settings: AppSettings | null; children: ReactNode }) {
  const client = useClient();
  const opener = useRecordOpener();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const openerRef = useRef<RecordOpener | null>(opener);
  openerRef.current = opener;
  const session = useRecordingSession();
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const { engine } = useLocalEngine();
  const engineRef = useRef(engine);
  engineRef.current = engine;

  const road = useMemo(() => {
    const host: RoadHost = {
      settings: () => settingsRef.current,
      viewFacts,
      openRecord: (record: HistoryRecordDto, annotate: boolean) =>
        openerRef.current?.({ kind: 'ocr', records: [record], index: 0, ...(annotate ? { annotate: true } : {}) }),
      playSound: (feature) => {
        const name = featureSound(settingsRef.current, feature);
        if (name !== null) void playSound(name).started;
        return name !== null;
      },
      postNotification: (feature) => {
        const settings = settingsRef.current;
        const texts = textsFor(languageOf(settings, systemLocales()));
        const body = texts.t(feature === 'notify_ocr_done' ? 'notify_post_ocr_done_body' : 'notify_post_screenshot_body');
        return postFeatureNotification(client, settings, texts, feature, body);
      },
      signKeptWhileHidden: () => {
        client.signCaptureKept().catch((error: unknown) => reportAppDiagnostic('frontend_error', error));
      },
      holdQuitRisk: () => quitRisks.hold('capture-running'),
      report: (operation, error) => reportAppDiagnostic(operation, error),
      waitFrames,
      previewUrl: (png) => (typeof URL.createObjectURL === 'function' ? URL.createObjectURL(new Blob([png as Uint8Array<ArrayBuffer>], { type: 'image/png' })) : null),
      revokePreview: (url) => URL.revokeObjectURL(url),
      joinRecording: (captureId) => sessionRef.current?.joinCapture(captureId) ?? null,
      // Through the page's engine, so the title bar shows the load and every other use shares it.
      ensureLocalEngine: () => engineRef.current?.ensureReady() ?? Promise.reject(new Error('no local engine on this page')),
    };
    return createCaptureRoad(client, host);
  }, [client]);

  useEffect(() => {
    void road.start();
    return () => road.stop();
  }, [road]);

  return <CaptureRoadContext.Provider value={road}>{children}</CaptureRoadContext.Provider>;
}

const NO_VIEW: RoadView = { capture: null, notice: null };
const noRoad = () => () => {};

// The road of this page and its state; null and an empty state outside the provider.
export function useCaptureRoad(): { road: CaptureRoad | null; view: RoadView } {
  const road = useContext(CaptureRoadContext);
  const subscribe = useMemo(() => (road === null ? noRoad : (listener: () => void) => road.subscribe(listener)), [road]);
  const view = useSyncExternalStore(subscribe, () => (road === null ? NO_VIEW : road.view()));
  return { road, view };
}

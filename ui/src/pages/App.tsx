// The application page: the window frame with its title bar and the browse modes.
import { useCallback, useEffect, useInsertionEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { StyleProvider } from '@ant-design/cssinjs';
import ConfigProvider from 'antd/es/config-provider';
import zhCN from 'antd/es/locale/zh_CN';
import enUS from 'antd/es/locale/en_US';
import { Button } from '../chunks/components.js';
import { useClient } from '../client/context';
import { firstReads, firstReadsSettled } from '../boot/firstReads';
import { removeFirstFrame } from '../boot/firstFrame';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { laterStyles, mainStyleCache } from '../styles/styleCache';
import { buildTheme, paletteOf, windowFontFamily } from '../shell/appearance.js';
import { applyDocumentLanguage } from '../i18n/languages.js';
import { LanguageContext, textsFor } from '../i18n/catalog';
import { useSettings } from '../settings/useSettings';
import { answerQuitRequests, quitRisks } from '../quit/useQuitRisk';
import BrowseModeSwitch, { type BrowseRequest, type ViewLoaders } from '../screens/BrowseModeSwitch';
import { fetchStyleChunk, fetchView, loadView, setViewPrerequisite } from '../views/viewLoader';
import { windowPrefetch } from '../views/idlePrefetch';
import { useFirstFrameWait } from './firstFrameWait';
import HistoryView from '../history/HistoryView';
import { PrivacyDisplay, privacyDisplayModeOf } from '../records/privateRows';
import { TagManagerButton } from '../tags/TagManagerButton';
import type { OnDemandDrawerModule } from '../views/OnDemandDrawerButton';
import { SettingsButton } from '../settings/SettingsButton';
import type { SettingsRequest } from '../settings/SettingsPopover';
import { CleanupExportButton } from '../cleanup/CleanupExportButton';
import { StatsButton } from '../stats/StatsButton';
import { LanSyncButton } from '../lan/LanSyncButton';
import { PrivacyButton } from '../privacy/PrivacyButton';
import { AiHistoryButton } from '../aiHistory/AiHistoryButton';
import AiReviewPrompt from '../aiHistory/AiReviewPrompt';
import { FileDropImport } from '../pathRefs/importFiles';
import LanReceivedEvents from '../lan/LanReceivedEvents';
import { LanReceivedMarks } from '../history/lanSyncReceived';
import CaptureControls from '../screens/CaptureControls';
import KeepOnTopToggle from '../views/KeepOnTopToggle';
import ShortcutFlows from '../capture/ShortcutFlows';
import DrawerHost from '../drawer/DrawerHost';
import { CaptureRoadProvider } from '../capture/CaptureRoadProvider';
import { LocalEngineProvider } from '../capture/LocalEngineProvider';
import { RecognitionNotice, RecognitionQueueProvider } from '../capture/RecognitionQueueProvider';
import { RecordingNotice, RecordingSessionProvider } from '../capture/RecordingSessionProvider';
import { installWindowKeys } from '../views/windowKeys';
import { installKeyOrder } from '../views/keyOrder';
import { installTooltipGuard } from '../views/tooltipGuard';
import { hasSettingsDraft } from '../settings/settingsDraft';
import { openLanSyncDrawer } from '../lan/opener';
import { AssistantNavigationContext, navigatorFor } from '../assistant/navigation';
import { OnboardingProvider } from '../onboarding/onboarding';
import OnboardingDialog from '../onboarding/OnboardingDialog';
import AppServiceNotices from './AppServiceNotices';
import { nameNumberSteppers } from '../boot/stepperLabels.js';
import './App.css';

function MinimizeIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M2 6.5h8" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

function MaximizeIcon({ maximized }: { maximized: boolean }) {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true" fill="none">
      {maximized ? (
        <>
          <rect x="2" y="4" width="6" height="6" stroke="currentColor" strokeWidth="1.2" />
          <path d="M4 4V2h6v6H8" stroke="currentColor" strokeWidth="1.2" />
        </>
      ) : (
        <rect x="2" y="2" width="8" height="8" stroke="currentColor" strokeWidth="1.2" />
      )}
    </svg>
  );
}

// The History view is part of this page; the other modes are chunks of their own.
const READY = { history: HistoryView };
const FIRST_FRAME_WAIT_MS = 300;
const VIEWS: ViewLoaders = {
  history: () => Promise.resolve({ default: HistoryView }),
  favorites: () => loadView('FavoritesBrowser'),
  archive: () => loadView('ArchiveBrowser'),
  content: () => loadView('ContentBrowser'),
  pdf: () => loadView('PdfWorkspace'),
  // Kept mounted like every mode once shown: a turn streams on while another mode is in front.
  assistant: () => loadView('AiAssistantView'),
};
const loadTagManager = () => loadView('TagManagerDrawer') as unknown as Promise<OnDemandDrawerModule>;
const fetchTagManager = () => fetchView('TagManagerDrawer');

// Every view, dialog and drawer is drawn with the component styles the first page left out.
setViewPrerequisite(laterStyles);

const reportViewFailure = (error: unknown) => reportAppDiagnostic('frontend_render', error);

export default function App() {
  const client = useClient();
  const currentWindow = useMemo(() => client.currentWindow(), [client]);
  const [maximized, setMaximized] = useState(false);
  const { settings, language, appearance, loaded } = useSettings();
  // The first frame waits a moment for the settings and the History list's first page (asked for
  // early, they answer within a few milliseconds), so the window is drawn once, in its language and
  // theme and with the list's rows, rather than again as each arrives; at once when they answered
  // before the page was mounted (the entry runs it after its first frame, drawn from them).
  const [firstReadsDone, setFirstReadsDone] = useState(firstReads() === null || firstReadsSettled());
  // The number fields' steppers, named in the window's language for assistive tools.
  useEffect(() => nameNumberSteppers(document.body), []);
  useEffect(() => {
    let gone = false;
    firstReads()?.then(() => {
      if (!gone) setFirstReadsDone(true);
    });
    return () => {
      gone = true;
    };
  }, []);
  const drawn = useFirstFrameWait(loaded && firstReadsDone, FIRST_FRAME_WAIT_MS);
  const texts = useMemo(() => textsFor(language), [language]);
  // The texts at the moment a quit is asked about, for the answer's sentence naming what is held.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  // The settings at a group and the content browser at a group, asked for by the recording.
  const [settingsRequest, setSettingsRequest] = useState<SettingsRequest | null>(null);
  const [browseRequest, setBrowseRequest] = useState<BrowseRequest | null>(null);
  const openSettings = useCallback((group: SettingsRequest['group']) => {
    setSettingsRequest((before) => ({ group, serial: (before?.serial ?? 0) + 1 }));
  }, []);
  // The page was loaded again while the settings held unsaved edits (its web process ended): the
  // dialog opens again with them.
  useEffect(() => {
    const group = hasSettingsDraft();
    if (group !== null) openSettings(group);
  }, [openSettings]);
  const openAbout = useCallback(() => openSettings('about'), [openSettings]);
  const openContentGroup = useCallback((groupId: string) => {
    setBrowseRequest((before) => ({ mode: 'content', groupId, serial: (before?.serial ?? 0) + 1 }));
  }, []);
  // Where the assistant's navigation buttons lead.
  const [tagManagerRequest, setTagManagerRequest] = useState<number | undefined>(undefined);
  const navigate = useMemo(() => navigatorFor({
    openSettings,
    showBrowseMode: (mode) => setBrowseRequest((before) => ({ mode, serial: (before?.serial ?? 0) + 1 })),
    openTagManager: () => setTagManagerRequest((n) => (n ?? 0) + 1),
    openLanSync: openLanSyncDrawer,
  }), [openSettings]);
  const theme = useMemo(() => buildTheme(appearance), [appearance.mode, appearance.accent, appearance.surface]);
  // The frame's own texts are drawn in the components' family rather than the boot document's.
  const palette = useMemo(
    () => ({ ...paletteOf(appearance), fontFamily: windowFontFamily() }) as CSSProperties,
    [appearance.mode, appearance.accent, appearance.surface],
  );

  // The document's theme and language are set in the commit, before anything in it reads a layout:
  // set after the first frame, each change restyled and laid out the whole window again (about
  // 100 ms of the first page when the language differs from the boot default).
  useInsertionEffect(() => {
    document.documentElement.setAttribute('data-theme', appearance.mode);
  }, [appearance.mode]);
  // The window's own keys (search, leaving it, undo), keys typed before a click kept where they
  // were typed, and tooltips that give way to clicks and popups.
  useEffect(() => {
    const removeKeys = installWindowKeys(window);
    const removeKeyOrder = installKeyOrder(window);
    const guard = installTooltipGuard(document);
    return () => {
      removeKeys();
      removeKeyOrder();
      guard.remove();
    };
  }, []);
  useInsertionEffect(() => {
    applyDocumentLanguage(language);
  }, [language]);

  useEffect(() => {
    let gone = false;
    const cleanups: Array<() => void> = [];
    const readMaximized = () => {
      currentWindow.isMaximized().then(
        (value) => {
          if (!gone) setMaximized(value);
        },
        () => {},
      );
    };
    readMaximized();
    currentWindow.onResized(readMaximized).then(
      (unlisten) => {
        const end = () => void unlisten().catch(() => {});
        if (gone) end();
        else cleanups.push(end);
      },
      (error: unknown) => reportAppDiagnostic('frontend_error', error),
    );
    cleanups.push(answerQuitRequests(client, quitRisks, (error: unknown) => reportAppDiagnostic('frontend_error', error), () => textsRef.current));
    return () => {
      gone = true;
      for (const end of cleanups) end();
    };
  }, [client, currentWindow]);

  // The entry's picture of the window gives way to the window itself in the commit that draws it,
  // so that the two are never both on screen nor neither.
  useLayoutEffect(() => {
    if (drawn) removeFirstFrame(document);
  }, [drawn]);

  // What the title bar opens is fetched once the window with its first rows is on screen.
  useEffect(() => {
    if (!drawn) return undefined;
    // The later styles' chunk is fetched, not run: run, its entries would stay in the window from
    // its start. The first view, dialog or drawer runs it (the prerequisite above); a menu or a
    // picker the page opens before that generates its own styles, as the library does.
    const remove = windowPrefetch().add(() => fetchStyleChunk().catch(() => {}));
    windowPrefetch().start();
    return remove;
  }, [drawn]);
  if (!drawn) return null;
  const maximizeLabel = texts.t(maximized ? 'window_restore' : 'window_maximize');
  return (
    <LanguageContext.Provider value={language}>
      {/* The component styles come from the build's cache rather than being generated now. */}
      <StyleProvider cache={mainStyleCache()}>
      <ConfigProvider theme={theme} locale={language === 'en_US' ? enUS : zhCN}>
        {/* The onboarding state, for the introduction, the tips and the copies of every view and drawer. */}
        <OnboardingProvider>
        {/* Captures end as records shown in a drawer of their own, over whichever view is open. */}
        <LocalEngineProvider>
        {/* Collected images and the drawer's "Recognise text" share one queue. */}
        <RecognitionQueueProvider settings={settings}>
        {/* The lists and the drawer over them show private records by the same setting. */}
        <PrivacyDisplay.Provider value={privacyDisplayModeOf(settings)}>
        <DrawerHost>
        <RecordingSessionProvider
          settings={settings}
          language={language}
          theme={appearance.mode}
          onOpenSettings={openSettings}
          onOpenContentGroup={openContentGroup}
        >
        <CaptureRoadProvider settings={settings}>
        <AssistantNavigationContext.Provider value={navigate}>
        <div className="app-frame" style={palette} data-theme={appearance.mode}>
          <header className="app-titlebar" data-drag-region="deep">
            <span className="app-title">Tovaline</span>
            <div className="app-titlebar-strip" data-drag-region="" />
            <div className="app-titlebar-tools" data-drag-region="false">
              {/* Its words while files are dragged over the window come and go left of the controls. */}
              <FileDropImport />
              <CaptureControls />
              <LanSyncButton />
              <StatsButton />
              <PrivacyButton />
              <AiHistoryButton />
              <AiReviewPrompt />
              <CleanupExportButton />
              <SettingsButton request={settingsRequest} />
              <TagManagerButton load={loadTagManager} fetch={fetchTagManager} {...(tagManagerRequest !== undefined ? { openRequest: tagManagerRequest } : {})} />
            </div>
            <div className="app-window-controls" data-drag-region="false">
              <KeepOnTopToggle />
              <Button
                type="text"
                size="small"
                data-drag-region="false"
                aria-label={texts.t('window_minimize')}
                title={texts.t('window_minimize')}
                icon={<MinimizeIcon />}
                onClick={() => void currentWindow.minimize()}
              />
              <Button
                type="text"
                size="small"
                data-drag-region="false"
                aria-label={maximizeLabel}
                title={maximizeLabel}
                icon={<MaximizeIcon maximized={maximized} />}
                onClick={() => void currentWindow.toggleMaximize()}
              />
            </div>
          </header>
          <main className="app-workspace">
            <div className="floating-notices">
              <ShortcutFlows />
              <RecordingNotice />
              <RecognitionNotice />
              <LanReceivedEvents settings={settings} />
              <AppServiceNotices settings={settings} onOpenAbout={openAbout} />
            </div>
            <LanReceivedMarks settings={settings}>
            <BrowseModeSwitch views={VIEWS} ready={READY} request={browseRequest} onLoadError={reportViewFailure} />
            </LanReceivedMarks>
          </main>
          <OnboardingDialog />
        </div>
        </AssistantNavigationContext.Provider>
        </CaptureRoadProvider>
        </RecordingSessionProvider>
        </DrawerHost>
        </PrivacyDisplay.Provider>
        </RecognitionQueueProvider>
        </LocalEngineProvider>
        </OnboardingProvider>
      </ConfigProvider>
      </StyleProvider>
    </LanguageContext.Provider>
  );
}

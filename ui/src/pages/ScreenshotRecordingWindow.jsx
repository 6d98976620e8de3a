// The recording HUD page: shows the latest snapshot of the main window's recording session and
// sends the user's actions back. It wraps itself in the provider with the snapshot's theme.
import { useEffect, useMemo, useRef, useState } from 'react';
import ConfigProvider from 'antd/es/config-provider';
import zhCN from 'antd/es/locale/zh_CN';
import { applyDocumentLanguage, resolveLanguage } from '../i18n/languages.js';
import { getCurrentWindow, invoke, listen } from '../shell/core.js';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { buildTheme, DEFAULT_ACCENT, DEFAULT_SURFACE } from '../shell/appearance.js';
import {
  applySnapshotToRoot, createRecordingHudController, themeMode, wantsHudShown,
} from '../capture/screenshotRecording.js';
import RecordingHud from '../capture/RecordingHud.jsx';

export default function ScreenshotRecordingWindow() {
  const [view, setView] = useState({ snapshot: null, controlError: false });
  const controller = useRef(null);
  const { snapshot, controlError } = view;

  useEffect(() => {
    const hud = createRecordingHudController({ call: invoke, listen, onChange: setView });
    controller.current = hud;
    hud.start();
    return () => {
      hud.dispose();
      controller.current = null;
    };
  }, []);

  useEffect(() => {
    if (snapshot === null) return;
    applySnapshotToRoot(document.documentElement, snapshot, (language) => applyDocumentLanguage(language));
    // After the commit of this snapshot's render: acknowledge it (once per pair while shown).
    controller.current?.rendered(snapshot);
  }, [snapshot]);

  const mode = themeMode(snapshot);
  const theme = useMemo(() => buildTheme({ mode, accent: DEFAULT_ACCENT, surface: DEFAULT_SURFACE }), [mode]);
  const locale = snapshot !== null && resolveLanguage(snapshot.language) === 'zh_CN' ? zhCN : undefined;

  if (!wantsHudShown(snapshot)) return null;
  const onAction = (action) => {
    controller.current?.action(action).catch((error) => reportAppDiagnostic('frontend_error', error));
  };
  const onGripPress = () => {
    getCurrentWindow().startDragging().catch(() => {});
  };
  return (
    <ConfigProvider theme={theme} locale={locale}>
      <RecordingHud snapshot={snapshot} controlError={controlError} onAction={onAction} onGripPress={onGripPress} />
    </ConfigProvider>
  );
}

// The application page: the window frame with its title bar and the workspace.
import { useEffect, useMemo, useState } from 'react';
import ConfigProvider from 'antd/es/config-provider';
import zhCN from 'antd/es/locale/zh_CN';
import { Button } from '../chunks/components.js';
import { getCurrentWindow, invoke, listen } from '../shell/core.js';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { buildTheme, DEFAULT_ACCENT, DEFAULT_SURFACE } from '../shell/appearance.js';
import { t } from '../i18n/texts.js';
import './App.css';

const QUIT_REQUEST_EVENT = 'application-quit-requested';

function MinimizeIcon() {
  return (
    <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M2 6.5h8" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

function MaximizeIcon({ maximized }) {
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

// Subscribes for the life of the effect; an unsubscribe that arrives after take-down runs at once.
function subscribe(subscription, cleanups, isGone) {
  subscription.then(
    (unlisten) => {
      const end = () => unlisten().catch(() => {});
      if (isGone()) end();
      else cleanups.push(end);
    },
    (error) => reportAppDiagnostic('frontend_error', error),
  );
}

export default function App() {
  const currentWindow = useMemo(() => getCurrentWindow(), []);
  const [maximized, setMaximized] = useState(false);
  const theme = useMemo(() => buildTheme({ mode: 'dark', accent: DEFAULT_ACCENT, surface: DEFAULT_SURFACE }), []);

  useEffect(() => {
    document.documentElement.setAttribute('data-theme', 'dark');
  }, []);

  useEffect(() => {
    let gone = false;
    const cleanups = [];
    const isGone = () => gone;
    const readMaximized = () => {
      currentWindow.isMaximized().then(
        (value) => {
          if (!gone) setMaximized(value === true);
        },
        () => {},
      );
    };
    readMaximized();
    subscribe(currentWindow.onResized(readMaximized), cleanups, isGone);
    subscribe(
      listen(QUIT_REQUEST_EVENT, (message) => {
        // The payload is the request's serial itself, a bare number.
        const serial = message?.payload;
        invoke('answer_quit_request', { serial, busy: false }).catch((error) =>
          reportAppDiagnostic('frontend_error', error));
      }),
      cleanups,
      isGone,
    );
    return () => {
      gone = true;
      for (const end of cleanups) end();
    };
  }, [currentWindow]);

  const maximizeLabel = t(maximized ? 'window_restore' : 'window_maximize');
  return (
    <ConfigProvider theme={theme} locale={zhCN}>
      <div className="app-frame">
        <header className="app-titlebar" data-drag-region="deep">
          <span className="app-title">Tovaline</span>
          <div className="app-titlebar-strip" data-drag-region="" />
          <div className="app-window-controls" data-drag-region="false">
            <Button
              type="text"
              size="small"
              data-drag-region="false"
              aria-label={t('window_minimize')}
              title={t('window_minimize')}
              icon={<MinimizeIcon />}
              onClick={() => currentWindow.minimize()}
            />
            <Button
              type="text"
              size="small"
              data-drag-region="false"
              aria-label={maximizeLabel}
              title={maximizeLabel}
              icon={<MaximizeIcon maximized={maximized} />}
              onClick={() => currentWindow.toggleMaximize()}
            />
          </div>
        </header>
        <main className="app-workspace" />
      </div>
    </ConfigProvider>
  );
}

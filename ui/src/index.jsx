// The entry module of every window: boot-time guards, the window's root attributes and its page.
import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import ConfigProvider from 'antd/es/config-provider';
import zhCN from 'antd/es/locale/zh_CN';
import { registerDateLocales } from './chunks/dayjs.js';
import { applyDocumentLanguage, documentLanguage } from './i18n/languages.js';
import { applyRootAttributes, windowKind } from './shell/labels.js';
import { currentWindowLabel } from './shell/core.js';
import { defaultClient } from './client/context';
import { askFirstReads } from './boot/firstReads';
import { installErrorReporting, reportAppDiagnostic } from './shell/reporter.js';
import { darkTheme, windowFontFamily } from './shell/appearance.js';
import { loadPage } from './chunks/runtime.js';
import { blockDeveloperKeys } from './boot/developerKeys.js';
import { mountPage } from './boot/mountPage.js';
import { nativeMessage } from './boot/nativeMessages.js';
import './styles/index.css';

// The page modules of this build ({file, deps, css} or null), filled in by the build.
const PAGES = typeof __TOVALINE_PAGES__ === 'object' && __TOVALINE_PAGES__ !== null ? __TOVALINE_PAGES__ : {};
const page = (name) => () => loadPage(name, PAGES[name] ?? null);
// The on-demand views' table, for the chunks built before the views (see views/viewLoader.ts).
if (typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null) globalThis.__tovalineViews = __TOVALINE_VIEWS__;

function boot() {
  registerDateLocales();
  applyDocumentLanguage('zh_CN');
  installErrorReporting(window);
  blockDeveloperKeys(document);
  const label = currentWindowLabel();
  applyRootAttributes(document.documentElement, label);
  // The main window's reads go out before its page module is even fetched.
  if (windowKind(label) === 'application') askFirstReads(defaultClient());
  // Not awaited: a capture page that cannot be loaded ends as an unhandled rejection, which the
  // reporter records.
  mountPage({
    label,
    container: document.getElementById('root'),
    createRoot,
    h: createElement,
    load: {
      recording: page('ScreenshotRecordingWindow'),
      frozen: page('FrozenCaptureWindow'),
      scroll: page('ScrollCaptureWindow'),
      failure: page('MainWindowFailure'),
      app: page('App'),
    },
    Provider: ConfigProvider,
    // Made when a page is drawn in it, not before its module is asked for (finding the theme's
    // family list lays text out).
    get providerProps() {
      return { theme: darkTheme(), locale: zhCN };
    },
    report: reportAppDiagnostic,
    message: (key) => nativeMessage(key, documentLanguage()),
    reload: () => window.location.reload(),
  });
  // The window's family list is found while its page module is on its way.
  if (windowKind(label) === 'application') windowFontFamily();
}

boot();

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
import { askFirstReads, firstAnswers, firstReads } from './boot/firstReads';
import { removeFirstFrame, showFirstFrame, windowFrameEnvironment } from './boot/firstFrame';
import { installErrorReporting, reportAppDiagnostic } from './shell/reporter.js';
import { darkTheme, windowFontFamily } from './shell/appearance.js';
import { loadPage, preloadPage } from './chunks/runtime.js';
import { blockDeveloperKeys } from './boot/developerKeys.js';
import { mountPage } from './boot/mountPage.js';
import { nativeMessage } from './boot/nativeMessages.js';
import { mark } from './boot/marks.js';
import './styles/index.css';
import './styles/windowFrame.css';

// The page modules of this build ({file, deps, css} or null), filled in by the build.
const PAGES = typeof __TOVALINE_PAGES__ === 'object' && __TOVALINE_PAGES__ !== null ? __TOVALINE_PAGES__ : {};
const page = (name) => () => loadPage(name, PAGES[name] ?? null);
// The longest the main window's page module waits for its first frame to be on screen.
const FIRST_FRAME_LIMIT_MS = 150;
// The on-demand views' table, for the chunks built before the views (see views/viewLoader.ts).
if (typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null) globalThis.__tovalineViews = __TOVALINE_VIEWS__;

function boot() {
  mark('boot');
  registerDateLocales();
  applyDocumentLanguage('zh_CN');
  installErrorReporting(window);
  blockDeveloperKeys(document);
  const label = currentWindowLabel();
  applyRootAttributes(document.documentElement, label);
  // The main window's reads go out before its page module is even fetched.
  let firstFrame = Promise.resolve();
  if (windowKind(label) === 'application') {
    askFirstReads(defaultClient());
    // Their answers are drawn as the window's first frame at once, until the page draws its own.
    // The page module is fetched and compiled meanwhile, and run, with the failure page that holds
    // the boundary it is drawn in, once that frame is on screen: run sooner, their code held back
    // the answers' delivery and the frame's paint.
    firstFrame = showFirstFrame(firstReads().then(() => {
      mark('first-reads');
      return firstAnswers();
    }), windowFrameEnvironment, FIRST_FRAME_LIMIT_MS).then(() => mark('first-frame'));
    preloadPage(PAGES.App ?? null);
  }
  const failure = () => firstFrame.then(page('MainWindowFailure'));
  const app = () => firstFrame.then(page('App')).then((module) => {
    mark('page-loaded');
    return module;
  });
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
      failure,
      app,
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
    failed: () => removeFirstFrame(document),
    mark,
  });
  // The window's family list is found while the first reads are on their way: the first frame is
  // drawn in it.
  if (windowKind(label) === 'application') windowFontFamily();
}

boot();

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as esbuild from 'esbuild';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));

// The capture pages and their views, bundled for Node with one React, rendered to markup without a DOM.
const ENTRY = `
export { renderToStaticMarkup } from 'react-dom/server';
export { createElement, isValidElement } from 'react';
export { default as FrozenCaptureWindow } from './src/pages/FrozenCaptureWindow.jsx';
export { default as ScreenshotRecordingWindow } from './src/pages/ScreenshotRecordingWindow.jsx';
export { default as ScrollCaptureSelector } from './src/capture/ScrollCaptureSelector.jsx';
export { default as RecordingHud } from './src/capture/RecordingHud.jsx';
`;

function snapshot(overrides = {}) {
  return {
    epoch: 1, revision: 1, sessionId: 'rec-1',
    sources: { screenshot: true, paste: false, path_reference: false, clipboard: false },
    items: [], phase: 'recording', mode: null, count: 4, readyCount: 3, pendingCount: 1,
    capturePending: false, hudVisible: true, hudExpanded: false, hideOnCapture: false, showTooltips: true,
    language: 'en_US', shortcut: 'Alt+Shift+A', theme: 'dark', ...overrides,
  };
}

// Every element of a rendered tree whose props satisfy `test`, calling function components that use
// no hooks (the HUD view is one) to see what they render.
function findElements(m, node, test, found = []) {
  if (Array.isArray(node)) {
    for (const child of node) findElements(m, child, test, found);
  } else if (m.isValidElement(node)) {
    if (test(node.props)) found.push(node);
    findElements(m, node.props.children, test, found);
  }
  return found;
}

describe('capture page views', () => {
  let work;
  let m;

  before(async () => {
    work = await mkdtemp(path.join(tmpdir(), 'tovaline-capture-pages-'));
    const result = await esbuild.build({
      stdin: { contents: ENTRY, resolveDir: UI_DIR, loader: 'js' },
      absWorkingDir: UI_DIR,
      bundle: true,
      format: 'esm',
      platform: 'node',
      jsx: 'automatic',
      loader: { '.js': 'jsx', '.jsx': 'jsx', '.css': 'empty' },
      define: { 'process.env.NODE_ENV': '"production"' },
      // The server renderer is CommonJS that requires Node's own modules.
      banner: { js: "import { createRequire as __createRequire } from 'node:module'; const require = __createRequire(import.meta.url);" },
      logLevel: 'silent',
      write: false,
    });
    const file = path.join(work, 'pages.mjs');
    await writeFile(file, result.outputFiles[0].contents);
    m = await import(pathToFileURL(file).href);
  });
  after(() => rm(work, { recursive: true, force: true }));

  it('renders the selector as one transparent layer of class "scroll-capture-selector", saying what to do', () => {
    const html = m.renderToStaticMarkup(m.createElement(m.ScrollCaptureSelector, {
      kind: 'frozen', displayWidth: 2880, displayHeight: 1800, scaleFactor: 2,
    }));
    assert.match(html, /^<div class="scroll-capture-selector" data-selector-kind="frozen" style="[^"]*background:transparent[^"]*"><div class="scroll-capture-selector-hint" role="note" style="[^"]*">拖动选择区域 · 回车或双击开始 · Esc 取消<\/div><\/div>$/);
  });

  it('shows nothing before the capture pages have started', () => {
    const bridge = {
      context: () => assert.fail('called during render'), preview: () => assert.fail('preview'),
      ready: () => assert.fail('ready'), confirm: () => assert.fail('confirm'), cancel: () => assert.fail('cancel'),
    };
    assert.equal(m.renderToStaticMarkup(m.createElement(m.FrozenCaptureWindow, { bridge })), '');
    assert.equal(m.renderToStaticMarkup(m.createElement(m.ScreenshotRecordingWindow)), '');
  });

  it('offers expand when collapsed and collapse when expanded, with the other four actions', () => {
    const actionsOf = (s) => findElements(m, m.RecordingHud({ snapshot: s, controlError: false, onAction: () => {}, onGripPress: () => {} }),
      (props) => typeof props['data-recording-action'] === 'string').map((e) => e.props['data-recording-action']);
    assert.deepEqual(actionsOf(snapshot({ hudExpanded: false })).sort(), ['clear', 'dismiss', 'expand', 'finish', 'settings']);
    assert.deepEqual(actionsOf(snapshot({ hudExpanded: true })).sort(), ['clear', 'collapse', 'dismiss', 'finish', 'settings']);
  });

  it('hands each button its own action and the grip a left press only', () => {
    const sent = [];
    let grips = 0;
    const tree = m.RecordingHud({ snapshot: snapshot(), controlError: false, onAction: (a) => sent.push(a), onGripPress: () => { grips += 1; } });
    for (const button of findElements(m, tree, (props) => typeof props['data-recording-action'] === 'string')) {
      button.props.onClick();
      assert.equal(sent.at(-1), button.props['data-recording-action']);
    }
    assert.equal(sent.length, 5);
    const [grip] = findElements(m, tree, (props) => props.className === 'screenshot-recording-grip');
    grip.props.onMouseDown({ button: 2 });
    grip.props.onMouseDown({ button: 0 });
    assert.equal(grips, 1);
  });

  it('renders the phase, counts and the latest three items in the snapshot language', () => {
    const items = [1, 2, 3, 4].map((n) => ({
      id: `i${n}`, kind: n === 4 ? 'clipboard' : 'screenshot', status: n === 3 ? 'failed' : 'ready',
      preview: n === 2 ? 'data:image/png;base64,AAAA' : '', text: n === 4 ? 'copied words' : null, format: 'png',
    }));
    const html = m.renderToStaticMarkup(m.createElement(m.RecordingHud, {
      snapshot: snapshot({ hudExpanded: true, items }), controlError: false, onAction: () => {}, onGripPress: () => {},
    }));
    assert.match(html, /Screenshot recording/);
    assert.match(html, />Recording</);
    assert.match(html, /4 collected · 3 ready · 1 processing</);
    // The shortcut has its own line, clear of the panel's border.
    assert.match(html, /<p class="screenshot-recording-shortcut">Shortcut Alt\+Shift\+A<\/p>/);
    assert.equal((html.match(/<li class="screenshot-recording-item"/g) ?? []).length, 3);
    assert.ok(html.includes('src="data:image/png;base64,AAAA"'));
    assert.match(html, />Clipboard</);
    assert.match(html, />copied words</);
    assert.match(html, /data-status="failed"[^]*>Failed</);
    assert.ok(!html.includes('role="alert"'));

    const zh = m.renderToStaticMarkup(m.createElement(m.RecordingHud, {
      snapshot: snapshot({ language: 'zh_CN', showTooltips: false }), controlError: true, onAction: () => {}, onGripPress: () => {},
    }));
    assert.match(zh, /截图录制/);
    assert.match(zh, /role="alert">录制控制暂时不可用</);
    assert.ok(!zh.includes('title='), 'no tooltips when the snapshot turns them off');
  });

  it('shows a finishing session with its finish spent and the others at hand', () => {
    for (const [language, word] of [['en_US', 'Finishing'], ['zh_CN', '正在完成']]) {
      const tree = m.RecordingHud({ snapshot: snapshot({ phase: 'finishing', language }), controlError: false, onAction: () => {}, onGripPress: () => {} });
      const disabled = findElements(m, tree, (props) => typeof props['data-recording-action'] === 'string')
        .filter((e) => e.props.disabled === true).map((e) => e.props['data-recording-action']);
      assert.deepEqual(disabled, ['finish'], language);
      const html = m.renderToStaticMarkup(m.createElement(m.RecordingHud, { snapshot: snapshot({ phase: 'finishing', language }), controlError: false, onAction: () => {}, onGripPress: () => {} }));
      assert.ok(html.includes(`>${word}<`), language);
      assert.match(html, /data-phase="finishing"[^>]*data-count="4"/);
    }
  });
});

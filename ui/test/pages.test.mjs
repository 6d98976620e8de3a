import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { rootAttributesFor, applyRootAttributes, scrollCaptureRole, windowKind } from '../src/shell/labels.js';
import { mountPage } from '../src/boot/mountPage.js';
import { nativeMessage } from '../src/boot/nativeMessages.js';

describe('window kind by label', () => {
  const cases = [
    ['main', 'application'],
    ['Main', 'application'],
    ['screenshot-recording', 'recording'],
    ['screenshot-recording-2', 'application'],
    ['frozen-capture-', 'frozen'],
    ['frozen-capture-cap-1700000000000-42-1-0', 'frozen'],
    ['frozen-capture', 'application'],
    ['scroll-capture-selector', 'selector'],
    ['scroll-capture-selector-scroll-3', 'selector'],
    ['scroll-capture-selector3', 'application'],
    ['scroll-capture-selector-3', 'application'],
    ['scroll-capture-hud', 'hud'],
    ['scroll-capture-hud-scroll-12', 'hud'],
    ['scroll-capture-hud7', 'application'],
    ['scroll-capture-hud-7', 'application'],
    ['scroll-capture-frame-top', 'frame'],
    ['scroll-capture-frame-left-scroll-1', 'frame'],
    ['scroll-capture-frame-anything', 'frame'],
    ['scroll-capture-frame', 'application'],
    ['', 'application'],
  ];
  for (const [label, kind] of cases) {
    it(`${JSON.stringify(label)} -> ${kind}`, () => assert.equal(windowKind(label), kind));
  }

  it('gives scroll-capture roles only to selector, HUD and frame labels', () => {
    assert.equal(scrollCaptureRole('scroll-capture-hud-scroll-1'), 'hud');
    assert.equal(scrollCaptureRole('scroll-capture-frame-bottom'), 'frame');
    assert.equal(scrollCaptureRole('frozen-capture-x-0'), null);
    assert.equal(scrollCaptureRole('main'), null);
  });
});

describe('root attributes', () => {
  const cases = [
    ['main', []],
    ['screenshot-recording', [['data-screenshot-recording-window', 'true']]],
    ['frozen-capture-abc-1', [['data-scroll-capture-prewarm', 'selector'], ['data-theme', 'dark'], ['data-scroll-capture-window', 'frozen-capture-abc-1']]],
    ['scroll-capture-selector', [['data-scroll-capture-prewarm', 'selector'], ['data-theme', 'dark'], ['data-scroll-capture-window', 'scroll-capture-selector']]],
    ['scroll-capture-hud', [['data-theme', 'dark'], ['data-scroll-capture-window', 'scroll-capture-hud']]],
    ['scroll-capture-frame-top', [['data-scroll-capture-window', 'scroll-capture-frame-top']]],
    ['scroll-capture-hud-1', []],
  ];
  for (const [label, attributes] of cases) {
    it(`${label}`, () => {
      assert.deepEqual(rootAttributesFor(label), attributes);
      const set = new Map();
      applyRootAttributes({ setAttribute: (name, value) => set.set(name, value) }, label);
      assert.deepEqual([...set], attributes);
    });
  }
});

// A page environment whose loaders and root the test controls.
function environment(label, overrides = {}) {
  const rendered = [];
  const reports = [];
  const loaded = [];
  const failed = [];
  const module = (name, extra = {}) => () => {
    loaded.push(name);
    return Promise.resolve({ default: name, ...extra });
  };
  const env = {
    label,
    container: 'root-element',
    createRoot: (container) => {
      assert.equal(container, 'root-element');
      return { render: (element) => rendered.push(element) };
    },
    h: (type, props, ...children) => ({ type, props: props ?? null, children }),
    load: {
      recording: module('ScreenshotRecordingWindow'),
      frozen: module('FrozenCaptureWindow'),
      scroll: module('ScrollCaptureWindow'),
      failure: module('MainWindowFailure', { MainWindowBoundary: 'MainWindowBoundary' }),
      app: module('App'),
      ...overrides,
    },
    Provider: 'Provider',
    providerProps: { theme: 'dark' },
    report: (operation, error) => reports.push([operation, error]),
    message: (key) => nativeMessage(key, 'en_US'),
    reload: () => {},
    failed: () => failed.push(label),
  };
  return { env, rendered, reports, loaded, failed };
}

describe('mountPage', () => {
  it('mounts the page of each window kind', async () => {
    const cases = [
      ['screenshot-recording', { type: 'ScreenshotRecordingWindow', props: null, children: [] }],
      ['frozen-capture-c-0', { type: 'Provider', props: { theme: 'dark' }, children: [{ type: 'FrozenCaptureWindow', props: null, children: [] }] }],
      ['scroll-capture-selector', { type: 'Provider', props: { theme: 'dark' }, children: [{ type: 'ScrollCaptureWindow', props: null, children: [] }] }],
      ['scroll-capture-hud-scroll-2', { type: 'Provider', props: { theme: 'dark' }, children: [{ type: 'ScrollCaptureWindow', props: null, children: [] }] }],
      ['scroll-capture-frame-top', { type: 'ScrollCaptureWindow', props: { initialRole: 'frame' }, children: [] }],
      ['main', { type: 'MainWindowBoundary', props: null, children: [{ type: 'App', props: null, children: [] }] }],
      ['scroll-capture-hud-7', { type: 'MainWindowBoundary', props: null, children: [{ type: 'App', props: null, children: [] }] }],
    ];
    for (const [label, expected] of cases) {
      const { env, rendered, reports, failed } = environment(label);
      await mountPage(env);
      assert.deepEqual(rendered, [expected], label);
      assert.deepEqual(reports, []);
      assert.deepEqual(failed, []);
    }
  });

  it('loads the failure page and the application page together', async () => {
    let releaseApp;
    const { env, loaded, rendered } = environment('main', {
      app: () => {
        loaded.push('App');
        return new Promise((resolve) => { releaseApp = () => resolve({ default: 'App' }); });
      },
    });
    const mounting = mountPage(env);
    assert.deepEqual(loaded, ['MainWindowFailure', 'App']);
    assert.equal(rendered.length, 0);
    releaseApp();
    await mounting;
    assert.equal(rendered.length, 1);
  });

  it('shows the failure page when the application page cannot be loaded', async () => {
    const failure = new TypeError('Importing a module script failed.');
    const { env, rendered, reports, failed } = environment('main', { app: () => Promise.reject(failure) });
    await mountPage(env);
    assert.deepEqual(rendered, [{ type: 'MainWindowFailure', props: null, children: [] }]);
    assert.deepEqual(reports, [['frontend_render', failure]]);
    assert.deepEqual(failed, ['main']);
  });

  it('shows the inline failure page when the failure page cannot be loaded', async () => {
    const failure = new TypeError('Importing a module script failed.');
    let reloaded = 0;
    const { env, rendered, reports, failed } = environment('main', { failure: () => Promise.reject(failure) });
    env.reload = () => { reloaded += 1; };
    await mountPage(env);
    assert.deepEqual(reports, [['frontend_render', failure]]);
    assert.deepEqual(failed, ['main']);
    const [page] = rendered;
    assert.equal(page.type, 'main');
    assert.deepEqual(page.props, { className: 'main-window-failure', role: 'alert' });
    const [paragraph, button] = page.children;
    assert.deepEqual(paragraph, { type: 'p', props: null, children: ['Tovaline could not display the main window'] });
    assert.equal(button.type, 'button');
    assert.equal(button.props.type, 'button');
    assert.deepEqual(button.children, ['Reload interface']);
    button.props.onClick();
    assert.equal(reloaded, 1);
  });

  it('lets a capture page that cannot be loaded fail the mount', async () => {
    const failure = new TypeError("'text/html' is not a valid JavaScript MIME type.");
    for (const [label, loader] of [['frozen-capture-a-0', 'frozen'], ['scroll-capture-hud', 'scroll'], ['screenshot-recording', 'recording']]) {
      const { env, rendered, reports } = environment(label, { [loader]: () => Promise.reject(failure) });
      await assert.rejects(mountPage(env), failure);
      assert.deepEqual(rendered, []);
      assert.deepEqual(reports, []);
    }
  });

  it('takes the inline failure texts from the native messages', () => {
    assert.equal(nativeMessage('main_window_failed', 'zh_CN'), 'Tovaline 界面出现错误');
    assert.equal(nativeMessage('reload_interface', 'zh-cn'), '重新加载界面');
    assert.equal(nativeMessage('reload_interface', 'en'), 'Reload interface');
  });
});

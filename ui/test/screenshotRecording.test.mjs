import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  actionArguments, applySnapshotToRoot, createRecordingHudController, isRecordingSnapshot, RECORDING_ACTIONS,
  RECORDING_TEXTS, recordingText, replacesSnapshot, resizeAction, visibleItems, vocabularyText, wantsHudShown,
} from '../src/capture/screenshotRecording.js';

// A snapshot as the native side writes it: all 18 keys.
function snapshot(overrides = {}) {
  return {
    epoch: 5,
    revision: 9,
    sessionId: 'rec-1',
    sources: { screenshot: true, paste: false, path_reference: false, clipboard: false },
    items: [],
    phase: 'recording',
    mode: null,
    count: 0,
    readyCount: 0,
    pendingCount: 0,
    capturePending: false,
    hudVisible: true,
    hudExpanded: false,
    hideOnCapture: false,
    showTooltips: true,
    language: 'zh_CN',
    shortcut: 'Alt+Shift+A',
    theme: 'dark',
    ...overrides,
  };
}

const item = (id, overrides = {}) => ({ id, kind: 'screenshot', status: 'ready', preview: '', text: null, format: 'png', ...overrides });

describe('snapshot order and visibility', () => {
  it('replaces the current snapshot unless it is newer', () => {
    const stored = snapshot({ epoch: 5, revision: 9 });
    const cases = [
      [{ epoch: 5, revision: 9 }, true],
      [{ epoch: 5, revision: 10 }, true],
      [{ epoch: 5, revision: 8 }, false],
      [{ epoch: 6, revision: 0 }, true],
      [{ epoch: 4, revision: 100 }, false],
    ];
    for (const [pair, accepted] of cases) assert.equal(replacesSnapshot(snapshot(pair), stored), accepted, JSON.stringify(pair));
    assert.equal(replacesSnapshot(snapshot({ epoch: 0, revision: 0 }), null), true);
  });

  it('shows the HUD only for a visible, non-idle snapshot that is not hidden for a capture', () => {
    const cases = [
      [{}, true],
      [{ phase: 'idle' }, false],
      [{ phase: 'Idle' }, true],
      [{ hudVisible: false }, false],
      [{ hideOnCapture: true, capturePending: true }, false],
      [{ hideOnCapture: true, capturePending: false }, true],
      [{ hideOnCapture: false, capturePending: true }, true],
    ];
    for (const [overrides, shown] of cases) assert.equal(wantsHudShown(snapshot(overrides)), shown, JSON.stringify(overrides));
    assert.equal(wantsHudShown(null), false);
  });

  it('takes only snapshots with the fields the HUD reads', () => {
    assert.equal(isRecordingSnapshot(snapshot()), true);
    assert.equal(isRecordingSnapshot(snapshot({ sessionId: undefined, mode: undefined })), true);
    for (const broken of [null, [], snapshot({ epoch: -1 }), snapshot({ revision: 1.5 }), snapshot({ phase: 3 }),
      snapshot({ items: {} }), snapshot({ items: [null] }), snapshot({ hudVisible: 'true' }), snapshot({ count: -2 })]) {
      assert.equal(isRecordingSnapshot(broken), false, JSON.stringify(broken));
    }
  });

  it('lists the latest three items', () => {
    const items = ['a', 'b', 'c', 'd', 'e'].map((id) => item(id));
    assert.deepEqual(visibleItems(snapshot({ items })).map((i) => i.id), ['c', 'd', 'e']);
    assert.deepEqual(visibleItems(snapshot({ items: items.slice(0, 2) })).map((i) => i.id), ['a', 'b']);
  });
});

describe('recording actions', () => {
  it('sends each action with the snapshot session', () => {
    for (const action of ['clear', 'finish', 'expand', 'collapse', 'dismiss', 'settings']) {
      assert.deepEqual(actionArguments(action, snapshot()), { action, sessionId: 'rec-1' });
    }
    assert.deepEqual(RECORDING_ACTIONS, ['clear', 'finish', 'expand', 'collapse', 'dismiss', 'settings']);
    assert.deepEqual(actionArguments('collapse', snapshot({ sessionId: null })), { action: 'collapse', sessionId: '' });
    assert.throws(() => actionArguments('Clear', snapshot()), /Unknown recording action: Clear/);
  });

  it('expands a collapsed HUD and collapses an expanded one', () => {
    assert.equal(resizeAction(snapshot({ hudExpanded: false })), 'expand');
    assert.equal(resizeAction(snapshot({ hudExpanded: true })), 'collapse');
  });
});

describe('root element for a snapshot', () => {
  function fakeRoot() {
    const attributes = new Map();
    const classes = new Set(['keep']);
    return {
      attributes,
      classes,
      setAttribute: (name, value) => attributes.set(name, value),
      classList: { toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)) },
    };
  }

  it('sets the theme, the tooltip class and the language', () => {
    const root = fakeRoot();
    const languages = [];
    applySnapshotToRoot(root, snapshot({ theme: 'light', showTooltips: false, language: 'en_US' }), (l) => languages.push(l));
    assert.equal(root.attributes.get('data-theme'), 'light');
    assert.deepEqual([...root.classes].sort(), ['keep', 'no-tooltips']);
    applySnapshotToRoot(root, snapshot({ theme: 'dark', showTooltips: true }), (l) => languages.push(l));
    assert.equal(root.attributes.get('data-theme'), 'dark');
    assert.deepEqual([...root.classes], ['keep']);
    applySnapshotToRoot(root, snapshot({ theme: 'system' }), () => {});
    assert.equal(root.attributes.get('data-theme'), 'dark');
    assert.deepEqual(languages, ['en_US', 'zh_CN']);
  });
});

// A fake shell: `listen` and `call` as the page uses them, with answers the test controls.
function fakeShell({ snapshotAnswer = null, listenFails = false, showFails = false } = {}) {
  const calls = [];
  const changes = [];
  let handler = null;
  let unlistened = 0;
  const shell = {
    calls,
    changes,
    get unlistened() { return unlistened; },
    emit: (payload) => handler({ event: 'screenshot-recording-state', id: 3, payload }),
    listen: async (event, h) => {
      calls.push(['listen', event]);
      if (listenFails) throw 'not allowed';
      handler = h;
      return async () => { unlistened += 1; };
    },
    call: async (command, args) => {
      calls.push([command, args]);
      if (command === 'get_screenshot_recording_hud') {
        if (snapshotAnswer instanceof Error) throw snapshotAnswer;
        return typeof snapshotAnswer === 'function' ? snapshotAnswer() : snapshotAnswer;
      }
      if (command === 'show_screenshot_recording_hud' && showFails) throw 'channel closed';
      return null;
    },
  };
  const controller = createRecordingHudController({ call: shell.call, listen: shell.listen, onChange: (view) => changes.push(view) });
  return { shell, controller };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const showCalls = (shell) => shell.calls.filter(([command]) => command === 'show_screenshot_recording_hud').map(([, args]) => args);

describe('recording HUD controller', () => {
  it('subscribes before it reads the snapshot', async () => {
    const first = snapshot();
    const { shell, controller } = fakeShell({ snapshotAnswer: first });
    await controller.start();
    assert.deepEqual(shell.calls, [['listen', 'screenshot-recording-state'], ['get_screenshot_recording_hud', {}]]);
    assert.deepEqual(shell.changes, [{ snapshot: first, controlError: false }]);
  });

  it('shows nothing until a snapshot arrives', async () => {
    const { shell, controller } = fakeShell({ snapshotAnswer: null });
    await controller.start();
    assert.deepEqual(shell.changes, []);
    const later = snapshot({ epoch: 1, revision: 0 });
    shell.emit(later);
    assert.deepEqual(shell.changes, [{ snapshot: later, controlError: false }]);
  });

  it('ignores a snapshot older than the one shown, from the event or the read', async () => {
    const newer = snapshot({ epoch: 5, revision: 10 });
    const { shell, controller } = fakeShell({
      // The event overtakes the read: the read answers an older snapshot.
      snapshotAnswer: () => { shell.emit(newer); return snapshot({ epoch: 5, revision: 9 }); },
    });
    await controller.start();
    shell.emit(snapshot({ epoch: 4, revision: 99 }));
    shell.emit({ epoch: 'x' });
    assert.deepEqual(shell.changes.map((c) => c.snapshot), [newer]);
    const same = snapshot({ epoch: 5, revision: 10, count: 2 });
    shell.emit(same);
    assert.deepEqual(shell.changes.map((c) => c.snapshot), [newer, same], 'an equal pair arriving later wins');
  });

  it('acknowledges each rendered pair once while the HUD is shown', async () => {
    const { shell, controller } = fakeShell();
    await controller.start();
    const a = snapshot({ epoch: 5, revision: 9 });
    controller.rendered(a);
    controller.rendered(a);
    controller.rendered(snapshot({ epoch: 5, revision: 9, count: 1 }));
    controller.rendered(snapshot({ epoch: 5, revision: 10 }));
    controller.rendered(snapshot({ epoch: 6, revision: 0 }));
    await settle();
    assert.deepEqual(showCalls(shell), [{ epoch: 5, revision: 9 }, { epoch: 5, revision: 10 }, { epoch: 6, revision: 0 }]);
  });

  it('acknowledges nothing it does not show, and again after the HUD was hidden', async () => {
    const { shell, controller } = fakeShell();
    await controller.start();
    controller.rendered(snapshot({ phase: 'idle', revision: 1 }));
    controller.rendered(snapshot({ hudVisible: false, revision: 2 }));
    controller.rendered(snapshot({ hideOnCapture: true, capturePending: true, revision: 3 }));
    await settle();
    assert.deepEqual(showCalls(shell), []);
    controller.rendered(snapshot({ revision: 4 }));
    controller.rendered(snapshot({ revision: 4, hudVisible: false }));
    controller.rendered(snapshot({ revision: 4 }));
    await settle();
    assert.deepEqual(showCalls(shell), [{ epoch: 5, revision: 4 }, { epoch: 5, revision: 4 }]);
  });

  it('goes into the control-error state when the subscription, the read or the acknowledgement fails', async () => {
    const cases = [
      [{ listenFails: true, snapshotAnswer: snapshot() }, (c) => c],
      [{ snapshotAnswer: new Error('Unknown recording window') }, (c) => c],
      [{ showFails: true }, (c) => c.rendered(snapshot())],
    ];
    for (const [options, act] of cases) {
      const { shell, controller } = fakeShell(options);
      await controller.start();
      act(controller);
      await settle();
      assert.equal(shell.changes.at(-1).controlError, true, JSON.stringify(options));
    }
  });

  it('still reads and shows the snapshot when the subscription fails', async () => {
    const first = snapshot();
    const { shell, controller } = fakeShell({ listenFails: true, snapshotAnswer: first });
    await controller.start();
    assert.deepEqual(shell.calls, [['listen', 'screenshot-recording-state'], ['get_screenshot_recording_hud', {}]]);
    assert.deepEqual(shell.changes.at(-1), { snapshot: first, controlError: true });
  });

  it('sends actions for the current session', async () => {
    const { shell, controller } = fakeShell({ snapshotAnswer: snapshot({ sessionId: 'rec-7' }) });
    assert.equal(await controller.action('finish'), false, 'no snapshot yet');
    await controller.start();
    assert.equal(await controller.action('finish'), true);
    assert.equal(await controller.action('expand'), true);
    assert.deepEqual(shell.calls.slice(2), [
      ['screenshot_recording_action', { action: 'finish', sessionId: 'rec-7' }],
      ['screenshot_recording_action', { action: 'expand', sessionId: 'rec-7' }],
    ]);
  });

  it('ends its subscription when taken down and drops what arrives later', async () => {
    let answer;
    const { shell, controller } = fakeShell({ snapshotAnswer: () => new Promise((resolve) => { answer = resolve; }) });
    const starting = controller.start();
    await settle();
    controller.dispose();
    answer(snapshot());
    await starting;
    shell.emit(snapshot({ epoch: 9 }));
    controller.rendered(snapshot());
    await settle();
    assert.equal(shell.unlistened, 1);
    assert.deepEqual(shell.changes, []);
    assert.deepEqual(showCalls(shell), []);
  });

  it('ends a subscription that is granted after take-down', async () => {
    const { shell, controller } = fakeShell();
    const starting = controller.start();
    controller.dispose();
    await starting;
    await settle();
    assert.equal(shell.unlistened, 1);
    assert.deepEqual(shell.calls, [['listen', 'screenshot-recording-state']]);
  });
});

describe('recording HUD texts', () => {
  it('has every key in both languages', () => {
    assert.deepEqual(Object.keys(RECORDING_TEXTS.en_US).sort(), Object.keys(RECORDING_TEXTS.zh_CN).sort());
  });

  it('fills in values and follows the language', () => {
    assert.equal(recordingText('recording_count', 'en_US', { count: 3 }), '3 collected');
    assert.equal(recordingText('recording_count', 'zh-CN', { count: 3 }), '已收集 3 项');
    assert.equal(recordingText('recording_progress', 'en', { ready: 2, pending: 1 }), '2 ready · 1 processing');
    assert.equal(recordingText('recording_count', 'fr_FR', { count: 0 }), '已收集 0 项');
  });

  it('translates the known vocabulary and shows any other value as it is', () => {
    assert.equal(vocabularyText('recording_phase', 'recording', 'en_US'), 'Recording');
    assert.equal(vocabularyText('recording_phase', 'paused', 'en_US'), 'paused');
    assert.equal(vocabularyText('recording_status', 'failed', 'zh_CN'), '失败');
    assert.equal(vocabularyText('recording_kind', 'path_reference', 'en_US'), 'Path');
  });
});

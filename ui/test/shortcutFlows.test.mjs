import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { useFakeAudio } from '../testing/audio.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/shortcutFlowsEntry.ts');

const FakeAudio = useFakeAudio();

const PRESS = { target: 812, capturedAt: 1_767_000_000_000 };
const settings = (extra = {}) => ({
  language: 'en_US', theme: 'light', accent_color: 'emerald', surface_style: 'glass',
  notification_sound_enabled: true, notification_sound: 'chime', notify_text_paste: true, notify_path_ref: true, ...extra,
});
const textResult = (extra = {}) => ({
  kind: 'text', primary_path: '/data/paste/2026/01/a.txt', all_paths: ['/data/paste/2026/01/a.txt'], count: 1,
  reused: false, history_kind: 'paste', ocr_record_id: null, ...extra,
});
const pathResult = (extra = {}) => ({
  kind: 'path', paths: ['/home/ann/a.pdf', '/home/ann/b.pdf'], count: 2, has_backup: false, reused: false,
  record_ids: ['path-1-0', 'path-1-1'], ...extra,
});
const EMPTY_TEXT = { kind: 'empty', primary_path: '', all_paths: [], count: 0, reused: false, history_kind: 'paste', ocr_record_id: null };
const EMPTY_PATHS = { kind: 'empty', paths: [], count: 0, has_backup: false, reused: false, record_ids: [] };

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

// The flows mounted over a shell; the settings are read (they decide the sound) before a press.
async function mounted(table, stored = settings()) {
  const shell = scriptedShell({ load_settings: () => stored, ...table });
  const client = ui.lib.createClient(shell);
  const view = ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.ShortcutFlows)));
  await ui.tl.waitFor(() => assert.equal(shell.argsOf('load_settings').length, 1));
  await settle();
  return { shell, client, view };
}

describe('clipboard shortcut flows', () => {
  it('runs the pasted-content action with the key press, says what was kept and plays the chosen sound', async () => {
    ui.tl.cleanup();
    const { shell, view } = await mounted({ handle_text_paste_shortcut: () => textResult() });
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    assert.equal((await view.findByRole('status')).textContent, 'Text kept as a snippet');
    assert.deepEqual(shell.argsOf('handle_text_paste_shortcut'), [{ shortcutContext: PRESS }]);
    assert.deepEqual(FakeAudio.played(), ['/sounds/receive-chime.wav']);
    view.unmount();
  });

  it('references the clipboard’s files, and a press without its key press works on the clipboard as it is', async () => {
    ui.tl.cleanup();
    const { shell, view } = await mounted({ handle_path_reference_shortcut: () => pathResult({ has_backup: true }) });
    ui.tl.act(() => shell.emit('path-reference-shortcut-triggered', null));
    assert.equal((await view.findByRole('status')).textContent, '2 files referenced, with backup copies');
    assert.deepEqual(shell.argsOf('handle_path_reference_shortcut'), [{}]);
    assert.deepEqual(FakeAudio.played(), ['/sounds/receive-chime.wav']);
    view.unmount();
  });

  it('plays no sound when nothing was kept or the feature’s own switch is off', async () => {
    ui.tl.cleanup();
    const { shell, view } = await mounted({
      handle_text_paste_shortcut: () => EMPTY_TEXT,
      handle_path_reference_shortcut: () => pathResult(),
    }, settings({ notify_path_ref: false }));
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    assert.equal((await view.findByRole('status')).textContent, 'Nothing to keep: the clipboard holds no text or image');
    ui.tl.act(() => shell.emit('path-reference-shortcut-triggered', PRESS));
    await view.findByText('2 files referenced');
    await settle();
    assert.deepEqual(FakeAudio.played(), []);
    view.unmount();
  });

  it('says why nothing was kept, stays until closed, and plays nothing', async () => {
    ui.tl.cleanup();
    let refusal = '__SELECTION_ACCESSIBILITY__';
    const { shell, view } = await mounted({
      handle_text_paste_shortcut: () => { throw refusal; },
      handle_path_reference_shortcut: () => { throw 'file reference task failed: the task was cancelled'; },
    });
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    assert.equal((await view.findByRole('alert')).textContent,
      'The clipboard’s content could not be kept: Copying the selection needs the accessibility permission: allow it for Tovaline in the system settings, then press the shortcut again');
    // A sentence of the native side is shown as it is.
    ui.tl.act(() => shell.emit('path-reference-shortcut-triggered', PRESS));
    await view.findByText('The clipboard’s files could not be referenced: file reference task failed: the task was cancelled');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Dismiss' }));
    await ui.tl.waitFor(() => assert.equal(view.queryByRole('alert'), null));
    refusal = '__PASTE_IMAGE_CUSTOM_LIMIT__';
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    await view.findByText('The clipboard’s content could not be kept: The image is larger than the image size limit set in the settings, so it was not kept');
    assert.deepEqual(FakeAudio.played(), []);
    view.unmount();
  });

  it('shows each press’s own outcome when two run at once, the later answer last', async () => {
    ui.tl.cleanup();
    const first = deferred();
    const { shell, view } = await mounted({
      handle_text_paste_shortcut: () => first.promise,
      handle_path_reference_shortcut: () => { throw '__SELECTION_BUSY__'; },
    });
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    ui.tl.act(() => shell.emit('path-reference-shortcut-triggered', PRESS));
    await view.findByText('The clipboard’s files could not be referenced: Another clipboard shortcut is still at work; press the shortcut again once it has finished');
    first.resolve(textResult({ kind: 'image', history_kind: 'ocr', ocr_record_id: 'paste-clipboard-image-1', reused: true }));
    assert.equal((await view.findByRole('status')).textContent, 'This image is already in the image history; the existing record is used');
    view.unmount();
  });
});

describe('desktop notifications of the clipboard shortcuts', () => {
  it('posts what was kept under the flow’s title, only with desktop notifications and the flow’s switch on', async () => {
    ui.tl.cleanup();
    const { shell, view } = await mounted({
      handle_text_paste_shortcut: () => textResult(),
      handle_path_reference_shortcut: () => pathResult(),
      send_system_notification: () => true,
    }, settings({ notification_sound_enabled: false, notification_system_enabled: true, notify_path_ref: false }));
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    await view.findByText('Text kept as a snippet');
    ui.tl.act(() => shell.emit('path-reference-shortcut-triggered', PRESS));
    await view.findByText('2 files referenced');
    await settle();
    // Sound and notification have their own switches: no sound, one post, none for the switched-off flow.
    assert.deepEqual(FakeAudio.played(), []);
    assert.deepEqual(shell.argsOf('send_system_notification'), [{ title: 'Pasted content', body: 'Text kept as a snippet' }]);
    view.unmount();
  });

  it('posts nothing when nothing was kept, a post fails, or desktop notifications are off', async () => {
    ui.tl.cleanup();
    const first = await mounted({
      handle_text_paste_shortcut: () => EMPTY_TEXT,
      handle_path_reference_shortcut: () => pathResult(),
      send_system_notification: () => { throw 'No desktop notification service is running on the session bus'; },
    }, settings({ notification_system_enabled: true }));
    ui.tl.act(() => first.shell.emit('text-paste-shortcut-triggered', PRESS));
    await first.view.findByText('Nothing to keep: the clipboard holds no text or image');
    ui.tl.act(() => first.shell.emit('path-reference-shortcut-triggered', PRESS));
    await first.view.findByText('2 files referenced');
    await settle();
    // The failed post leaves the outcome as it was, with its sound.
    assert.deepEqual(first.shell.argsOf('send_system_notification'), [{ title: 'File reference', body: '2 files referenced' }]);
    assert.equal(first.view.queryByRole('alert'), null);
    assert.deepEqual(FakeAudio.played(), ['/sounds/receive-chime.wav']);
    first.view.unmount();

    ui.tl.cleanup();
    const off = await mounted({ handle_text_paste_shortcut: () => textResult() }, settings({ notification_system_enabled: false }));
    ui.tl.act(() => off.shell.emit('text-paste-shortcut-triggered', PRESS));
    await off.view.findByText('Text kept as a snippet');
    await settle();
    assert.deepEqual(off.shell.argsOf('send_system_notification'), []);
    off.view.unmount();
  });
});

describe('shortcut outcome texts', () => {
  it('names the kind, the count and whether existing records were used', () => {
    const texts = ui.lib.textsFor('en_US');
    const cases = [
      [textResult(), 'Text kept as a snippet'],
      [textResult({ reused: true }), 'This text was kept before; the existing snippet is used'],
      [textResult({ kind: 'image' }), 'Image kept as a snippet'],
      [textResult({ kind: 'image', reused: true }), 'This image was kept before; the existing snippet is used'],
      [textResult({ kind: 'image', history_kind: 'ocr', ocr_record_id: 'paste-x' }), 'Image kept in the image history'],
      [textResult({ kind: 'file', history_kind: 'path_ref', all_paths: ['/a', '/b', '/c'], count: 3, reused: true }), '3 files were referenced before; the existing references are used'],
      [textResult({ kind: 'file', history_kind: 'path_ref', count: 1, reused: true }), '1 file was referenced before; the existing references are used'],
      [EMPTY_TEXT, 'Nothing to keep: the clipboard holds no text or image'],
    ];
    for (const [result, expected] of cases) assert.equal(ui.lib.textPasteOutcome(result, texts), expected, JSON.stringify(result));
    const pathCases = [
      [pathResult({ count: 1, paths: ['/a'], record_ids: ['p'] }), '1 file referenced'],
      [pathResult({ has_backup: true }), '2 files referenced, with backup copies'],
      [pathResult({ reused: true }), 'All 2 files were referenced before; the existing references are used'],
      [pathResult({ reused: true, has_backup: true, count: 1 }), 'The file was referenced before; the existing references are used, with backup copies'],
      [EMPTY_PATHS, 'Nothing to reference: the clipboard lists no files'],
    ];
    for (const [result, expected] of pathCases) assert.equal(ui.lib.pathReferenceOutcome(result, texts), expected, JSON.stringify(result));
    // The other language has its own sentence for every outcome.
    const zh = ui.lib.textsFor('zh_CN');
    assert.equal(ui.lib.pathReferenceOutcome(pathResult(), zh), '已引用 2 个文件');
    assert.equal(ui.lib.textPasteOutcome(EMPTY_TEXT, zh), '没有可保存的内容：剪贴板中没有文字或图片');
  });

  it('turns every refusal code into a sentence, and leaves other failures as they are described', () => {
    const texts = ui.lib.textsFor('en_US');
    const refused = (value) => new ui.lib.CommandError('handle_path_reference_shortcut', value);
    const codes = ['__SELECTION_BUSY__', '__SELECTION_FOCUS_CHANGED__', '__SELECTION_KEYS_HELD__', '__SELECTION_ACCESSIBILITY__',
      '__SELECTION_COPY_UNAVAILABLE__', '__SELECTION_CLIPBOARD_CHANGED__', '__PASTE_IMAGE_SYSTEM_LIMIT__', '__PASTE_IMAGE_CUSTOM_LIMIT__', '__OVER_SIZE__'];
    const sentences = codes.map((code) => ui.lib.shortcutFailure('pathReference', refused(code), texts));
    for (const [i, sentence] of sentences.entries()) {
      assert.ok(sentence.startsWith('The clipboard’s files could not be referenced: '), sentence);
      assert.ok(!sentence.includes('__'), `${codes[i]} shown as a code`);
    }
    assert.equal(new Set(sentences).size, codes.length, 'each code has its own sentence');
    assert.equal(ui.lib.shortcutFailure('textPaste', refused(' Failed to write PNG: disk full '), texts), 'The clipboard’s content could not be kept: Failed to write PNG: disk full');
    // Outside the shell no command is reached at all.
    assert.equal(ui.lib.shortcutFailure('textPaste', new Error('fetch failed'), texts), `The clipboard’s content could not be kept: ${texts.t('error_unreachable')}`);
  });
});

describe('notification sound rule', () => {
  it('plays the chosen sound only with both switches on', () => {
    const cases = [
      [settings(), 'notify_text_paste', 'chime'],
      [settings({ notification_sound: 'a sound of an older version' }), 'notify_path_ref', 'pluck'],
      [settings({ notification_sound_enabled: false }), 'notify_text_paste', null],
      [settings({ notify_text_paste: false }), 'notify_text_paste', null],
      [settings({ notify_clipboard_collection_toggle: undefined }), 'notify_clipboard_collection_toggle', null],
      [null, 'notify_text_paste', null],
    ];
    for (const [stored, feature, expected] of cases) assert.equal(ui.lib.featureSound(stored, feature), expected, `${feature} ${JSON.stringify(stored)}`);
  });

  it('follows settings saved elsewhere in the window', async () => {
    ui.tl.cleanup();
    const { shell, client, view } = await mounted({ handle_text_paste_shortcut: () => textResult() }, settings({ notification_sound_enabled: false }));
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    await view.findByText('Text kept as a snippet');
    await settle();
    assert.deepEqual(FakeAudio.played(), []);
    // The settings window shares what it saved with every reader of the settings.
    ui.tl.act(() => ui.lib.shareSettings(client, settings({ notification_sound: 'tick' })));
    ui.tl.act(() => shell.emit('text-paste-shortcut-triggered', PRESS));
    await ui.tl.waitFor(() => assert.deepEqual(FakeAudio.played(), ['/sounds/clipboard-tick.wav']));
    assert.equal(shell.argsOf('load_settings').length, 1, 'no read per press');
    view.unmount();
  });
});

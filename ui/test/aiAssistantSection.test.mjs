import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { deferred } from '../testing/deferred.mjs';
import { assistantView, hintOf } from '../testing/aiAssistantFixtures.mjs';

const ui = componentSuite('testing/aiAssistantEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  // The model list's and the effort choice's popups measure themselves against the page; the model
  // field's keys look at the kind of field they come from.
  windowGlobals: ['HTMLTextAreaElement', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const KEY = 'sk-test-0123456789abcdef';
const SAVED_HINT = `sk-${'\u2022'.repeat(4)}cdef`;

// The native side's assistant settings commands over one stored view. By default a save applies
// the patch as the native side does (the key becomes its hint, switched on only with a key) and
// the test answers from the fake provider's latency; `update` and `test` replace either. The
// conversation store holds `conversations` with `messages` messages until it is cleared; `stats`
// and `clear` replace its answers.
function assistantShell({ view = assistantView(), update, test, conversations = 0, messages = 0, stats, clear } = {}) {
  let current = view;
  let store = { conversationCount: conversations, messageCount: messages };
  return scriptedShell({
    get_ai_assistant_conversation_stats: () => (stats ? stats() : { ...store }),
    clear_ai_assistant_conversations: () => {
      if (clear) return clear();
      const removed = store.conversationCount;
      store = { conversationCount: 0, messageCount: 0 };
      return removed;
    },
    get_ai_assistant_settings: () => structuredClone(current),
    update_ai_assistant_settings: ({ patch }) => {
      if (update) return update(patch);
      const next = { ...current };
      for (const key of ['enabled', 'model', 'thinkingEnabled', 'reasoningEffort', 'allowSettingsDiagnosis', 'sidebarCompact']) {
        if (patch[key] !== undefined) next[key] = patch[key];
      }
      if (patch.apiKey !== undefined) {
        next.hasApiKey = patch.apiKey.trim() !== '';
        next.apiKeyHint = hintOf(patch.apiKey);
      }
      if (patch.enabled === true && !next.hasApiKey) throw 'AI_ASSISTANT_API_KEY_MISSING';
      next.enabled = next.enabled && next.hasApiKey;
      current = next;
      return structuredClone(current);
    },
    test_ai_assistant_connection: (args) => {
      if (test) return test(args);
      return { ok: true, provider: current.activeProvider, model: (args.model ?? current.model).trim(), latencyMs: 42 };
    },
  });
}

async function render(shell, language = 'en_US') {
  const client = ui.lib.createClient(shell);
  const view = ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client }, ui.h(ui.lib.AiAssistantSection))));
  await view.findByRole('switch', { name: language === 'en_US' ? 'Use the AI assistant' : '启用 AI 助手' });
  return view;
}

const keyField = (view) => view.getByLabelText('API key');
const typeKey = (view, text) => ui.tl.fireEvent.change(keyField(view), { target: { value: text } });
const saveButton = (view) => view.getByRole('button', { name: /Save and enable$/ });
const testButton = (view) => view.getByRole('button', { name: /Test connection$/ });
const modelField = (view) => view.getByRole('combobox', { name: 'Default model' });
const noticeText = (view) => view.container.querySelector('.inline-notice-text')?.textContent ?? null;
const inStorage = (text) => [ui.dom.window.sessionStorage, ui.dom.window.localStorage]
  .some((s) => Object.keys(s).some((k) => k.includes(text) || (s.getItem(k) ?? '').includes(text)));

describe('AI assistant page', () => {
  it('shows the stored settings without a key', async () => {
    ui.tl.cleanup();
    const view = await render(assistantShell());
    assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'false');
    view.getByText('DeepSeek');
    view.getByText('No key is saved yet.');
    assert.equal(keyField(view).type, 'password');
    assert.equal(keyField(view).value, '');
    assert.equal(modelField(view).value, 'deepseek-flash');
    assert.equal(view.getByRole('switch', { name: 'Deep thinking' }).getAttribute('aria-checked'), 'true');
    assert.ok(view.getByRole('combobox', { name: 'Reasoning effort' }).closest('.ant-select').textContent.includes('High'));
    assert.equal(saveButton(view).disabled, true, 'nothing typed, nothing to save');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('saves a typed key with the assistant switched on, then empties the field and shows only the hint', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = await render(shell);
    typeKey(view, '   ');
    assert.equal(saveButton(view).disabled, true, 'a blank key is no key to save');
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);

    typeKey(view, `  ${KEY} `);
    view.getByText('The typed key is not saved yet');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings'], 'a typed key is at risk on quit');
    ui.tl.fireEvent.click(saveButton(view));
    await view.findByText(`Saved key: ${SAVED_HINT}`);
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), [{ patch: { apiKey: KEY, enabled: true } }]);
    assert.equal(keyField(view).value, '');
    assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'true');
    assert.equal(noticeText(view), 'The key was saved and the assistant is on.');
    assert.equal(keyField(view).placeholder, 'Type a new API key to replace it');
    assert.ok(!view.container.innerHTML.includes(KEY), 'the key is not shown again');
    assert.ok(!view.container.innerHTML.includes('0123456789'), 'not even in part');
    assert.equal(inStorage(KEY), false);
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    view.unmount();
  });

  it('releases the quit risk of a typed key when the page closes', async () => {
    ui.tl.cleanup();
    const view = await render(assistantShell());
    typeKey(view, KEY);
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
    view.unmount();
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
  });

  it('saves each switch and choice at once with its own member alone', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ view: assistantView({ enabled: true, hasApiKey: true, apiKeyHint: SAVED_HINT }) });
    const view = await render(shell);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Deep thinking' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Deep thinking' }).getAttribute('aria-checked'), 'false'));
    // The effort means nothing without deep thinking.
    assert.equal(view.getByRole('combobox', { name: 'Reasoning effort' }).disabled, true);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Deep thinking' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('combobox', { name: 'Reasoning effort' }).disabled, false));

    ui.tl.fireEvent.mouseDown(view.getByRole('combobox', { name: 'Reasoning effort' }));
    ui.tl.fireEvent.click(await view.findByText('Max', { selector: '.ant-select-item-option-content' }));
    await ui.tl.waitFor(() => assert.ok(view.getByRole('combobox', { name: 'Reasoning effort' }).closest('.ant-select').textContent.includes('Max')));

    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Use the AI assistant' }));
    await ui.tl.waitFor(() => assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'false'));
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings').map((a) => a.patch), [
      { thinkingEnabled: false },
      { thinkingEnabled: true },
      { reasoningEffort: 'max' },
      { enabled: false },
    ]);
    assert.deepEqual(ui.lib.quitRisks.reasons(), []);
    view.unmount();
  });

  it('takes a listed model or any typed model id, saving it once', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = await render(shell);
    ui.tl.fireEvent.mouseDown(modelField(view));
    ui.tl.fireEvent.click(await view.findByText('deepseek-v4-pro', { selector: '.ant-select-item-option-content span' }));
    await ui.tl.waitFor(() => assert.equal(modelField(view).value, 'deepseek-v4-pro'));

    ui.tl.fireEvent.change(modelField(view), { target: { value: ' my-own-model ' } });
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings'], 'a typed model not saved yet');
    ui.tl.fireEvent.keyDown(modelField(view), { key: 'Enter' });
    ui.tl.fireEvent.blur(modelField(view));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('update_ai_assistant_settings').length, 2));
    await ui.tl.waitFor(() => assert.deepEqual(ui.lib.quitRisks.reasons(), []));
    // The saved model is offered again though no list names it.
    ui.tl.fireEvent.mouseDown(modelField(view));
    await ui.tl.waitFor(() => assert.ok([...document.querySelectorAll('.ant-select-item-option')]
      .some((o) => o.textContent === 'my-own-modelCustom')));

    // A blank model is no model: the field shows the saved one again and nothing is sent.
    ui.tl.fireEvent.change(modelField(view), { target: { value: '  ' } });
    ui.tl.fireEvent.blur(modelField(view));
    await ui.tl.waitFor(() => assert.equal(modelField(view).value, 'my-own-model'));
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings').map((a) => a.patch), [{ model: 'deepseek-v4-pro' }, { model: 'my-own-model' }]);
    view.unmount();
  });

  it('follows the settings saved elsewhere and keeps a typed key over them', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = await render(shell);
    typeKey(view, KEY);
    ui.tl.act(() => shell.emit('ai-assistant-settings-changed', assistantView({
      enabled: true, hasApiKey: true, apiKeyHint: 'abc\u2022\u2022\u2022\u2022wxyz', model: 'deepseek-v4-pro', thinkingEnabled: false, reasoningEffort: 'low',
    })));
    await view.findByText('Saved key: abc\u2022\u2022\u2022\u2022wxyz');
    assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'true');
    assert.equal(modelField(view).value, 'deepseek-v4-pro');
    assert.equal(view.getByRole('switch', { name: 'Deep thinking' }).getAttribute('aria-checked'), 'false');
    assert.ok(view.getByRole('combobox', { name: 'Reasoning effort' }).closest('.ant-select').textContent.includes('Low'));
    assert.equal(keyField(view).value, KEY, 'the typed key is not lost');
    assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);

    // The key removed elsewhere: the assistant is off and no hint shows.
    ui.tl.act(() => shell.emit('ai-assistant-settings-changed', assistantView()));
    await view.findByText('No key is saved yet.');
    assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'false');
    assert.deepEqual(shell.argsOf('get_ai_assistant_settings').length, 1);
    view.unmount();
  });

  it('says so when the settings cannot be read', async () => {
    ui.tl.cleanup();
    const shell = scriptedShell({ get_ai_assistant_settings: () => { throw 'AI_ASSISTANT_SETTINGS_INVALID'; } });
    const client = ui.lib.createClient(shell);
    const view = ui.tl.render(ui.inEnglish(client, ui.h(ui.lib.AiAssistantSection)));
    await view.findByText('The assistant’s settings could not be read');
    view.getByText('The assistant’s settings file is damaged; repair or remove ai-assistant-settings.json in the configuration folder.');
    view.unmount();
  });
});

describe('AI assistant refusals', () => {
  // Each refusal of a key save: its sentence beside the button that was clicked; the typed key, the
  // hint and the switch stay as they were.
  const cases = [
    ['AI_ASSISTANT_ACCESS_DENIED', 'Only the main window can use the assistant’s settings.'],
    ['AI_ASSISTANT_STATE_UNAVAILABLE', 'The assistant could not take this change just now; try again.'],
    ['AI_ASSISTANT_SETTINGS_READ_FAILED', 'The assistant’s settings file could not be read.'],
    ['AI_ASSISTANT_SETTINGS_INVALID', 'The assistant’s settings file is damaged; repair or remove ai-assistant-settings.json in the configuration folder.'],
    ['AI_ASSISTANT_UNSUPPORTED_PROVIDER', 'This provider is not supported; only DeepSeek is.'],
    ['AI_ASSISTANT_API_KEY_INVALID', 'The API key is not valid: at most 512 bytes, without control characters.'],
    ['AI_ASSISTANT_MODEL_INVALID', 'A model id must be 1 to 128 bytes long, without control characters.'],
    ['AI_ASSISTANT_API_KEY_MISSING', 'No API key is saved: type your key, then choose Save and enable.'],
    ['AI_ASSISTANT_SETTINGS_SAVE_FAILED', 'The assistant’s settings could not be saved.'],
    // A text without a sentence of its own is shown as it is.
    ['the store said no', 'the store said no'],
  ];
  for (const [code, text] of cases) {
    it(`${code} is shown beside the button and changes nothing`, async () => {
      ui.tl.cleanup();
      const shell = assistantShell({ update: () => { throw code; } });
      const view = await render(shell);
      typeKey(view, KEY);
      ui.tl.fireEvent.click(saveButton(view));
      const alert = await view.findByRole('alert');
      assert.ok(alert.classList.contains('ai-assistant-key-error'));
      assert.ok(alert.closest('.ai-assistant-key'), 'inside the key\'s own block');
      assert.equal(alert.textContent, text);
      assert.equal(noticeText(view), null, 'not repeated at the end of the page');
      assert.equal(keyField(view).value, KEY, 'the typed key is kept');
      view.getByText('No key is saved yet.');
      assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'false');
      assert.deepEqual(ui.lib.quitRisks.reasons(), ['unsaved-settings']);
      assert.ok(!alert.textContent.includes(KEY));
      view.unmount();
    });
  }

  it('says what is wrong with the system keyring and how to fix it, scrolled into view, in both languages', async () => {
    const cases = [
      // [the save's answer, language, what the person reads]
      ['AI_ASSISTANT_SETTINGS_SAVE_FAILED: credential store: storing a key: the keyring is locked', 'en_US',
        'The key could not be saved: the system keyring is locked. Unlock the login keyring (in Passwords and Keys / Seahorse, for example) or log out and in again, then try again. (credential store: storing a key: the keyring is locked)'],
      ['AI_ASSISTANT_SETTINGS_SAVE_FAILED: credential store: storing a key: the keyring has no default collection', 'en_US',
        'The key could not be saved: the system keyring has no default keyring. Create a keyring and make it the default (in Passwords and Keys / Seahorse, for example), then try again. (credential store: storing a key: the keyring has no default collection)'],
      ['AI_ASSISTANT_SETTINGS_SAVE_FAILED: no session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket', 'en_US',
        'The key could not be saved: no system keyring service (Secret Service) answered. Check that GNOME Keyring or KWallet runs in your desktop session, then try again. (no session bus: DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket)'],
      ['AI_ASSISTANT_SETTINGS_SAVE_FAILED: credential store: reading a key: the keyring is locked', 'zh_CN',
        '无法保存密钥：系统密钥环已锁定。请在“密码和密钥”（Seahorse）等程序中解锁“登录”密钥环，或注销后重新登录桌面，然后再试。（credential store: reading a key: the keyring is locked）'],
      // A reason that names no keyring keeps the plain sentence.
      ['AI_ASSISTANT_SETTINGS_SAVE_FAILED: disk on fire', 'en_US', 'The assistant’s settings could not be saved.'],
    ];
    const scrolled = [];
    const proto = ui.dom.window.HTMLElement.prototype;
    const before = proto.scrollIntoView;
    proto.scrollIntoView = function scrollIntoView() { scrolled.push(this.className); };
    try {
      for (const [answer, language, text] of cases) {
        ui.tl.cleanup();
        scrolled.length = 0;
        const shell = assistantShell({ update: () => { throw answer; } });
        const view = await render(shell, language);
        const field = view.container.querySelector('.ai-assistant-key input');
        ui.tl.fireEvent.change(field, { target: { value: KEY } });
        ui.tl.fireEvent.click(view.getByRole('button', { name: language === 'en_US' ? /Save and enable$/ : /保存并启用$/ }));
        const alert = await view.findByRole('alert');
        assert.equal(alert.textContent, text, answer);
        assert.ok(alert.classList.contains('ai-assistant-key-error'), answer);
        await ui.tl.waitFor(() => assert.ok(scrolled.includes('ai-assistant-key-error'), 'brought into view'));
        // Typing again takes the refusal away.
        ui.tl.fireEvent.change(field, { target: { value: `${KEY}x` } });
        assert.equal(view.container.querySelector('.ai-assistant-key-error'), null);
        view.unmount();
      }
    } finally {
      proto.scrollIntoView = before;
    }
  });

  it('says that the connection test uses the saved key', async () => {
    for (const [language, saved] of [['en_US', 'with the saved key and model, so save a key first'], ['zh_CN', '用已保存的密钥和模型测试连接；需先保存密钥']]) {
      ui.tl.cleanup();
      const view = await render(assistantShell(), language);
      const hint = view.container.querySelector('.ai-assistant-test span').textContent;
      assert.ok(hint.includes(saved), hint);
      view.unmount();
    }
  });

  it('says why a saved key is out of reach while the keyring cannot be read, and how to reach it', async () => {
    for (const [problem, language, text, placeholder] of [
      ['locked', 'en_US',
        'The saved key cannot be read now: the system keyring is locked. Unlock the login keyring (in Passwords and Keys / Seahorse, for example) or log out and in again, then open this page again.',
        'Unlock the keyring to replace the saved key'],
      ['locked', 'zh_CN',
        '已保存的密钥现在读不到：系统密钥环已锁定。请在“密码和密钥”（Seahorse）等程序中解锁“登录”密钥环，或注销后重新登录桌面，然后重新打开本页。',
        '解锁密钥环后才能更换已保存的密钥'],
      ['unavailable', 'en_US',
        'The saved key cannot be read now: no system keyring service (Secret Service) answered. Check that GNOME Keyring or KWallet runs in your desktop session, then open this page again.',
        'A key can be saved once the system keyring answers'],
      ['unavailable', 'zh_CN',
        '已保存的密钥现在读不到：没有找到系统密钥环服务（Secret Service）。请确认桌面会话中运行着 GNOME 密钥环或 KWallet，然后重新打开本页。',
        '系统密钥环可用后才能保存密钥'],
    ]) {
      ui.tl.cleanup();
      const shell = assistantShell({ view: assistantView({ keyStoreProblem: problem }) });
      const view = await render(shell, language);
      const label = `${problem} ${language}`;
      assert.equal(view.container.querySelector('.ai-assistant-key-hint').textContent, text, label);
      // The key is out of reach, not missing: no save is offered as if there were none.
      const field = view.container.querySelector('.ai-assistant-key input');
      assert.equal(field.placeholder, placeholder, label);
      assert.equal(field.disabled, true, label);
      const save = view.container.querySelector('.ai-assistant-save-key');
      assert.equal(save.disabled, true, label);
      ui.tl.fireEvent.keyDown(field, { key: 'Enter', code: 'Enter', keyCode: 13 });
      assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), [], label);
      view.unmount();
    }
  });

  it('leaves a refused switch as it was', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = await render(shell);
    ui.tl.fireEvent.click(view.getByRole('switch', { name: 'Use the AI assistant' }));
    await view.findByRole('alert');
    assert.equal(noticeText(view), 'No API key is saved: type your key, then choose Save and enable.');
    assert.equal(view.getByRole('switch', { name: 'Use the AI assistant' }).getAttribute('aria-checked'), 'false');
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), [{ patch: { enabled: true } }]);
    view.unmount();
  });
});

describe('AI assistant connection test', () => {
  it('tests the typed key and model and shows the provider, model and latency', async () => {
    ui.tl.cleanup();
    const answer = deferred();
    const shell = assistantShell({ view: assistantView({ enabled: true, hasApiKey: true, apiKeyHint: SAVED_HINT }), test: () => answer.promise });
    const view = await render(shell);
    typeKey(view, ` ${KEY} `);
    ui.tl.fireEvent.change(modelField(view), { target: { value: 'deepseek-v4-pro' } });
    ui.tl.fireEvent.click(testButton(view));
    assert.deepEqual(shell.argsOf('test_ai_assistant_connection'), [{ apiKey: KEY, model: 'deepseek-v4-pro' }]);
    ui.tl.act(() => answer.resolve({ ok: true, provider: 'deepseek', model: 'deepseek-v4-pro', latencyMs: 321 }));
    assert.equal((await view.findByRole('status')).textContent, 'Connected: DeepSeek · deepseek-v4-pro · 321 ms');
    assert.equal(keyField(view).value, ` ${KEY} `, 'a test saves nothing: the key is still only typed');
    view.unmount();
  });

  it('tests the saved key and model when nothing is typed', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ view: assistantView({ enabled: true, hasApiKey: true, apiKeyHint: SAVED_HINT }) });
    const view = await render(shell);
    ui.tl.fireEvent.click(testButton(view));
    await view.findByText('Connected: DeepSeek · deepseek-flash · 42 ms');
    assert.deepEqual(shell.argsOf('test_ai_assistant_connection'), [{}]);
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), []);
    view.unmount();
  });

  const failures = [
    ['AI_ASSISTANT_DISABLED', 'The connection failed: The assistant is switched off: save a key with Save and enable first.'],
    ['连接超时（20 秒），请检查网络或系统代理设置。', 'The connection failed: The connection timed out (20 seconds); check the network or the system proxy settings.'],
    ['API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。', 'The connection failed: The API key is invalid or has expired (HTTP 401); check your DeepSeek key and try again.'],
    ['provider error: model not found [REDACTED_KEY]', 'The connection failed: provider error: model not found [REDACTED_KEY]'],
  ];
  for (const [error, text] of failures) {
    it(`shows a failed test: ${error}`, async () => {
      ui.tl.cleanup();
      const shell = assistantShell({ test: () => { throw error; } });
      const view = await render(shell);
      ui.tl.fireEvent.click(testButton(view));
      assert.equal((await view.findByRole('alert')).textContent, text);
      view.getByText('No key is saved yet.');
      view.unmount();
    });
  }

  it('shows the native Chinese texts as they are in Chinese', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ test: () => { throw '连接超时（20 秒），请检查网络或系统代理设置。'; } });
    const view = await render(shell, 'zh_CN');
    ui.tl.fireEvent.click(view.getByRole('button', { name: /测试连接$/ }));
    assert.equal((await view.findByRole('alert')).textContent, '连接失败：连接超时（20 秒），请检查网络或系统代理设置。');
    view.unmount();
  });
});

describe('AI assistant conversations', () => {
  const statsText = (view) => view.container.querySelector('.ai-assistant-stats').textContent;
  const clearButton = (view) => view.getByRole('button', { name: /Clear all$/ });
  // The confirmation's buttons, by their kind: the confirmation is drawn outside the page.
  const confirmButton = () => document.querySelector('.ant-popconfirm .ant-btn-dangerous');
  const cancelButton = () => document.querySelector('.ant-popconfirm .ant-btn:not(.ant-btn-dangerous)');

  it('shows how many conversations and messages are stored', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: 3, messages: 12 });
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.equal(statsText(view), '3 conversations, 12 messages'));
    assert.equal(shell.argsOf('get_ai_assistant_conversation_stats').length, 1);
    view.unmount();
    ui.tl.cleanup();
    const chinese = await render(assistantShell({ conversations: 1, messages: 2 }), 'zh_CN');
    await ui.tl.waitFor(() => assert.equal(statsText(chinese), '1 个对话，2 条消息'));
    chinese.unmount();
  });

  it('deletes all conversations only once confirmed, then reads the counts again', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: 3, messages: 12 });
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.equal(statsText(view), '3 conversations, 12 messages'));

    ui.tl.fireEvent.click(clearButton(view));
    await view.findByText('Delete all conversations?');
    view.getByText('Every conversation and its messages are deleted, and answers in progress stop. This cannot be undone.');
    ui.tl.fireEvent.click(cancelButton());
    assert.deepEqual(shell.argsOf('clear_ai_assistant_conversations'), [], 'cancelled: nothing is deleted');

    ui.tl.fireEvent.click(clearButton(view));
    await ui.tl.waitFor(() => assert.ok(confirmButton()));
    assert.equal(confirmButton().textContent, 'Delete all');
    ui.tl.fireEvent.click(confirmButton());
    await ui.tl.waitFor(() => assert.equal(statsText(view), '0 conversations, 0 messages'));
    assert.equal(shell.argsOf('clear_ai_assistant_conversations').length, 1);
    assert.equal(shell.argsOf('get_ai_assistant_conversation_stats').length, 2);
    assert.equal(noticeText(view), 'Conversations deleted: 3.');
    view.unmount();
  });

  it('shows a refused deletion in the notice and the counts as they are after it', async () => {
    ui.tl.cleanup();
    const counts = [{ conversationCount: 2, messageCount: 5 }, { conversationCount: 2, messageCount: 5 }];
    const shell = assistantShell({ stats: () => counts.shift(), clear: () => { throw 'database is locked'; } });
    const view = await render(shell);
    await ui.tl.waitFor(() => assert.equal(statsText(view), '2 conversations, 5 messages'));
    ui.tl.fireEvent.click(clearButton(view));
    await ui.tl.waitFor(() => assert.ok(confirmButton()));
    ui.tl.fireEvent.click(confirmButton());
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'The conversations could not be deleted: database is locked'));
    assert.ok(view.container.querySelector('.inline-notice-error'));
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ai_assistant_conversation_stats').length, 2));
    assert.equal(statsText(view), '2 conversations, 5 messages');
    view.unmount();
  });

  it('says so when the counts cannot be read', async () => {
    ui.tl.cleanup();
    const view = await render(assistantShell({ stats: () => { throw 'AI_ASSISTANT_ACCESS_DENIED'; } }));
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'The conversation statistics could not be read: Only the main window can use the assistant’s settings.'));
    assert.equal(statsText(view), '—');
    view.unmount();
  });
});

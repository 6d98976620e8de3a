import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';
import { scriptedShell } from '../testing/shell.mjs';
import { assistantView } from '../testing/aiAssistantFixtures.mjs';
import { deferred } from '../testing/deferred.mjs';

const ui = componentSuite('testing/aiAssistantViewEntry.ts', {
  setup: (dom) => {
    globalThis.ShadowRoot ??= dom.window.ShadowRoot;
  },
  // The composer's field sizes itself; the selects' and the menu's popups measure themselves.
  windowGlobals: ['HTMLTextAreaElement', 'HTMLBodyElement', 'HTMLHtmlElement', 'HTMLDivElement', 'HTMLAnchorElement', 'SVGSVGElement', 'FocusEvent', 'PointerEvent'],
});

const ON = () => assistantView({ enabled: true, hasApiKey: true, apiKeyHint: 'sk-\u2022\u2022\u2022\u2022abcd' });

const message = (id, role, change = {}) => ({
  id, ordinal: 0, role, content: '', reasoningContent: null, toolCalls: [], toolCallId: null, toolName: null,
  operationIds: [], navTargets: [], toolTraces: [], status: 'completed', errorMessage: null, usage: null,
  model: null, createdAtMs: 1, updatedAtMs: 1, ...change,
});
const user = (id, content) => message(id, 'user', { content });
const answer = (id, change = {}) => message(id, 'assistant', change);
const toolResult = (id, callId) => message(id, 'tool', { toolCallId: callId, toolName: 'list_records', content: '{}' });
const call = (callId) => ({ callId, fnName: 'list_records', fnArguments: {} });

const summary = (id, change = {}) => ({
  id, title: `Chat ${id}`, provider: 'deepseek', model: 'deepseek-flash', thinkingEnabled: true, reasoningEffort: 'high',
  guideOnly: false, pinnedAtMs: null, archivedAtMs: null, createdAtMs: 1, updatedAtMs: 1, messageCount: 0,
  lastPreview: `preview of ${id}`, ...change,
});

// The native side's assistant over an in-memory store: conversations in the store's order (pinned
// first by pin time, then the newest), their messages, the settings; `send` replaces the answer of
// a send. Every call is recorded by the scripted shell.
function assistantShell({ settings = ON(), conversations = [], messages = {}, send, templates = [] } = {}) {
  let view = settings;
  const store = new Map(conversations.map((c) => [c.id, { summary: c, messages: messages[c.id] ?? [] }]));
  let next = 1;
  const order = (a, b) => (b.pinnedAtMs ?? -1) - (a.pinnedAtMs ?? -1) || b.updatedAtMs - a.updatedAtMs;
  const shell = scriptedShell({
    load_settings: () => ({ language: 'en_US', custom_prompt_templates: templates }),
    get_ai_assistant_settings: () => structuredClone(view),
    update_ai_assistant_settings: ({ patch }) => {
      view = { ...view, ...patch };
      return structuredClone(view);
    },
    list_ai_assistant_conversations: ({ archived = false } = {}) => {
      const all = [...store.values()].map((e) => e.summary);
      const items = all.filter((c) => (c.archivedAtMs !== null) === archived).sort(order);
      const archivedTotal = all.filter((c) => c.archivedAtMs !== null).length;
      return structuredClone({ items, total: all.length, activeTotal: all.length - archivedTotal, archivedTotal });
    },
    get_ai_assistant_conversation: ({ conversationId }) => {
      const entry = store.get(conversationId);
      if (!entry) throw '数据格式错误：AI_CONVERSATION_NOT_FOUND';
      return structuredClone({ conversation: entry.summary, messages: entry.messages });
    },
    update_ai_assistant_conversation: ({ conversationId, patch }) => {
      const entry = store.get(conversationId);
      if (!entry) throw '数据格式错误：AI_CONVERSATION_NOT_FOUND';
      const s = entry.summary;
      if (patch.title !== undefined) s.title = patch.title;
      if (patch.pinned !== undefined) s.pinnedAtMs = patch.pinned ? 1000 + next++ : null;
      if (patch.archived !== undefined) s.archivedAtMs = patch.archived ? (s.archivedAtMs ?? 2000) : null;
      return structuredClone(s);
    },
    delete_ai_assistant_conversation: ({ conversationId }) => store.delete(conversationId),
    cancel_ai_assistant_message: () => true,
    send_ai_assistant_message: ({ input }) => {
      if (send) return send(input);
      let id = input.conversationId;
      if (id === undefined) {
        id = `conv_new${next++}`;
        store.set(id, { summary: summary(id, { title: input.prompt, model: input.model }), messages: [] });
      }
      const userMessageId = `msg_user${next++}`;
      if (input.retryMessageId === undefined) store.get(id).messages.push(user(userMessageId, input.prompt));
      return { conversationId: id, userMessageId, turnId: `turn-${String(next++).padStart(16, '0')}` };
    },
  });
  // Test access to the stored messages of a conversation, as a later step stores them.
  shell.store = (id) => store.get(id);
  shell.remove = (id) => store.delete(id);
  return shell;
}

function render(shell, { navigate = null, language = 'en_US', element } = {}) {
  const client = ui.lib.createClient(shell);
  return ui.tl.render(ui.h(ui.lib.LanguageContext.Provider, { value: language },
    ui.h(ui.lib.ClientContext.Provider, { value: client },
      ui.h(ui.lib.AssistantNavigationContext.Provider, { value: navigate }, element ?? ui.h(ui.lib.AiAssistantView)))));
}

const promptField = (view) => view.getByRole('textbox', { name: 'Message' });
const type = (field, value) => ui.tl.fireEvent.change(field, { target: { value } });
const stream = (shell, event) => ui.tl.act(() => shell.emit('ai-assistant-stream', event));
const shownMessage = (view, id) => view.container.querySelector(`[data-message-id="${id}"]`);
const answerText = (view, id) => shownMessage(view, id)?.querySelector('.assistant-answer')?.textContent ?? null;
const noticeText = (view) => view.container.querySelector('.assistant-main > .inline-notice-error .inline-notice-text, .assistant-main .inline-notice-error .inline-notice-text')?.textContent ?? null;
const conversationTitles = (view) => [...view.container.querySelectorAll('.assistant-conversation-title')].map((e) => e.textContent);

async function ready(view) {
  await view.findByRole('button', { name: 'New conversation' });
  await ui.tl.waitFor(() => assert.equal(view.container.querySelector('.assistant-sidebar-empty')?.textContent === 'Reading…', false));
}

async function sendPrompt(view, text) {
  const field = promptField(view);
  await ui.tl.waitFor(() => assert.equal(field.disabled, false));
  type(field, text);
  ui.tl.fireEvent.keyDown(field, { key: 'Enter' });
}

describe('assistant answers as they stream', () => {
  it('sends with the composer\'s options and the UI language, and keeps two steps\' messages and reasoning apart', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = render(shell);
    await ready(view);
    // Shift+Enter is a new line, not a send.
    type(promptField(view), 'Find my receipts');
    ui.tl.fireEvent.keyDown(promptField(view), { key: 'Enter', shiftKey: true });
    assert.deepEqual(shell.argsOf('send_ai_assistant_message'), []);
    await sendPrompt(view, '  Find my receipts ');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('send_ai_assistant_message').length, 1));
    assert.deepEqual(shell.argsOf('send_ai_assistant_message')[0], { input: {
      prompt: '  Find my receipts ', model: 'deepseek-flash', thinkingEnabled: true, reasoningEffort: 'high', guideOnly: false, lang: 'en-US',
    } });
    const conv = 'conv_new1';
    const turnId = 'turn-0000000000000003';
    await view.findByText('  Find my receipts ', { normalizer: (s) => s, selector: '.assistant-user-text' });
    await ui.tl.waitFor(() => assert.equal(promptField(view).value, ''));
    assert.ok(view.getByRole('button', { name: 'Stop' }), 'a running turn can be stopped');

    stream(shell, { conversationId: conv, turnId, kind: 'turn_started', status: 'streaming' });
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'reasoning_delta', delta: 'The user wants ' });
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'text_delta', delta: 'Let me ' });
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'reasoning_delta', delta: 'receipts.' });
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'text_delta', delta: 'look.' });
    assert.equal(answerText(view, 'm1'), 'Let me look.');
    // Folded until asked for.
    const toggle = ui.tl.within(shownMessage(view, 'm1')).getByRole('button', { name: /Reasoning/ });
    assert.equal(toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(shownMessage(view, 'm1').querySelector('.assistant-reasoning-text'), null);
    ui.tl.fireEvent.click(toggle);
    assert.equal(shownMessage(view, 'm1').querySelector('.assistant-reasoning-text').textContent, 'The user wants receipts.');

    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'tool_started', toolTrace: { callId: 'c1', toolName: 'list_records', status: 'running' } });
    assert.equal(shownMessage(view, 'm1').querySelector('[data-call-id="c1"]').textContent, 'Find recordsRunning');
    const target = { kind: 'workspace', label: 'Open the history' };
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'tool_finished', toolTrace: { callId: 'c1', toolName: 'list_records', status: 'completed', summary: '3 records' }, navTargets: [target] });
    assert.equal(shownMessage(view, 'm1').querySelector('[data-call-id="c1"]').textContent, 'Find recordsDone3 records');
    assert.ok(ui.tl.within(shownMessage(view, 'm1')).getByRole('button', { name: 'Open the history' }));

    // The step is stored: the conversation is read again and the stored message stands in.
    const reads = shell.argsOf('get_ai_assistant_conversation').length;
    const stored = shell.store(conv).messages;
    stored.push(answer('m1', { content: 'Let me look.', reasoningContent: 'The user wants receipts.', toolCalls: [call('c1')],
      toolTraces: [{ callId: 'c1', toolName: 'list_records', status: 'completed', summary: '3 records' }], navTargets: [target] }));
    stored.push(toolResult('t1', 'c1'));
    stream(shell, { conversationId: conv, turnId, messageId: 'm1', kind: 'step_persisted', navTargets: [target] });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ai_assistant_conversation').length, reads + 1));

    stream(shell, { conversationId: conv, turnId, messageId: 'm2', kind: 'text_delta', delta: 'You have ' });
    stream(shell, { conversationId: conv, turnId, messageId: 'm2', kind: 'text_delta', delta: 'three.' });
    assert.equal(answerText(view, 'm1'), 'Let me look.');
    assert.equal(answerText(view, 'm2'), 'You have three.');
    assert.equal(shownMessage(view, 'm2').querySelector('.assistant-reasoning'), null, 'the second step had no reasoning');
    assert.equal(view.container.querySelector('[data-message-id="t1"]'), null, 'tool results show as traces, not messages');

    stored.push(answer('m2', { content: 'You have three.' }));
    stream(shell, { conversationId: conv, turnId, kind: 'turn_completed', status: 'completed' });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('get_ai_assistant_conversation').length, reads + 2));
    await view.findByRole('button', { name: /Send$/ });
    assert.equal(answerText(view, 'm2'), 'You have three.');
    assert.deepEqual([...view.container.querySelectorAll('.assistant-message')].map((m) => m.dataset.messageId), ['msg_user2', 'm1', 'm2']);
    assert.equal(view.queryByRole('button', { name: 'Retry' }), null, 'a proper answer is not retried');
    view.unmount();
  });

  it('goes on streaming while another mode is shown', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'hi')] } });
    const other = () => ui.h('p', null, 'the history');
    const views = Object.fromEntries(['history', 'favorites', 'archive', 'content', 'pdf'].map((mode) => [mode, async () => ({ default: other })]));
    views.assistant = async () => ({ default: ui.lib.AiAssistantView });
    const view = render(shell, { element: ui.h(ui.lib.BrowseModeSwitch, { views, ready: { history: other } }) });
    ui.tl.fireEvent.click(view.getByRole('tab', { name: 'AI assistant' }));
    ui.tl.fireEvent.click(await view.findByText('Chat c1'));
    await view.findByText('hi');
    ui.tl.fireEvent.click(view.getByRole('tab', { name: 'History' }));
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', kind: 'turn_started', status: 'streaming' });
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', messageId: 'm1', kind: 'text_delta', delta: 'while away' });
    ui.tl.fireEvent.click(view.getByRole('tab', { name: 'AI assistant' }));
    assert.equal(answerText(view, 'm1'), 'while away');
    view.unmount();
  });

  it('leaves the person where they moved while a new conversation\'s send was answered', async () => {
    ui.tl.cleanup();
    const answerSend = deferred();
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'older question')] }, send: () => answerSend.promise });
    const view = render(shell);
    await ready(view);
    await sendPrompt(view, 'new question');
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('send_ai_assistant_message').length, 1));
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    await view.findByText('older question');
    ui.tl.act(() => answerSend.resolve({ conversationId: 'conv_x', userMessageId: 'msg_x', turnId: 'turn-x' }));
    await ui.tl.waitFor(() => assert.equal(promptField(view).value, ''));
    assert.ok(view.getByText('older question'));
    assert.ok(!shell.argsOf('get_ai_assistant_conversation').some((a) => a.conversationId === 'conv_x'));
    assert.ok(view.getByRole('button', { name: /Send$/ }), 'the turn runs in the other conversation');
    view.unmount();
  });

  it('stops the running turn and shows the stored stop as text, without a retry', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'hi')] } });
    const view = render(shell);
    await ready(view);
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    await view.findByText('hi');
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', kind: 'turn_started', status: 'streaming' });
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', messageId: 'm1', kind: 'text_delta', delta: 'Half an' });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Stop' }));
    await ui.tl.waitFor(() => assert.deepEqual(shell.argsOf('cancel_ai_assistant_message'), [{ conversationId: 'c1' }]));
    shell.store('c1').messages.push(answer('m1', { content: 'Half an', status: 'cancelled', errorMessage: 'AI_ASSISTANT_USER_STOPPED' }));
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', kind: 'turn_completed', status: 'cancelled' });
    await view.findByText('You stopped this answer.');
    assert.equal(answerText(view, 'm1'), 'Half an');
    await view.findByRole('button', { name: /Send$/ });
    assert.equal(view.queryByRole('button', { name: 'Retry' }), null);
    view.unmount();
  });
});

describe('streamed text over the stored messages', () => {
  const play = (events) => events.reduce((state, e) => ui.lib.conversation.applyStreamEvent(state, e), ui.lib.conversation.EMPTY_STREAM);
  const delta = (turnId, messageId, text, kind = 'text_delta') => ({ conversationId: 'c', turnId, messageId, kind, delta: text });
  const started = (turnId) => ({ conversationId: 'c', turnId, kind: 'turn_started', status: 'streaming' });
  // [case, stored, events, shown [id, content, reasoning] of each message]
  const cases = [
    ['a turn followed from its start: the deltas are the whole answer, however much is stored',
      [user('u', 'q'), answer('a', { status: 'streaming', content: 'Hel' })],
      [started('t1'), delta('t1', 'a', 'Hel'), delta('t1', 'a', 'lo')],
      [['u', 'q', null], ['a', 'Hello', null]]],
    ['a turn joined midway: the stored text, then the deltas since',
      [user('u', 'q'), answer('a', { status: 'streaming', content: 'Hel', reasoningContent: 'th' })],
      [delta('t1', 'a', 'lo'), delta('t1', 'a', 'ink', 'reasoning_delta')],
      [['u', 'q', null], ['a', 'Hello', 'think']]],
    ['a stored answer that no longer streams wins over its deltas',
      [user('u', 'q'), answer('a', { content: 'Final' })],
      [started('t1'), delta('t1', 'a', 'Fin')],
      [['u', 'q', null], ['a', 'Final', null]]],
    ['answers not stored yet follow in the order they began',
      [user('u', 'q')],
      [started('t1'), delta('t1', 'a', 'one'), delta('t1', 'b', 'why', 'reasoning_delta'), delta('t1', 'b', 'two'), delta('t1', 'a', '!')],
      [['u', 'q', null], ['a', 'one!', null], ['b', 'two', 'why']]],
    ['a new turn drops what the earlier turn streamed',
      [user('u', 'q'), answer('a', { content: 'old' }), user('u2', 'q2')],
      [started('t1'), delta('t1', 'x', 'lost'), started('t2'), delta('t2', 'y', 'new')],
      [['u', 'q', null], ['a', 'old', null], ['u2', 'q2', null], ['y', 'new', null]]],
    ['another conversation\'s answers stay there',
      [user('u', 'q')],
      [started('t1'), { ...delta('t9', 'z', 'elsewhere'), conversationId: 'other' }],
      [['u', 'q', null]]],
  ];
  for (const [name, stored, events, expected] of cases) {
    it(name, () => {
      const shown = ui.lib.conversation.shownMessages(stored, play(events), 'c');
      assert.deepEqual(shown.map((m) => [m.id, m.content, m.reasoningContent]), expected);
    });
  }

  it('keeps a call\'s trace in place as it finishes and drops an answer once stored in full', () => {
    const c = ui.lib.conversation;
    const trace = (callId, status) => ({ callId, toolName: 'list_records', status });
    let state = play([started('t1'),
      { conversationId: 'c', turnId: 't1', messageId: 'a', kind: 'tool_started', toolTrace: trace('k1', 'running') },
      { conversationId: 'c', turnId: 't1', messageId: 'a', kind: 'tool_started', toolTrace: trace('k2', 'running') },
      { conversationId: 'c', turnId: 't1', messageId: 'a', kind: 'tool_finished', toolTrace: trace('k1', 'failed') }]);
    assert.deepEqual(c.shownMessages([], state, 'c')[0].toolTraces.map((t) => `${t.callId}:${t.status}`), ['k1:failed', 'k2:running']);
    state = c.pruneStored(state, [answer('a', { status: 'streaming' })]);
    assert.equal(state.live.length, 1, 'still streaming: kept');
    state = c.pruneStored(state, [answer('a')]);
    assert.equal(state.live.length, 0);
  });
});

describe('retrying an answer', () => {
  const u = user('u', 'q');
  // [case, messages, the id a retry may name]
  const cases = [
    ['interrupted', [u, answer('a', { status: 'cancelled', errorMessage: 'AI_STREAM_INTERRUPTED' })], 'a'],
    ['assistant switched off', [u, answer('a', { status: 'cancelled', errorMessage: 'AI_ASSISTANT_STOP_DISABLED' })], 'a'],
    ['AI access changed', [u, answer('a', { status: 'cancelled', errorMessage: 'AI_ASSISTANT_ACCESS_CHANGED' })], 'a'],
    ['stopped by the user', [u, answer('a', { status: 'cancelled', errorMessage: 'AI_ASSISTANT_USER_STOPPED' })], null],
    ['cancelled without a code', [u, answer('a', { status: 'cancelled' })], null],
    ['completed with text', [u, answer('a', { content: 'done' })], null],
    ['completed blank', [u, answer('a', { content: ' \n ' })], 'a'],
    ['completed, every tool result stored', [u, answer('a', { toolCalls: [call('c1'), call('c2')] }), toolResult('t1', 'c1'), toolResult('t2', 'c2')], 'a'],
    ['completed, a tool result missing', [u, answer('a', { toolCalls: [call('c1'), call('c2')] }), toolResult('t1', 'c1')], null],
    ['error without tool calls', [u, answer('a', { status: 'error', errorMessage: 'AI_ASSISTANT_EMPTY_REPLY' })], 'a'],
    ['error with tool calls', [u, answer('a', { status: 'error', toolCalls: [call('c1')] }), toolResult('t1', 'c1')], null],
    ['still streaming', [u, answer('a', { status: 'streaming' })], null],
    ['no answer after the user message', [answer('a0', { status: 'error' }), u], null],
    ['only the last answer counts', [u, answer('a1', { status: 'error' }), answer('a2', { content: 'fine' })], null],
    ['an answer before the last user message', [answer('a0', { status: 'error' }), u, toolResult('t', 'x')], null],
    ['nothing stored', [], null],
  ];
  for (const [name, messages, expected] of cases) {
    it(`${name}: ${expected ?? 'no retry'}`, () => {
      assert.equal(ui.lib.conversation.retryableMessageId(messages), expected);
    });
  }

  it('offers a retry on a retryable answer alone and sends it with the conversation and an empty prompt', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({
      conversations: [summary('c1', { model: 'deepseek-v4-pro', thinkingEnabled: false, reasoningEffort: 'low', guideOnly: true })],
      messages: { c1: [user('u0', 'first'), answer('a0', { content: 'fine' }), user('u1', 'again'), answer('a1', { content: 'cut', status: 'cancelled', errorMessage: 'AI_STREAM_INTERRUPTED' })] },
    });
    const view = render(shell);
    await ready(view);
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    await view.findByText('cut');
    view.getByText('The answer was interrupted (the application closed, or all conversations were cleared).');
    const retries = view.getAllByRole('button', { name: 'Retry' });
    assert.equal(retries.length, 1);
    assert.ok(shownMessage(view, 'a1').contains(retries[0]));
    ui.tl.fireEvent.click(retries[0]);
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('send_ai_assistant_message').length, 1));
    // The conversation's own options go with it.
    assert.deepEqual(shell.argsOf('send_ai_assistant_message')[0], { input: {
      conversationId: 'c1', prompt: '', retryMessageId: 'a1', model: 'deepseek-v4-pro', thinkingEnabled: false, reasoningEffort: 'low', guideOnly: true, lang: 'en-US',
    } });
    await view.findByRole('button', { name: 'Stop' });
    assert.equal(view.queryByRole('button', { name: 'Retry' }), null, 'no retry while the turn runs');
    view.unmount();
  });
});

describe('conversations', () => {
  const three = () => [
    summary('a', { updatedAtMs: 30 }),
    summary('b', { pinnedAtMs: 5, updatedAtMs: 10 }),
    summary('c', { updatedAtMs: 20, archivedAtMs: 7 }),
  ];

  it('lists pinned first, renames, pins, archives and brings back through the archive view', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: three() });
    const view = render(shell);
    await ready(view);
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Chat b', 'Chat a']));
    view.getByText('preview of a');
    view.getByRole('button', { name: 'Archived (1)' });

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Rename: Chat a' }));
    const field = view.getByRole('textbox', { name: 'Conversation title' });
    type(field, '  Receipts  ');
    ui.tl.fireEvent.keyDown(field, { key: 'Enter' });
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Chat b', 'Receipts']));
    // A blank title is not sent; Escape leaves the title as it was.
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Rename: Receipts' }));
    type(view.getByRole('textbox', { name: 'Conversation title' }), '   ');
    ui.tl.fireEvent.keyDown(view.getByRole('textbox', { name: 'Conversation title' }), { key: 'Enter' });
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Rename: Receipts' }));
    type(view.getByRole('textbox', { name: 'Conversation title' }), 'other');
    ui.tl.fireEvent.keyDown(view.getByRole('textbox', { name: 'Conversation title' }), { key: 'Escape' });

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Pin: Receipts' }));
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Receipts', '📌Chat b']));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Unpin: Chat b' }));
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Receipts', 'Chat b']));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archive: Chat b' }));
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Receipts']));

    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Archived (2)' }));
    await view.findByText('Archived conversations', { selector: '.assistant-sidebar-heading' });
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['Chat c', 'Chat b']));
    assert.equal(view.queryByRole('button', { name: 'Pin: Chat c' }), null, 'an archived conversation is not pinned');
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Unarchive: Chat c' }));
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['Chat b']));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Back to conversations' }));
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Receipts', 'Chat c']));

    assert.deepEqual(shell.argsOf('update_ai_assistant_conversation'), [
      { conversationId: 'a', patch: { title: 'Receipts' } },
      { conversationId: 'a', patch: { pinned: true } },
      { conversationId: 'b', patch: { pinned: false } },
      { conversationId: 'b', patch: { archived: true } },
      { conversationId: 'c', patch: { archived: false } },
    ]);
    assert.deepEqual(shell.argsOf('list_ai_assistant_conversations').map((a) => a.archived), [false, false, false, false, false, true, true, false]);
    view.unmount();
  });

  it('deletes only once confirmed, and leaves a deleted open conversation', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: three(), messages: { a: [user('u1', 'kept question')] } });
    const view = render(shell);
    await ready(view);
    ui.tl.fireEvent.click(await view.findByText('Chat a'));
    await view.findByText('kept question');
    const answerQuestion = async (name) => {
      const tip = await ui.tl.waitFor(() => {
        const open = [...document.querySelectorAll('.ant-popover:not(.ant-popover-hidden) .ant-popconfirm-buttons')].pop();
        assert.ok(open, 'no question open');
        return open;
      });
      ui.tl.fireEvent.click(ui.tl.within(tip).getByRole('button', { name }));
    };
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete: Chat a' }));
    await answerQuestion('Cancel');
    assert.deepEqual(shell.argsOf('delete_ai_assistant_conversation'), []);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Delete: Chat a' }));
    await answerQuestion('Delete');
    await ui.tl.waitFor(() => assert.deepEqual(conversationTitles(view), ['📌Chat b']));
    assert.deepEqual(shell.argsOf('delete_ai_assistant_conversation'), [{ conversationId: 'a' }]);
    assert.equal(view.queryByText('kept question'), null);
    view.getByText('Ask the assistant, for example where a setting is, or to find your records.');
    view.unmount();
  });

  it('shows the list compact as the settings say and saves the switch through them', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: three(), settings: { ...ON(), sidebarCompact: true } });
    const view = render(shell);
    await ready(view);
    await view.findByText('Chat a');
    const compact = view.getByRole('switch', { name: 'Compact list' });
    assert.equal(compact.getAttribute('aria-checked'), 'true');
    assert.equal(view.queryByText('preview of a'), null);
    ui.tl.fireEvent.click(compact);
    await view.findByText('preview of a');
    assert.deepEqual(shell.argsOf('update_ai_assistant_settings'), [{ patch: { sidebarCompact: false } }]);
    view.unmount();
  });
});

describe('navigation, templates and settings', () => {
  it('opens an answer\'s targets through the window\'s navigation', async () => {
    ui.tl.cleanup();
    const targets = [{ kind: 'settings', tab: 'screenshot', label: 'Settings → Screenshot' }, { kind: 'tag_manager', label: 'Tag manager' }];
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'where'), answer('a1', { content: 'There.', navTargets: targets })] } });
    const opened = [];
    const view = render(shell, { navigate: (target) => opened.push(target) });
    await ready(view);
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    ui.tl.fireEvent.click(await view.findByRole('button', { name: 'Tag manager' }));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Settings → Screenshot' }));
    assert.deepEqual(opened, [targets[1], targets[0]]);
    view.unmount();
  });

  it('shows the stored traces and buttons in the window\'s language, never a tool\'s code', async () => {
    const traces = [
      { callId: 'c1', toolName: 'list_tags', status: 'completed', summary: '已获取 4 个标签' },
      { callId: 'c2', toolName: 'search_app_guide', status: 'completed', summary: '已检索 2 条设置与功能说明' },
      { callId: 'c3', toolName: 'add_favorite', status: 'failed', summary: '未通过或需要补充权限' },
      { callId: 'c4', toolName: 'send_files', status: 'rejected', summary: '当前模型或会话未开放此工具，未执行操作' },
      { callId: 'c5', toolName: 'brand_new_tool', status: 'completed', summary: '已执行操作' },
    ];
    const targets = [
      { kind: 'settings', tab: 'screenshot', label: '设置 → 截图设置' },
      { kind: 'ai_access', tab: 'settings', label: 'AI 接入（开启对应权限）' },
      { kind: 'pdf', label: 'Open PDF Batch OCR' },
    ];
    const cases = [
      ['en_US',
        ['List tagsDoneGot 4 tags', 'Search the app guideDoneFound 2 guide entries', 'Add to favouritesFailedNot allowed, or more permissions are needed',
          'Send filesRefusedThis tool is not open to the current model or conversation; nothing was done', 'ToolDoneDone'],
        ['Settings → Screenshot', 'AI Access (grant the permission)', 'Open PDF Batch OCR']],
      ['zh_CN',
        ['列出标签完成已获取 4 个标签', '查找功能说明完成已检索 2 条设置与功能说明', '加入收藏失败未通过或需要补充权限',
          '发送文件被拒绝当前模型或会话未开放此工具，未执行操作', '工具完成已执行操作'],
        ['设置 → 截图设置', 'AI 接入（开启对应权限）', '打开 PDF 批量识别']],
    ];
    for (const [language, shownTraces, shownButtons] of cases) {
      ui.tl.cleanup();
      const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'where'), answer('a1', { content: 'There.', toolTraces: traces, navTargets: targets })] } });
      const opened = [];
      const view = render(shell, { language, navigate: (target) => opened.push(target) });
      ui.tl.fireEvent.click(await view.findByText('Chat c1'));
      await view.findByText('There.');
      const message = shownMessage(view, 'a1');
      assert.deepEqual([...message.querySelectorAll('.assistant-tool-trace')].map((li) => li.textContent), shownTraces, language);
      assert.deepEqual([...message.querySelectorAll('.assistant-nav-targets button')].map((b) => b.textContent), shownButtons, language);
      // The caption is the window's; the target it opens is the stored one.
      ui.tl.fireEvent.click(ui.tl.within(message).getByRole('button', { name: shownButtons[1] }));
      assert.deepEqual(opened, [targets[1]], language);
      view.unmount();
    }
  });

  it('inserts a chosen template at the caret of the prompt', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ templates: [{ id: 'tpl-1', name: 'Summarise', prompt: 'Summarise my records' }] });
    const view = render(shell);
    await ready(view);
    const field = promptField(view);
    await ui.tl.waitFor(() => assert.equal(field.disabled, false));
    type(field, 'Please:  today');
    field.setSelectionRange(8, 8);
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Prompt templates' }));
    ui.tl.fireEvent.click(await view.findByRole('menuitem', { name: 'Summarise' }));
    await ui.tl.waitFor(() => assert.equal(promptField(view).value, 'Please: Summarise my records today'));
    view.unmount();
  });

  // [case, settings, notice]
  const off = [
    ['switched off', { ...ON(), enabled: false }, 'The AI assistant is switched off: switch it on in the settings.'],
    ['without a key', assistantView(), 'The AI assistant has no API key yet: save one in the settings.'],
    // The saved key is out of reach, not missing: the banner says why.
    ['behind a locked keyring', assistantView({ keyStoreProblem: 'locked' }),
      'The assistant cannot read its saved key: the system keyring is locked. Unlock the login keyring (in Passwords and Keys, for example) or log out and in again.'],
    ['without a keyring service', assistantView({ keyStoreProblem: 'unavailable' }),
      'The assistant cannot read its saved key: no system keyring service (Secret Service) answered. Check that GNOME Keyring or KWallet runs in your desktop session.'],
  ];
  for (const [name, settings, text] of off) {
    it(`points to the settings when the assistant is ${name}`, async () => {
      ui.tl.cleanup();
      const opened = [];
      const view = render(assistantShell({ settings }), { navigate: (target) => opened.push(target) });
      await view.findByText(text);
      assert.equal(promptField(view).disabled, true);
      ui.tl.fireEvent.click(view.getByRole('button', { name: 'Open the assistant settings' }));
      assert.deepEqual(opened, [{ kind: 'settings', tab: 'ai_assistant', label: 'Settings → AI assistant' }]);
      view.unmount();
    });
  }

  it('names a locked keyring in Chinese in the banner and the composer, with how to unlock it', async () => {
    ui.tl.cleanup();
    const reason = 'AI 助手读不到已保存的密钥：系统密钥环已锁定。请解锁“登录”密钥环（例如在“密码和密钥”中），或注销后重新登录。';
    const view = render(assistantShell({ settings: assistantView({ keyStoreProblem: 'locked' }) }), { language: 'zh_CN' });
    const notice = await view.findByText(reason);
    assert.ok(notice.closest('.inline-notice'), 'shown as the banner');
    assert.equal(view.queryByText('AI 助手还没有 API Key：请在设置中保存密钥。'), null, 'never said to have no key');
    assert.equal(document.querySelector('textarea.assistant-prompt').getAttribute('placeholder'), reason);
    view.unmount();
  });

  it('shows the composer and New conversation disabled with the notice’s reason, also once the notice is closed', async () => {
    for (const [language, reason, newLabel] of [
      ['en_US', 'The AI assistant has no API key yet: save one in the settings.', 'New conversation'],
      ['zh_CN', 'AI 助手还没有 API Key：请在设置中保存密钥。', '新对话'],
    ]) {
      ui.tl.cleanup();
      const shell = assistantShell({ settings: assistantView() });
      const view = render(shell, { language });
      const notice = await view.findByText(reason);
      ui.tl.fireEvent.click(ui.tl.within(notice.closest('.inline-notice')).getByRole('button', { name: language === 'en_US' ? 'Dismiss' : '关闭提示' }));
      await ui.tl.waitFor(() => assert.equal(view.queryByRole('status'), null));
      const field = () => document.querySelector('textarea.assistant-prompt');
      assert.equal(field().disabled, true);
      assert.equal(field().getAttribute('placeholder'), reason, language);
      const start = view.getByRole('button', { name: newLabel });
      assert.equal(start.disabled, true, language);
      assert.equal(start.closest('[title]')?.getAttribute('title'), reason, language);
      // A key saved elsewhere: both work again, without the reason.
      ui.tl.act(() => shell.emit('ai-assistant-settings-changed', ON()));
      await ui.tl.waitFor(() => assert.equal(field().disabled, false));
      assert.equal(view.getByRole('button', { name: newLabel }).disabled, false);
      assert.notEqual(field().getAttribute('placeholder'), reason);
      view.unmount();
    }
  });

  it('follows the settings when the assistant is switched on elsewhere', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ settings: assistantView() });
    const view = render(shell);
    await view.findByText('The AI assistant has no API key yet: save one in the settings.');
    ui.tl.act(() => shell.emit('ai-assistant-settings-changed', ON()));
    await ui.tl.waitFor(() => assert.equal(promptField(view).disabled, false));
    assert.equal(view.queryByText('The AI assistant has no API key yet: save one in the settings.'), null);
    view.unmount();
  });

  it('sends Chinese users\' turns with the Chinese tag', async () => {
    ui.tl.cleanup();
    const shell = assistantShell();
    const view = render(shell, { language: 'zh_CN' });
    await view.findByRole('button', { name: '新对话' });
    const field = view.getByRole('textbox', { name: '消息' });
    await ui.tl.waitFor(() => assert.equal(field.disabled, false));
    type(field, '你好');
    ui.tl.fireEvent.keyDown(field, { key: 'Enter' });
    await ui.tl.waitFor(() => assert.equal(shell.argsOf('send_ai_assistant_message')[0]?.input.lang, 'zh-CN'));
    view.unmount();
  });
});

describe('assistant errors', () => {
  // A refused send: its sentence in the notice, the prompt kept to be sent again.
  const refusals = [
    ['AI_ASSISTANT_EMPTY_PROMPT', 'Type a message first.'],
    ['AI_ASSISTANT_PROMPT_TOO_LARGE', 'The message is too long: at most 256 KiB.'],
    ['AI_ASSISTANT_TURN_ALREADY_RUNNING', 'This conversation is still answering; wait for it or stop it first.'],
    ['AI_ASSISTANT_RETRY_UNAVAILABLE', 'This answer cannot be retried.'],
    ['AI_ASSISTANT_DISABLED', 'The assistant is switched off: save a key with Save and enable first.'],
    ['AI_ASSISTANT_API_KEY_MISSING', 'No API key is saved: type your key, then choose Save and enable.'],
    ['AI_ASSISTANT_STATE_UNAVAILABLE', 'The assistant could not take this change just now; try again.'],
    ['数据格式错误：AI_CONVERSATION_NOT_FOUND', 'This conversation no longer exists; it may have been deleted.'],
  ];
  for (const [code, text] of refusals) {
    it(`a send refused with ${code} shows its text and keeps the prompt`, async () => {
      ui.tl.cleanup();
      const shell = assistantShell({ send: () => { throw code; } });
      const view = render(shell);
      await ready(view);
      await sendPrompt(view, 'keep me');
      await ui.tl.waitFor(() => assert.equal(noticeText(view), text));
      assert.equal(promptField(view).value, 'keep me');
      assert.ok(view.getByRole('button', { name: /Send$/ }));
      view.unmount();
    });
  }

  it('shows every stored error code as its text, and a provider\'s text as it came', async () => {
    ui.tl.cleanup();
    const codes = [
      ['AI_ASSISTANT_STEP_LIMIT', 'error', 'The assistant stopped after the most steps one answer may take (8).'],
      ['AI_ASSISTANT_EMPTY_REPLY', 'error', 'The model gave no answer.'],
      ['AI_ASSISTANT_ACCESS_CHANGED', 'cancelled', 'The answer stopped because the AI access settings changed.'],
      ['AI_ASSISTANT_STOP_DISABLED', 'cancelled', 'The answer stopped because the assistant was switched off.'],
      ['AI_ASSISTANT_USER_STOPPED', 'cancelled', 'You stopped this answer.'],
      ['请求过于频繁或达到并发上限（HTTP 429），请稍后再试。', 'error', 'Too many requests or the concurrency limit was reached (HTTP 429); try again later.'],
      ['provider said: bad gateway', 'error', 'provider said: bad gateway'],
    ];
    const messages = codes.flatMap(([code, status], i) => [user(`u${i}`, `q${i}`), answer(`a${i}`, { status, errorMessage: code })]);
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: messages } });
    const view = render(shell);
    await ready(view);
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    await view.findByText('q0');
    assert.deepEqual([...view.container.querySelectorAll('.assistant-message-error')].map((e) => e.textContent), codes.map((c) => c[2]));
    view.unmount();
  });

  it('shows a turn\'s error in the notice only when no stored answer carries it', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: [summary('c1')], messages: { c1: [user('u1', 'hi')] } });
    const view = render(shell);
    await ready(view);
    ui.tl.fireEvent.click(view.getByText('Chat c1'));
    await view.findByText('hi');
    // Failed before its first step, and nothing stored for it.
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', kind: 'turn_started', status: 'streaming' });
    stream(shell, { conversationId: 'c1', turnId: 'turn-a', kind: 'turn_completed', status: 'error', error: 'AI_ASSISTANT_API_KEY_MISSING' });
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'No API key is saved: type your key, then choose Save and enable.'));
    ui.tl.fireEvent.click(view.getByRole('button', { name: 'Dismiss' }));
    assert.equal(noticeText(view), null);

    // The next turn stores its failure with the answer: shown there, not again in the notice.
    shell.store('c1').messages.push(answer('a2', { status: 'error', errorMessage: 'AI_ASSISTANT_EMPTY_REPLY' }));
    const reads = shell.argsOf('get_ai_assistant_conversation').length;
    stream(shell, { conversationId: 'c1', turnId: 'turn-b', kind: 'turn_started', status: 'streaming' });
    stream(shell, { conversationId: 'c1', turnId: 'turn-b', kind: 'turn_completed', status: 'error', error: 'AI_ASSISTANT_EMPTY_REPLY' });
    await view.findByText('The model gave no answer.');
    assert.equal(shell.argsOf('get_ai_assistant_conversation').length, reads + 1);
    assert.equal(noticeText(view), null);
    view.unmount();
  });

  it('says so when a conversation cannot be read', async () => {
    ui.tl.cleanup();
    const shell = assistantShell({ conversations: [summary('c1')] });
    const view = render(shell);
    await ready(view);
    // Deleted elsewhere between the list and the click.
    shell.remove('c1');
    ui.tl.fireEvent.click(await view.findByText('Chat c1'));
    await ui.tl.waitFor(() => assert.equal(noticeText(view), 'This conversation no longer exists; it may have been deleted.'));
    view.unmount();
  });
});

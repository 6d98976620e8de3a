// The assistant mode's logic, apart from React and the client: how a turn's stream events build up
// the answers while they run, how those stand in for the stored messages until the stored ones are
// read again, which answer may be retried, and the language tag a turn is sent with.
import type { AssistantStreamEvent, StoredMessage, StoredNavTarget, StoredToolTrace } from '../client/aiAssistant';
import type { LanguageKey } from '../i18n/catalog';

// One answer as its deltas brought it. `complete`: its turn was followed from its start, so the
// text is the whole answer; otherwise only what came since the view began to listen.
export interface LiveMessage {
  id: string;
  conversationId: string;
  turnId: string;
  text: string;
  reasoning: string;
  traces: StoredToolTrace[];
  navTargets: StoredNavTarget[];
  complete: boolean;
}

export interface TurnState {
  turnId: string;
  running: boolean;
  // The error text of a turn that ended with one.
  error?: string;
}

// Every conversation's latest turn and the answers streamed in them, in the order they began.
export interface StreamState {
  turns: Readonly<Record<string, TurnState>>;
  live: readonly LiveMessage[];
}

export const EMPTY_STREAM: StreamState = Object.freeze({ turns: Object.freeze({}), live: Object.freeze([]) as readonly LiveMessage[] });

function withLive(state: StreamState, event: AssistantStreamEvent, change: (message: LiveMessage) => LiveMessage): StreamState {
  const id = event.messageId;
  if (id === undefined) return state;
  const index = state.live.findIndex((m) => m.id === id);
  const before: LiveMessage = index >= 0 ? state.live[index]! : {
    id,
    conversationId: event.conversationId,
    turnId: event.turnId,
    text: '',
    reasoning: '',
    traces: [],
    navTargets: [],
    complete: state.turns[event.conversationId]?.turnId === event.turnId,
  };
  const live = [...state.live];
  if (index >= 0) live[index] = change(before);
  else live.push(change(before));
  return { ...state, live };
}

// A trace replaces the one of its call, or comes after the others.
function withTrace(traces: readonly StoredToolTrace[], trace: StoredToolTrace): StoredToolTrace[] {
  const index = traces.findIndex((t) => t.callId === trace.callId);
  if (index < 0) return [...traces, trace];
  const next = [...traces];
  next[index] = trace;
  return next;
}

export function applyStreamEvent(state: StreamState, event: AssistantStreamEvent): StreamState {
  const c = event.conversationId;
  switch (event.kind) {
    case 'turn_started':
      // A new turn of the conversation: the answers of its earlier turns are stored by now.
      return {
        turns: { ...state.turns, [c]: { turnId: event.turnId, running: true } },
        live: state.live.filter((m) => m.conversationId !== c),
      };
    case 'turn_completed': {
      const turn: TurnState = { turnId: event.turnId, running: false };
      if (event.error !== undefined) turn.error = event.error;
      return { ...state, turns: { ...state.turns, [c]: turn } };
    }
    case 'text_delta':
      return withLive(state, event, (m) => ({ ...m, text: m.text + (event.delta ?? '') }));
    case 'reasoning_delta':
      return withLive(state, event, (m) => ({ ...m, reasoning: m.reasoning + (event.delta ?? '') }));
    case 'tool_started':
    case 'tool_finished':
    case 'step_persisted':
      return withLive(state, event, (m) => ({
        ...m,
        traces: event.toolTrace !== undefined ? withTrace(m.traces, event.toolTrace) : m.traces,
        navTargets: event.navTargets ?? m.navTargets,
      }));
    default:
      return state;
  }
}

// A turn the send command answered: known as running unless its events already said more.
export function noteTurnStarted(state: StreamState, conversationId: string, turnId: string): StreamState {
  if (state.turns[conversationId]?.turnId === turnId) return state;
  return { ...state, turns: { ...state.turns, [conversationId]: { turnId, running: true } } };
}

// Drops the streamed answers that the stored messages now hold in full.
export function pruneStored(state: StreamState, messages: readonly StoredMessage[]): StreamState {
  const done = new Set(messages.filter((m) => m.status !== 'streaming').map((m) => m.id));
  const live = state.live.filter((m) => !done.has(m.id));
  return live.length === state.live.length ? state : { ...state, live };
}

function streamedMessage(live: LiveMessage, ordinal: number): StoredMessage {
  return {
    id: live.id,
    ordinal,
    role: 'assistant',
    content: live.text,
    reasoningContent: live.reasoning === '' ? null : live.reasoning,
    toolCalls: [],
    toolCallId: null,
    toolName: null,
    operationIds: [],
    navTargets: live.navTargets,
    toolTraces: live.traces,
    status: 'streaming',
    errorMessage: null,
    usage: null,
    model: null,
    createdAtMs: 0,
    updatedAtMs: 0,
  };
}

// The messages to show: the stored ones, a stored answer still streaming with what its deltas
// brought, then the answers streamed but not stored yet.
export function shownMessages(stored: readonly StoredMessage[], state: StreamState, conversationId: string | null): StoredMessage[] {
  if (conversationId === null) return [...stored];
  const live = state.live.filter((m) => m.conversationId === conversationId);
  const byId = new Map(live.map((m) => [m.id, m]));
  const out = stored.map((m) => {
    const streamed = m.status === 'streaming' ? byId.get(m.id) : undefined;
    if (streamed === undefined) return m;
    const reasoning = streamed.complete ? streamed.reasoning : (m.reasoningContent ?? '') + streamed.reasoning;
    return {
      ...m,
      content: streamed.complete ? streamed.text : m.content + streamed.text,
      reasoningContent: reasoning === '' ? m.reasoningContent : reasoning,
      toolTraces: streamed.traces.length > 0 ? streamed.traces : m.toolTraces,
      navTargets: streamed.navTargets.length > 0 ? streamed.navTargets : m.navTargets,
    };
  });
  const storedIds = new Set(stored.map((m) => m.id));
  let ordinal = stored.length > 0 ? stored[stored.length - 1]!.ordinal : 0;
  for (const m of live) {
    if (storedIds.has(m.id)) continue;
    ordinal += 1;
    out.push(streamedMessage(m, ordinal));
  }
  return out;
}

// Stops that were not the user's: an answer they cut off may be run again.
const RETRYABLE_STOPS: ReadonlySet<string> = new Set(['AI_STREAM_INTERRUPTED', 'AI_ASSISTANT_STOP_DISABLED', 'AI_ASSISTANT_ACCESS_CHANGED']);

// The id of the answer a retry may name, or null: the last assistant message after the last user
// message, when it ended without a proper answer. The native side checks the same again.
export function retryableMessageId(messages: readonly StoredMessage[]): string | null {
  let user = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i]!.role === 'user') {
      user = i;
      break;
    }
  }
  if (user < 0 || user === messages.length - 1) return null;
  let answer = -1;
  for (let i = messages.length - 1; i > user; i -= 1) {
    if (messages[i]!.role === 'assistant') {
      answer = i;
      break;
    }
  }
  if (answer < 0) return null;
  const a = messages[answer]!;
  switch (a.status) {
    case 'cancelled':
      return a.errorMessage !== null && RETRYABLE_STOPS.has(a.errorMessage) ? a.id : null;
    case 'completed': {
      if (a.toolCalls.length === 0) return a.content.trim() === '' ? a.id : null;
      // Every call's result is stored and no later step followed.
      const later = messages.slice(answer + 1);
      const answered = a.toolCalls.every((call) => later.some((m) => m.role === 'tool' && m.toolCallId === call.callId));
      return answered ? a.id : null;
    }
    case 'error':
      return a.toolCalls.length === 0 ? a.id : null;
    default:
      return null;
  }
}

// The language tag of a turn: the English prompt for English users, the Chinese one otherwise.
export function turnLanguage(language: LanguageKey): string {
  return language === 'en_US' ? 'en-US' : 'zh-CN';
}

// The prompt with `text` put in place of the selection (at the caret when nothing is selected).
export function insertIntoPrompt(prompt: string, text: string, start: number | null, end: number | null): { prompt: string; caret: number } {
  const from = start === null ? prompt.length : Math.max(0, Math.min(start, prompt.length));
  const to = end === null ? from : Math.max(from, Math.min(end, prompt.length));
  return { prompt: prompt.slice(0, from) + text + prompt.slice(to), caret: from + text.length };
}

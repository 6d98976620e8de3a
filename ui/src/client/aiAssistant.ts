// The in-app assistant's settings commands: one typed function per command, argument and reply
// types following the native records key for key, in their wire order. The API key goes out in
// the update's patch and the connection test's arguments only; no reply or event carries it back.

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export const REASONING_EFFORTS = ['low', 'medium', 'high', 'max'] as const;
export type ReasoningEffort = (typeof REASONING_EFFORTS)[number];

// One model the active provider offers.
export interface AssistantModelOption {
  id: string;
  provider: string;
  supportsThinking: boolean;
  supportsVision: boolean;
  supportsTools: boolean;
  recommended: boolean;
}

// The assistant's settings as the window sees them: whether a key is set and its masked hint,
// never the key. From the commands and from the "ai-assistant-settings-changed" event.
export interface AiAssistantSettingsView {
  // Switched on and a key set.
  enabled: boolean;
  activeProvider: string;
  hasApiKey: boolean;
  // "sk-••••abcd", or eight bullets for a short key; null without a key.
  apiKeyHint: string | null;
  model: string;
  thinkingEnabled: boolean;
  reasoningEffort: ReasoningEffort;
  allowSettingsDiagnosis: boolean;
  sidebarCompact: boolean;
  availableModels: AssistantModelOption[];
  // Present when the saved keys could not be read: the system keyring is locked, or no keyring
  // service answered. The key is then not lost, only out of reach.
  keyStoreProblem?: 'locked' | 'unavailable';
}

// A partial update: a member left out keeps its stored value. An empty `apiKey` removes the key.
export interface AiAssistantSettingsPatch {
  enabled?: boolean;
  activeProvider?: string;
  apiKey?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  allowSettingsDiagnosis?: boolean;
  sidebarCompact?: boolean;
}

// What the connection test answers when the provider replied.
export interface ConnectionTestResult {
  ok: true;
  provider: string;
  model: string;
  latencyMs: number;
}

// A typed key and model standing in for the stored ones in one test; left out, the stored ones count.
export interface ConnectionTestInput {
  apiKey?: string;
  model?: string;
}

const PATCH_KEYS = ['enabled', 'activeProvider', 'apiKey', 'model', 'thinkingEnabled', 'reasoningEffort', 'allowSettingsDiagnosis', 'sidebarCompact'] as const;

// The patch as sent: the given members in their wire order, none of them undefined.
function patchArgs(patch: AiAssistantSettingsPatch): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of PATCH_KEYS) if (patch[key] !== undefined) out[key] = patch[key];
  return out;
}

export function aiAssistantCommands(call: Call) {
  return {
    // The main window only.
    getAiAssistantSettings: () => call<AiAssistantSettingsView>('get_ai_assistant_settings'),
    // The main window only; answers the view after the change, which also comes as the
    // "ai-assistant-settings-changed" event.
    updateAiAssistantSettings: (patch: AiAssistantSettingsPatch) =>
      call<AiAssistantSettingsView>('update_ai_assistant_settings', { patch: patchArgs(patch) }),
    // The main window only. Saves nothing; fails with a code or the provider's own text.
    testAiAssistantConnection: (input: ConnectionTestInput = {}) => {
      const args: Record<string, unknown> = {};
      if (input.apiKey !== undefined) args.apiKey = input.apiKey;
      if (input.model !== undefined) args.model = input.model;
      return call<ConnectionTestResult>('test_ai_assistant_connection', args);
    },
    ...aiAssistantConversationCommands(call),
  };
}

// --- conversations and turns ----------------------------------------------------------------------

// A place in the window an answer offers to open.
export interface StoredNavTarget {
  kind: string;
  tab?: string;
  subtab?: string;
  label: string;
}

// One tool call of an answer as it was shown: "running" while it runs, then its outcome.
export interface StoredToolTrace {
  callId: string;
  toolName: string;
  status: string;
  summary?: string;
  operationId?: string;
}

export interface StoredToolCall {
  callId: string;
  fnName: string;
  fnArguments: unknown;
}

export type MessageRole = 'user' | 'assistant' | 'tool';
export type MessageStatus = 'streaming' | 'completed' | 'cancelled' | 'error';

// One stored message: every key always present, null for what a message lacks.
export interface StoredMessage {
  id: string;
  ordinal: number;
  role: MessageRole;
  content: string;
  reasoningContent: string | null;
  toolCalls: StoredToolCall[];
  toolCallId: string | null;
  toolName: string | null;
  operationIds: string[];
  navTargets: StoredNavTarget[];
  toolTraces: StoredToolTrace[];
  status: MessageStatus;
  errorMessage: string | null;
  usage: unknown;
  model: string | null;
  createdAtMs: number;
  updatedAtMs: number;
}

export interface ConversationSummary {
  id: string;
  title: string;
  provider: string;
  model: string;
  thinkingEnabled: boolean;
  reasoningEffort: ReasoningEffort;
  guideOnly: boolean;
  pinnedAtMs: number | null;
  archivedAtMs: number | null;
  createdAtMs: number;
  updatedAtMs: number;
  messageCount: number;
  lastPreview: string;
}

// One page of the list, pinned first; the totals count every conversation, the active and the archived.
export interface ConversationPage {
  items: ConversationSummary[];
  total: number;
  activeTotal: number;
  archivedTotal: number;
}

export interface ConversationDetail {
  conversation: ConversationSummary;
  messages: StoredMessage[];
}

export interface ConversationListQuery {
  limit?: number;
  offset?: number;
  archived?: boolean;
}

// Values left out take the assistant settings' defaults.
export interface CreateConversationInput {
  title?: string;
  provider?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  guideOnly?: boolean;
}

// A member left out keeps its value.
export interface ConversationPatch {
  archived?: boolean;
  pinned?: boolean;
  title?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  guideOnly?: boolean;
}

export interface ConversationStats {
  conversationCount: number;
  messageCount: number;
}

// One message to send. Without `conversationId` a new conversation is made; with `retryMessageId`
// (and the conversation's id) the last answer is run again and `prompt` is not used.
export interface SendMessageInput {
  conversationId?: string;
  prompt: string;
  retryMessageId?: string;
  model?: string;
  thinkingEnabled?: boolean;
  reasoningEffort?: ReasoningEffort;
  guideOnly?: boolean;
  lang?: string;
}

export interface SendMessageResult {
  conversationId: string;
  userMessageId: string;
  turnId: string;
}

export type AssistantStreamKind = 'turn_started' | 'text_delta' | 'reasoning_delta' | 'tool_started' | 'tool_finished' | 'step_persisted' | 'turn_completed';

// The "ai-assistant-stream" event: a turn's progress; keys without a value are left out.
export interface AssistantStreamEvent {
  conversationId: string;
  turnId: string;
  messageId?: string;
  kind: AssistantStreamKind;
  delta?: string;
  toolTrace?: StoredToolTrace;
  navTargets?: StoredNavTarget[];
  status?: string;
  error?: string;
}

const SEND_KEYS = ['conversationId', 'prompt', 'retryMessageId', 'model', 'thinkingEnabled', 'reasoningEffort', 'guideOnly', 'lang'] as const;
const CREATE_KEYS = ['title', 'provider', 'model', 'thinkingEnabled', 'reasoningEffort', 'guideOnly'] as const;
const CONVERSATION_PATCH_KEYS = ['archived', 'pinned', 'title', 'model', 'thinkingEnabled', 'reasoningEffort', 'guideOnly'] as const;
const LIST_KEYS = ['limit', 'offset', 'archived'] as const;

// The given members of `value` in the order of `keys`, none of them undefined.
function definedMembers<T extends object>(value: T, keys: readonly (keyof T & string)[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of keys) if (value[key] !== undefined) out[key] = value[key];
  return out;
}

export function aiAssistantConversationCommands(call: Call) {
  return {
    // Answers at once with the turn's ids; the turn's output comes as "ai-assistant-stream" events.
    sendAiAssistantMessage: (input: SendMessageInput) =>
      call<SendMessageResult>('send_ai_assistant_message', { input: definedMembers(input, SEND_KEYS) }),
    // Asks the conversation's running turn to stop (never waits); false when none runs.
    cancelAiAssistantMessage: (conversationId: string) =>
      call<boolean>('cancel_ai_assistant_message', { conversationId }),
    createAiAssistantConversation: (input: CreateConversationInput = {}) =>
      call<ConversationSummary>('create_ai_assistant_conversation', { input: definedMembers(input, CREATE_KEYS) }),
    listAiAssistantConversations: (query: ConversationListQuery = {}) =>
      call<ConversationPage>('list_ai_assistant_conversations', definedMembers(query, LIST_KEYS)),
    getAiAssistantConversation: (conversationId: string) =>
      call<ConversationDetail>('get_ai_assistant_conversation', { conversationId }),
    updateAiAssistantConversation: (conversationId: string, patch: ConversationPatch) =>
      call<ConversationSummary>('update_ai_assistant_conversation', { conversationId, patch: definedMembers(patch, CONVERSATION_PATCH_KEYS) }),
    // Stops the conversation's turn first; false for an id without a conversation.
    deleteAiAssistantConversation: (conversationId: string) =>
      call<boolean>('delete_ai_assistant_conversation', { conversationId }),
    getAiAssistantConversationStats: () => call<ConversationStats>('get_ai_assistant_conversation_stats'),
    // Stops every turn, then removes every conversation; answers how many were removed.
    clearAiAssistantConversations: () => call<number>('clear_ai_assistant_conversations'),
  };
}

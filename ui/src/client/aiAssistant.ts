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
  };
}

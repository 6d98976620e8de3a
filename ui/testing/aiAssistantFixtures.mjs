// Test support: the assistant's settings as the native side answers them.

export const BUILT_IN_MODELS = () => [
  { id: 'deepseek-flash', provider: 'deepseek', supportsThinking: true, supportsVision: true, supportsTools: true, recommended: true },
  { id: 'deepseek-v4-pro', provider: 'deepseek', supportsThinking: true, supportsVision: false, supportsTools: true, recommended: false },
];

// The view without a settings file; `change` replaces members.
export const assistantView = (change = {}) => ({
  enabled: false,
  activeProvider: 'deepseek',
  hasApiKey: false,
  apiKeyHint: null,
  model: 'deepseek-flash',
  thinkingEnabled: true,
  reasoningEffort: 'high',
  allowSettingsDiagnosis: true,
  sidebarCompact: false,
  availableModels: BUILT_IN_MODELS(),
  ...change,
});

// The hint the native side gives a key: eight bullets up to seven characters, else the first
// three, four bullets and the last four.
export const hintOf = (key) => {
  const chars = [...key.trim()];
  if (chars.length === 0) return null;
  if (chars.length <= 7) return '\u2022'.repeat(8);
  return `${chars.slice(0, 3).join('')}${'\u2022'.repeat(4)}${chars.slice(-4).join('')}`;
};

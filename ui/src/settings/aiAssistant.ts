// The assistant settings page's logic: what each action sends, which typed values a test stands in
// for the saved ones, and what is still unsaved. Pure: no React, no client.
import type { AiAssistantSettingsPatch, AiAssistantSettingsView, ConnectionTestInput } from '../client/aiAssistant';

// The name a provider id is shown by; ids without one are shown as they are.
const PROVIDER_NAMES: Readonly<Record<string, string>> = Object.freeze({ deepseek: 'DeepSeek' });

export function providerName(id: string): string {
  return Object.hasOwn(PROVIDER_NAMES, id) ? PROVIDER_NAMES[id]! : id;
}

// The model field as typed: null while it shows the saved model.
export type TypedModel = string | null;

// What "Save and enable" sends: the typed key, and the assistant switched on with it. Null for a
// blank key, which would remove the saved one rather than set a new one.
export function saveKeyPatch(typedKey: string): AiAssistantSettingsPatch | null {
  const key = typedKey.trim();
  return key === '' ? null : { apiKey: key, enabled: true };
}

// The model to save for what the field holds, or null when there is nothing to save: blank (a model
// id cannot be empty; the field goes back to the saved one) or the saved model itself.
export function modelToSave(typed: TypedModel, view: AiAssistantSettingsView): string | null {
  if (typed === null) return null;
  const model = typed.trim();
  return model === '' || model === view.model ? null : model;
}

// The typed key and model a connection test uses in place of the saved ones; a blank field, or a
// model equal to the saved one, is left to the saved value.
export function testInput(typedKey: string, typed: TypedModel, view: AiAssistantSettingsView): ConnectionTestInput {
  const input: ConnectionTestInput = {};
  const key = typedKey.trim();
  if (key !== '') input.apiKey = key;
  const model = modelToSave(typed, view);
  if (model !== null) input.model = model;
  return input;
}

// Whether leaving now would lose something typed: a key not saved, or a model not saved yet.
export function hasUnsaved(typedKey: string, typed: TypedModel, view: AiAssistantSettingsView | null): boolean {
  if (typedKey.trim() !== '') return true;
  return view !== null && modelToSave(typed, view) !== null;
}

// The model choices: the provider's models, then the saved model when it is none of them (it was
// typed freely), so the field's list always holds what is in use.
export function modelChoices(view: AiAssistantSettingsView): Array<{ id: string; recommended: boolean; listed: boolean }> {
  const choices = view.availableModels.map((m) => ({ id: m.id, recommended: m.recommended, listed: true }));
  if (view.model !== '' && !choices.some((c) => c.id === view.model)) choices.push({ id: view.model, recommended: false, listed: false });
  return choices;
}

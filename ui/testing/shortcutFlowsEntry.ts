// Test support: the main page's clipboard shortcut flows, their outcome texts and sound rule, with
// the contexts they read, from one bundle.
export { default as ShortcutFlows } from '../src/capture/ShortcutFlows';
export { pathReferenceOutcome, shortcutFailure, textPasteOutcome } from '../src/capture/shortcutOutcome';
export { featureSound } from '../src/settings/featureSound';
export { shareSettings } from '../src/settings/useSettings';
export { CommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext, textsFor } from '../src/i18n/catalog';

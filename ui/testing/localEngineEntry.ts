// Test support: the page's local recognition engine with the contexts its provider reads.
export { createLocalEngine } from '../src/capture/localEngine';
export { LocalEngineProvider, useLocalEngine } from '../src/capture/LocalEngineProvider';
export { CommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

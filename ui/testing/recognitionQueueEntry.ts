// Test support: the recognition queue of stored image records, with the page's engine, the
// provider that feeds it, and the drawer and shortcut views that use it, from one bundle so the
// test and the components share the same modules.
export { createRecognitionQueue, collectedImageIds, shortcutImageIds, settingsEngine, recognisesCollected, recognisesReceived, receivedImageIds } from '../src/capture/recognitionQueue';
export { RecognitionQueueProvider, RecognitionNotice } from '../src/capture/RecognitionQueueProvider';
export { LocalEngineProvider } from '../src/capture/LocalEngineProvider';
export { createLocalEngine } from '../src/capture/localEngine';
export { default as ShortcutFlows } from '../src/capture/ShortcutFlows';
export { default as FullscreenDrawer } from '../src/drawer/FullscreenDrawer';
export { CommandError, describeCommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext, textsFor } from '../src/i18n/catalog';

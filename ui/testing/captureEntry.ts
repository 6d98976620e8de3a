// Test support: the main window's capture controls with the contexts they read, from one bundle.
export { default as CaptureControls } from '../src/screens/CaptureControls';
export { CaptureRoadProvider } from '../src/capture/CaptureRoadProvider';
export { LocalEngineProvider } from '../src/capture/LocalEngineProvider';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { quitRisks } from '../src/quit/useQuitRisk';

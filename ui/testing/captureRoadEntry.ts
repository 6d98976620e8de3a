// Test support: the capture road with the client it calls and the title-bar views that show it.
export { createCaptureRoad, newRecordId, isLoggableRecordId, planCapture, parseTrigger, RENEW_INTERVAL_MS, CLIPBOARD_WAIT_MS } from '../src/capture/road';
export { CaptureRoadProvider } from '../src/capture/CaptureRoadProvider';
export { LocalEngineProvider } from '../src/capture/LocalEngineProvider';
export { createLocalEngine } from '../src/capture/localEngine';
export { default as CaptureControls } from '../src/screens/CaptureControls';
export { default as DrawerHost } from '../src/drawer/DrawerHost';
export { quitRisks } from '../src/quit/useQuitRisk';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

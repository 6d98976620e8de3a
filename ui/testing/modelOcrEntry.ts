// Test support: recognition through a model server and its controls, with the contexts they read,
// from one bundle: the settings dialog with the controls in its text recognition group, and the
// title bar's picked-image recognition inside the page's capture road.
export { SettingsPanel } from '../src/settings/SettingsPopover';
export { default as ModelServerControls } from '../src/settings/ModelServerControls';
export { default as ModelServerSlot } from '../src/settings/ModelServerSlot';
export { CaptureRoadProvider } from '../src/capture/CaptureRoadProvider';
export { LocalEngineProvider } from '../src/capture/LocalEngineProvider';
export { default as CaptureControls } from '../src/screens/CaptureControls';
export { default as DrawerHost } from '../src/drawer/DrawerHost';
export { chunkTextOf } from '../src/client/modelOcr';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

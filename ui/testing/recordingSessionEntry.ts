// Test support: the screenshot recording session, the views and flows it joins, and the contexts
// they read, from one bundle.
export {
  createRecordingSession, clipText, parseRecordingInput, recordingGroupName, sourcesOf,
  MAX_RECORDING_ITEMS, MAX_ITEM_TEXT, PENDING_INPUT_LIMIT_MS,
} from '../src/capture/recordingSession';
export { RecordingNotice, RecordingSessionProvider, recordingNoticeText } from '../src/capture/RecordingSessionProvider';
export { createCaptureRoad } from '../src/capture/road';
export { CaptureRoadProvider } from '../src/capture/CaptureRoadProvider';
export { createLocalEngine } from '../src/capture/localEngine';
export { default as ShortcutFlows } from '../src/capture/ShortcutFlows';
export { default as CaptureControls } from '../src/screens/CaptureControls';
export { default as BrowseModeSwitch } from '../src/screens/BrowseModeSwitch';
export { GearWithDialog as SettingsButton } from './settingsGear';
export { default as DrawerHost } from '../src/drawer/DrawerHost';
export { RECORDING_TEXTS } from '../src/capture/screenshotRecording.js';
export { quitRisks } from '../src/quit/useQuitRisk';
export { CommandError } from '../src/client/errors';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext, textsFor } from '../src/i18n/catalog';

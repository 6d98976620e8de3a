// What each settings group shows after its plain settings: the flows that go through commands of
// their own rather than a save of the record.
import type { SettingsSections } from './SettingsPopover';
import ShortcutSettings from './ShortcutSettings';
import RetentionSection from './RetentionSection';
import DataFolderSection from './DataFolderSection';
import DiagnosticsSection from './DiagnosticsSection';
import StartupSection from './StartupSection';
import DuplicateImagesSection from './DuplicateImagesSection';
import SourceApplicationsSection from './SourceApplicationsSection';
import ModelServerSlot from './ModelServerSlot';
import AiAccessSection from './AiAccessSection';
import AiAssistantSection from './AiAssistantSection';
import PrivacyModelSlot from './PrivacyModelSlot';
import PrivacyManagementSlot from './PrivacyManagementSlot';
import MarkdownMirrorSection from './MarkdownMirrorSection';
import OnboardingSettings from './OnboardingSettings';
import NotificationServiceSection from './NotificationServiceSection';
import AboutSection from './AboutSection';

export const SETTINGS_SECTIONS: SettingsSections = Object.freeze({
  general: <><StartupSection /><OnboardingSettings /></>,
  history: <RetentionSection />,
  clipboard: <SourceApplicationsSection />,
  capture: <DuplicateImagesSection />,
  ocr: <ModelServerSlot />,
  shortcuts: <ShortcutSettings />,
  notifications: <NotificationServiceSection />,
  privacy: <><PrivacyManagementSlot /><PrivacyModelSlot /></>,
  aiAccess: <AiAccessSection />,
  aiAssistant: <AiAssistantSection />,
  markdownMirror: <MarkdownMirrorSection />,
  diagnostics: <DiagnosticsSection />,
  dataFolder: <DataFolderSection />,
  about: <AboutSection />,
});

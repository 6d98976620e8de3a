// The settings dialog with every group's sections: a chunk of its own, which the gear fetches
// while the window is idle after its first rows (or when it is pressed), so the window starts
// without it.
import SettingsPopover, { type SettingsPopoverProps } from './SettingsPopover';
import { SETTINGS_SECTIONS } from './sections';

export type SettingsDialogProps = Omit<SettingsPopoverProps, 'sections'>;

export default function SettingsDialog(props: SettingsDialogProps) {
  return <SettingsPopover {...props} sections={SETTINGS_SECTIONS} />;
}

// Test support: the window's gear with the settings dialog at hand (no chunks to fetch) and a queue
// of idle fetches that never starts, so the gear fetches the dialog when pressed.
import { createElement } from 'react';
import SettingsPopover from '../src/settings/SettingsPopover';
import { SettingsButton, type SettingsButtonProps } from '../src/settings/SettingsButton';
import { idlePrefetch } from '../src/views/idlePrefetch';

const dialog = () => Promise.resolve({ default: SettingsPopover });
const never = idlePrefetch({ requestAnimationFrame: () => 0, setTimeout: () => undefined });

export function GearWithDialog(props: Omit<SettingsButtonProps, 'load' | 'prefetch'>) {
  return createElement(SettingsButton, { load: dialog, prefetch: never, ...props });
}

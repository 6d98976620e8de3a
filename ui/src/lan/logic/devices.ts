// The devices list of the LAN drawer as pure logic: which devices come first, which marks each
// carries, which actions it offers, and what forgetting means on this device.

import type { TextKey } from '../../i18n/catalog';

// The fields of a device found on the network that the list reads (as the discovery status has them).
export interface DeviceEntry {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  availability: string;
  sameSession: boolean;
  peerId: string | null;
  previousGroupMember: boolean;
  canRejoin: boolean;
}

// A trusted device as the discovery status lists it.
export interface TrustedEntry {
  id: string;
  name: string;
}

// "available", "busy", "incompatible"; anything else the back end may add is shown as unknown.
export type Availability = 'available' | 'busy' | 'incompatible' | 'unknown';

export function availabilityOf(device: Pick<DeviceEntry, 'availability'>): Availability {
  const value = device.availability;
  return value === 'available' || value === 'busy' || value === 'incompatible' ? value : 'unknown';
}

// Device ids arrive in whatever case a device announced; the back end treats every case as one id.
export function sameDeviceId(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

// Online devices first, then by name as a person reads it (case and accents folded), then by id, so
// an equal name never swaps places between two reads.
export function orderDevices<D extends DeviceEntry>(devices: readonly D[]): D[] {
  return [...devices].sort((a, b) => {
    if (a.online !== b.online) return a.online ? -1 : 1;
    const byName = a.name.localeCompare(b.name, undefined, { sensitivity: 'base' });
    if (byName !== 0) return byName;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

// Whether a found device is among the trusted ones.
export function isRemembered(device: Pick<DeviceEntry, 'id'>, trusted: readonly TrustedEntry[]): boolean {
  return trusted.some((entry) => sameDeviceId(entry.id, device.id));
}

// What this device is in LAN sync, as the status' state says.
export type LanRole = 'host' | 'member' | 'idle';
export function roleOf(state: string): LanRole {
  return state === 'hosting' ? 'host' : state === 'connected' ? 'member' : 'idle';
}

// The actions a found device offers now. `activeInvitation`: the device is in an invitation still
// under way (it can be neither invited again nor dismissed).
export interface DeviceActions {
  invite: boolean;
  dismiss: boolean;
  rejoin: boolean;
}
export function deviceActions(device: DeviceEntry, role: LanRole, activeInvitation: boolean): DeviceActions {
  return {
    // A member cannot invite into the host's room; a device already in the room needs no invitation.
    invite: device.online && availabilityOf(device) === 'available' && !device.sameSession && role !== 'member' && !activeInvitation,
    dismiss: !device.online && !device.sameSession && !activeInvitation,
    rejoin: device.canRejoin,
  };
}

// The operating systems devices announce, as a person reads them in the UI language; discovery
// writes macos, windows, android or other, the rest are kept for other senders. Any other text is
// shown as sent.
const PLATFORM_TEXTS: Readonly<Record<string, TextKey>> = {
  macos: 'lan_devices_platform_macos',
  darwin: 'lan_devices_platform_macos',
  windows: 'lan_devices_platform_windows',
  linux: 'lan_devices_platform_linux',
  android: 'lan_devices_platform_android',
  ios: 'lan_devices_platform_ios',
  other: 'lan_devices_platform_other',
};
export function platformLabel(platform: string, t: (key: TextKey) => string): string {
  const key = platform.toLowerCase();
  return Object.hasOwn(PLATFORM_TEXTS, key) ? t(PLATFORM_TEXTS[key]!) : platform;
}

// What a confirmation is about: one trusted device, all of them, or this device's identity.
export type TrustAction = { kind: 'forget'; id: string; name: string } | { kind: 'forgetAll'; count: number } | { kind: 'reset' };

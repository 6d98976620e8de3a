// The room's pure pieces: what is wrong with a pasted invitation, the member list as shown, the
// form of a stop and when rejoining the remembered room can do anything.
import type { LanDiscoveryStatus, LanMemberDisconnect, LanSyncStatus } from '../../client/lan';
import type { TextKey } from '../../i18n/catalog';

// The text every invitation starts with.
export const INVITATION_PREFIX = 'tovaline-sync://';

// Why a pasted text cannot be an invitation (a text key), or null when it may be one; the rest of
// its form is checked where it is read.
export function invitationProblem(text: string): TextKey | null {
  const trimmed = text.trim();
  if (trimmed === '') return 'lan_room_join_empty';
  if (!trimmed.startsWith(INVITATION_PREFIX) || trimmed.length === INVITATION_PREFIX.length) return 'lan_room_join_not_invitation';
  return null;
}

export interface MemberRow {
  id: string;
  name: string;
  coordinator: boolean;
  self: boolean;
}

// The room's members: the host first, then this device, then the others by name (then id).
export function memberRows(status: Pick<LanSyncStatus, 'peers' | 'coordinatorPeerId' | 'localPeerId'>): MemberRow[] {
  const rank = (row: MemberRow) => (row.coordinator ? 0 : row.self ? 1 : 2);
  return status.peers
    .map((peer) => ({ id: peer.id, name: peer.name, coordinator: peer.id === status.coordinatorPeerId, self: peer.id === status.localPeerId }))
    .sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// What stop_lan_sync is sent: a member names the session it leaves (so a stale window cannot end
// a newer one) and whether the person agreed to break off its transfers; a host, or a member whose
// session number is unknown, stops plainly.
export function stopRequest(status: Pick<LanSyncStatus, 'state' | 'localPeerId' | 'fileSession'>, confirmed: boolean): LanMemberDisconnect | undefined {
  if (status.state !== 'connected' || status.localPeerId === null || status.fileSession === undefined) return undefined;
  return { localPeerId: status.localPeerId, fileSession: status.fileSession, confirmed };
}

// A file warning of the last exchange, split for showing: the exchange checks write
// "<change key>: <code>", a path reference whose file could not be read "<file name>\n<reason>",
// and a warning about the session as a whole is its code alone. The code is worded by the caller;
// any other text is kept whole.
export interface FileWarningParts {
  subject: string;
  code: string | null;
  reason: string;
}

const CODED_WARNING = /^(.+): ((?:SYNC|TRANSFER)_[A-Z_]+)$/s;
const BARE_CODE = /^(?:SYNC|TRANSFER)_[A-Z_]+$/;

export function fileWarningParts(warning: string): FileWarningParts {
  if (BARE_CODE.test(warning)) return { subject: '', code: warning, reason: '' };
  const coded = CODED_WARNING.exec(warning);
  if (coded !== null) return { subject: coded[1]!, code: coded[2]!, reason: '' };
  const line = warning.indexOf('\n');
  if (line > 0) return { subject: warning.slice(0, line), code: null, reason: warning.slice(line + 1).trim() };
  return { subject: '', code: null, reason: warning };
}

// Whether Rejoin can do anything. A member is in a room already (the back end does nothing, or
// refuses for another room); a host with others is whole. A host alone runs the remembered room
// itself (hosting remembers the room it starts), so rejoining only helps where a device of that
// room is found outside this session to join; without a room, the remembered members are tried.
export function rejoinOffered(
  status: Pick<LanSyncStatus, 'state' | 'peers'>,
  discovery: Pick<LanDiscoveryStatus, 'hasPreviousGroup' | 'devices'>,
): boolean {
  if (!discovery.hasPreviousGroup) return false;
  if (status.state === 'stopped') return true;
  return status.state === 'hosting' && status.peers.length < 2 && discovery.devices.some((device) => device.canRejoin);
}

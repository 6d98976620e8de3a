// The pairing list of the LAN drawer as pure logic: ordering, the countdown, which answers an entry
// takes and the arguments of each answer.

// The fields of an invitation the list reads (as the discovery status has them).
export interface InvitationEntry {
  id: string;
  deviceId: string;
  deviceName: string;
  direction: string;
  phase: string;
  pairingCode: string | null;
  expiresAt: number;
  revision: number;
  error: string | null;
}

// The phases a conversation is still under way in; every other phase has ended.
const ACTIVE_PHASES: ReadonlySet<string> = new Set(['sending', 'pending', 'accepted', 'connecting']);
export function isActivePhase(phase: string): boolean {
  return ACTIVE_PHASES.has(phase);
}

// Whole seconds until `expiresAt` (ms since the epoch), rounded up, never below zero.
export function secondsLeft(expiresAt: number, now: number): number {
  return Math.max(0, Math.ceil((expiresAt - now) / 1000));
}

// "m:ss" of a number of seconds.
export function formatCountdown(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// The entries waiting for this person first (pending with a code), then the others under way, then
// the ended ones; within each, the one that runs out first comes first, then by id.
export function orderInvitations<I extends InvitationEntry>(invitations: readonly I[]): I[] {
  const rank = (i: InvitationEntry) => (i.phase === 'pending' ? 0 : isActivePhase(i.phase) ? 1 : 2);
  return [...invitations].sort((a, b) => rank(a) - rank(b) || a.expiresAt - b.expiresAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// Whether the entry can be confirmed or declined now: pending, with a code, not run out, and for an
// outgoing one only while this device hosts (the host confirms the same code before the key leaves).
export function canAnswer(invitation: InvitationEntry, hosting: boolean, now: number): boolean {
  if (invitation.phase !== 'pending' || !invitation.pairingCode) return false;
  if (secondsLeft(invitation.expiresAt, now) === 0) return false;
  return invitation.direction === 'incoming' || hosting;
}

// Whether this device can withdraw the entry: its own invitation, still under way and not yet joining.
export function canCancel(invitation: InvitationEntry): boolean {
  return invitation.direction === 'outgoing' && isActivePhase(invitation.phase) && invitation.phase !== 'connecting';
}

// The arguments of answer_lan_invitation. An incoming acceptance names the sending rule the person
// saw (`localSending`); an outgoing one and a decline carry none.
export interface AnswerArgs<R> {
  id: string;
  accept: boolean;
  revision: number;
  pairingCode: string;
  localSending?: R;
}
export function answerArgs<R>(invitation: InvitationEntry, accept: boolean, localSending: R): AnswerArgs<R> {
  const args: AnswerArgs<R> = { id: invitation.id, accept, revision: invitation.revision, pairingCode: invitation.pairingCode ?? '' };
  if (accept && invitation.direction === 'incoming') args.localSending = localSending;
  return args;
}

// The answers that mean what the person saw is out of date: read again and ask again.
export function asksAgain(code: string | null): boolean {
  return code === 'SYNC_PAIR_OFFER_CHANGED' || code === 'SYNC_LOCAL_SENDING_CHANGED';
}

// The six digits in two groups of three, as they are easiest to compare aloud.
export function codeGroups(code: string): string[] {
  return code.length === 6 ? [code.slice(0, 3), code.slice(3)] : [code];
}

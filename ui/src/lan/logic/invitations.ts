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

// The answers an entry takes now. Both need it pending, with a code and not run out; an outgoing
// one only while this device hosts (the host confirms the same code before the group key leaves).
// Accepting an incoming one needs this device out of any room (`idle`); declining it does not.
export interface AnswerChoices {
  confirm: boolean;
  decline: boolean;
}
export function answerChoices(invitation: InvitationEntry, role: 'host' | 'member' | 'idle', now: number): AnswerChoices {
  const open = invitation.phase === 'pending' && Boolean(invitation.pairingCode) && secondsLeft(invitation.expiresAt, now) > 0;
  if (invitation.direction === 'outgoing') return { confirm: open && role === 'host', decline: false };
  return { confirm: open && role === 'idle', decline: open };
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

// The phases the list has a text for; any other is shown as unknown.
const PHASES = ['sending', 'pending', 'accepted', 'connecting', 'connected', 'expired', 'declined', 'cancelled', 'interrupted', 'failed'] as const;
export type InvitationPhase = (typeof PHASES)[number] | 'unknown';
export function phaseOf(phase: string): InvitationPhase {
  return (PHASES as readonly string[]).includes(phase) ? (phase as InvitationPhase) : 'unknown';
}

// The kinds of record an offered scope shares, in the order the list names them.
export type OfferedKind = 'images' | 'snippets' | 'files';
export function offeredKinds(scope: { images: boolean; paste: boolean; files: boolean }): OfferedKind[] {
  const kinds: OfferedKind[] = [];
  if (scope.images) kinds.push('images');
  if (scope.paste) kinds.push('snippets');
  if (scope.files) kinds.push('files');
  return kinds;
}

// What a sending rule sends, in parts the list puts into words: every new record of the shared
// kinds or only the marked ones (with the marks switched on), and whether records already kept go too.
export type RuleMark = 'favorites' | 'pins' | 'groups' | 'tags' | 'notes';
export interface RuleSummary {
  markedOnly: boolean;
  marks: RuleMark[];
  includeExisting: boolean;
}
export function ruleSummary(rule: {
  markedOnly: boolean;
  includeExisting: boolean;
  favorites: boolean;
  pins: boolean;
  groups: boolean;
  tagsEnabled: boolean;
  notes: boolean;
}): RuleSummary {
  const marks: RuleMark[] = [];
  if (rule.favorites) marks.push('favorites');
  if (rule.pins) marks.push('pins');
  if (rule.groups) marks.push('groups');
  if (rule.tagsEnabled) marks.push('tags');
  if (rule.notes) marks.push('notes');
  return { markedOnly: rule.markedOnly, marks, includeExisting: rule.includeExisting };
}

// The member names an entry lists: the first `limit`, and how many more there are, so a large room
// does not fill the drawer with names.
export const SHOWN_MEMBERS = 6;
export function shownMembers(members: readonly { name: string }[], limit = SHOWN_MEMBERS): { names: string[]; more: number } {
  return { names: members.slice(0, limit).map((m) => m.name), more: Math.max(0, members.length - limit) };
}

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let d;
let inv;
before(async () => {
  d = await loadSource('src/lan/logic/devices.ts');
  inv = await loadSource('src/lan/logic/invitations.ts');
});

const device = (over) => ({
  id: 'a1', name: 'Laptop', platform: 'linux', online: true, availability: 'available',
  sameSession: false, peerId: null, previousGroupMember: false, canRejoin: false, ...over,
});
const invitation = (over) => ({
  id: 'i1', deviceId: 'a1', deviceName: 'Laptop', direction: 'incoming', phase: 'pending',
  pairingCode: '042917', expiresAt: 100_000, revision: 3, error: null, ...over,
});

describe('found devices', () => {
  it('lists online devices first, then by name without regard to case or accents, then by id', () => {
    const list = [
      device({ id: 'z', name: 'desk', online: false }),
      device({ id: 'b', name: 'Éva' }),
      device({ id: 'c', name: 'alpha' }),
      device({ id: 'a', name: 'eva' }),
      device({ id: 'y', name: 'Attic', online: false }),
    ];
    const before = list.map((x) => x.id);
    assert.deepEqual(d.orderDevices(list).map((x) => x.id), ['c', 'a', 'b', 'y', 'z']);
    assert.deepEqual(list.map((x) => x.id), before, 'the list handed in stays as it was');
  });

  it('offers invite, dismiss and rejoin only where the back end would take them', () => {
    // [case, device, role, in an active invitation, expected {invite, dismiss, rejoin}]
    const cases = [
      ['online and available, nothing running here', device(), 'idle', false, [true, false, false]],
      ['the host invites into its room', device(), 'host', false, [true, false, false]],
      ['a member cannot invite', device(), 'member', false, [false, false, false]],
      ['busy in another room', device({ availability: 'busy' }), 'idle', false, [false, false, false]],
      ['incompatible', device({ availability: 'incompatible' }), 'idle', false, [false, false, false]],
      ['already in this room', device({ sameSession: true }), 'host', false, [false, false, false]],
      ['already invited', device(), 'host', true, [false, false, false]],
      ['offline', device({ online: false }), 'idle', false, [false, true, false]],
      ['offline with an invitation under way', device({ online: false }), 'idle', true, [false, false, false]],
      ['rejoin through it', device({ canRejoin: true, previousGroupMember: true }), 'idle', false, [true, false, true]],
    ];
    for (const [name, dev, role, active, [invite, dismiss, rejoin]] of cases) {
      assert.deepEqual(d.deviceActions(dev, role, active), { invite, dismiss, rejoin }, name);
    }
  });

  it('marks a device trusted whatever the case of its id, and names the role of each state', () => {
    const trusted = [{ id: 'AB12', name: 'Desk' }];
    assert.equal(d.isRemembered(device({ id: 'ab12' }), trusted), true);
    assert.equal(d.isRemembered(device({ id: 'ab13' }), trusted), false);
    assert.deepEqual(['hosting', 'connected', 'stopped', 'other'].map(d.roleOf), ['host', 'member', 'idle', 'idle']);
    assert.deepEqual(['available', 'busy', 'incompatible', 'later'].map((a) => d.availabilityOf({ availability: a })), ['available', 'busy', 'incompatible', 'unknown']);
  });

  it('names every platform the back end writes in both languages, and shows any other as written', async () => {
    const { LAN_DEVICES_TEXTS } = await import('../src/i18n/lan/devices.js');
    const cases = [
      // [platform as sent, Chinese, English]
      ['macos', 'macOS', 'macOS'],
      ['windows', 'Windows', 'Windows'],
      ['Windows', 'Windows', 'Windows'],
      ['android', 'Android', 'Android'],
      ['linux', 'Linux', 'Linux'],
      ['ios', 'iOS', 'iOS'],
      ['other', '其他系统', 'Other system'],
      ['haiku', 'haiku', 'haiku'],
      ['constructor', 'constructor', 'constructor'],
    ];
    for (const [platform, zh, en] of cases) {
      for (const [language, expected] of [['zh_CN', zh], ['en_US', en]]) {
        const table = LAN_DEVICES_TEXTS[language]();
        const t = (key) => {
          assert.ok(Object.hasOwn(table, key), `${language} has no ${key}`);
          return table[key];
        };
        assert.equal(d.platformLabel(platform, t), expected, `${platform} in ${language}`);
      }
    }
  });
});

describe('invitations', () => {
  it('counts whole seconds up to the expiry and formats them', () => {
    const cases = [
      // [expiresAt, now, seconds, shown]
      [60_000, 0, 60, '1:00'],
      [60_000, 1, 60, '1:00'],
      [60_000, 1_000, 59, '0:59'],
      [60_000, 59_001, 1, '0:01'],
      [60_000, 60_000, 0, '0:00'],
      [60_000, 90_000, 0, '0:00'],
    ];
    for (const [expiresAt, now, seconds, shown] of cases) {
      assert.equal(inv.secondsLeft(expiresAt, now), seconds, `${expiresAt} at ${now}`);
      assert.equal(inv.formatCountdown(inv.secondsLeft(expiresAt, now)), shown);
    }
    assert.equal(inv.formatCountdown(605), '10:05');
  });

  it('puts the entries waiting for an answer first, then the others under way, then the ended ones', () => {
    const list = [
      invitation({ id: 'ended', phase: 'declined', expiresAt: 1 }),
      invitation({ id: 'sending', phase: 'sending', expiresAt: 5 }),
      invitation({ id: 'late', phase: 'pending', expiresAt: 9 }),
      invitation({ id: 'soon', phase: 'pending', expiresAt: 7 }),
      invitation({ id: 'b', phase: 'connecting', expiresAt: 5 }),
    ];
    assert.deepEqual(inv.orderInvitations(list).map((i) => i.id), ['soon', 'late', 'b', 'sending', 'ended']);
  });

  it('allows confirming and declining only while the code can still be answered here', () => {
    const now = 50_000;
    // [case, invitation, role, {confirm, decline}]
    const cases = [
      ['incoming, idle', invitation(), 'idle', [true, true]],
      ['incoming while hosting: decline only', invitation(), 'host', [false, true]],
      ['incoming while a member: decline only', invitation(), 'member', [false, true]],
      ['incoming without a code yet', invitation({ pairingCode: null }), 'idle', [false, false]],
      ['incoming, ran out', invitation({ expiresAt: now }), 'idle', [false, false]],
      ['incoming, already accepted', invitation({ phase: 'accepted' }), 'idle', [false, false]],
      ['outgoing on the host', invitation({ direction: 'outgoing' }), 'host', [true, false]],
      ['outgoing but not hosting', invitation({ direction: 'outgoing' }), 'idle', [false, false]],
      ['outgoing still sending', invitation({ direction: 'outgoing', phase: 'sending', pairingCode: null }), 'host', [false, false]],
    ];
    for (const [name, entry, role, [confirm, decline]] of cases) {
      assert.deepEqual(inv.answerChoices(entry, role, now), { confirm, decline }, name);
    }
  });

  it('cancels only its own invitations that are not yet joining', () => {
    const cases = [
      ['sending', true], ['pending', true], ['accepted', true], ['connecting', false], ['connected', false], ['expired', false],
    ];
    for (const [phase, expected] of cases) assert.equal(inv.canCancel(invitation({ direction: 'outgoing', phase })), expected, phase);
    assert.equal(inv.canCancel(invitation({ direction: 'incoming' })), false);
  });

  it('sends the sending rule only with the acceptance of an incoming invitation', () => {
    const rule = { markedOnly: true };
    assert.deepEqual(inv.answerArgs(invitation(), true, rule), { id: 'i1', accept: true, revision: 3, pairingCode: '042917', localSending: rule });
    assert.deepEqual(inv.answerArgs(invitation(), false, rule), { id: 'i1', accept: false, revision: 3, pairingCode: '042917' });
    assert.deepEqual(inv.answerArgs(invitation({ direction: 'outgoing', revision: 8 }), true, rule), { id: 'i1', accept: true, revision: 8, pairingCode: '042917' });
    assert.deepEqual(inv.answerArgs(invitation({ pairingCode: null }), false, rule).pairingCode, '');
  });

  it('asks again on the two refusals that mean the answer was out of date', () => {
    assert.deepEqual(
      ['SYNC_PAIR_OFFER_CHANGED', 'SYNC_LOCAL_SENDING_CHANGED', 'SYNC_PAIR_EXPIRED', null].map(inv.asksAgain),
      [true, true, false, false],
    );
  });

  it('splits the code, names the phases and puts the offer and the rule into parts', () => {
    assert.deepEqual(inv.codeGroups('042917'), ['042', '917']);
    assert.deepEqual(inv.codeGroups('12345'), ['12345']);
    assert.deepEqual(['pending', 'failed', 'later'].map(inv.phaseOf), ['pending', 'failed', 'unknown']);
    const members = (n) => Array.from({ length: n }, (_, i) => ({ id: String(i), name: `M${i}` }));
    assert.deepEqual(inv.shownMembers(members(2)), { names: ['M0', 'M1'], more: 0 });
    assert.deepEqual(inv.shownMembers(members(6)).more, 0);
    assert.deepEqual(inv.shownMembers(members(256)), { names: ['M0', 'M1', 'M2', 'M3', 'M4', 'M5'], more: 250 });
    assert.deepEqual(inv.offeredKinds({ images: true, paste: false, files: true }), ['images', 'files']);
    assert.deepEqual(
      inv.ruleSummary({ markedOnly: true, includeExisting: false, favorites: true, pins: false, groups: true, tagsEnabled: true, notes: false }),
      { markedOnly: true, marks: ['favorites', 'groups', 'tags'], includeExisting: false },
    );
  });
});

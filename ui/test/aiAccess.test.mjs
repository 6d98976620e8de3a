import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';
import { defaultPermissions, settingsView } from '../testing/aiAccessFixtures.mjs';

let lib;
before(async () => {
  lib = await loadSource('src/settings/aiAccess.ts');
});

const permissions = defaultPermissions;
const view = () => settingsView();

// Every boolean of a permissions object by its dotted path.
function leafPaths(value, prefix = '') {
  return Object.entries(value).flatMap(([key, inner]) =>
    typeof inner === 'boolean' ? [`${prefix}${key}`] : leafPaths(inner, `${prefix}${key}.`));
}

describe('AI-access grants', () => {
  it('shows each of the nineteen grants exactly once', () => {
    const shown = lib.GRANT_GROUPS.flatMap((g) => g.grants);
    assert.equal(shown.length, 19);
    assert.deepEqual([...shown].sort(), leafPaths(permissions()).sort());
    assert.deepEqual(lib.GRANT_GROUPS.map((g) => g.group), ['workspaces', 'reading', 'organising', 'actions', 'transfer']);
  });

  it('sets one grant in a copy, leaving the original and every other grant alone', () => {
    for (const path of leafPaths(permissions())) {
      const original = permissions();
      const flipped = !lib.grantOf(original, path);
      const changed = lib.withGrant(original, path, flipped);
      assert.deepEqual(original, permissions(), path);
      for (const other of leafPaths(original)) {
        assert.equal(lib.grantOf(changed, other), other === path ? flipped : lib.grantOf(original, other), `${path} / ${other}`);
      }
    }
  });
});

describe('AI-access form', () => {
  it('edits a copy of the view and knows when it differs', () => {
    const shown = view();
    const draft = lib.draftOf(shown);
    assert.equal(lib.draftChanged(draft, shown), false);
    draft.recordFilter.excludedTagIds.push('t1');
    draft.allowedFolders.push('/tmp');
    assert.deepEqual(shown.recordFilter.excludedTagIds, [], 'the view is untouched');
    assert.deepEqual(shown.allowedFolders, ['/home/me/docs']);
    assert.equal(lib.draftChanged(draft, shown), true);
  });

  it('sends exactly the command arguments, in order, as copies', () => {
    const draft = lib.draftOf(view());
    const change = lib.configureChange(draft);
    assert.deepEqual(Object.keys(change), ['enabled', 'allowedFolders', 'restrictFileAccess', 'port', 'permissions', 'recordFilter', 'recordQueryLimits']);
    assert.deepEqual(change.recordQueryLimits, { images: 20, paste: 20, references: 20 });
    change.permissions.actions.editText = true;
    assert.equal(draft.permissions.actions.editText, false);
  });

  it('finds the port and the limits that cannot be sent', () => {
    const cases = [
      [{ port: 1024 }, []],
      [{ port: 65535 }, []],
      [{ port: 1023 }, [['port', 'range']]],
      [{ port: 65536 }, [['port', 'range']]],
      [{ port: null }, [['port', 'required']]],
      [{ port: 2000.5 }, [['port', 'whole']]],
      [{ limits: { images: 1, paste: 100, references: 50 } }, []],
      [{ limits: { images: 0, paste: 20, references: 20 } }, [['recordQueryLimits', 'range', 'images']]],
      [{ limits: { images: 20, paste: 101, references: null } }, [['recordQueryLimits', 'range', 'paste'], ['recordQueryLimits', 'required', 'references']]],
    ];
    for (const [edit, expected] of cases) {
      const draft = lib.draftOf(view());
      if ('port' in edit) draft.port = edit.port;
      if (edit.limits) draft.recordQueryLimits = edit.limits;
      const found = lib.draftProblems(draft).map((p) => (p.key ? [p.field, p.kind, p.key] : [p.field, p.kind]));
      assert.deepEqual(found, expected, JSON.stringify(edit));
    }
  });

  it('places each refusal of the save at its field', () => {
    const cases = [
      ['TRANSFER_AI_PORT_INVALID', 'port'],
      ['TRANSFER_AI_PORT_UNAVAILABLE', 'port'],
      ['TRANSFER_AI_START_FAILED', 'port'],
      ['TRANSFER_TOO_MANY_FOLDERS', 'allowedFolders'],
      ['TRANSFER_FOLDER_UNAVAILABLE', 'allowedFolders'],
      ['TRANSFER_AI_RECORD_FILTER_INVALID', 'recordFilter'],
      ['TRANSFER_AI_QUERY_LIMIT_INVALID', 'recordQueryLimits'],
      ['TRANSFER_SETTINGS_SAVE_FAILED', 'form'],
      ['command configure_device_transfer_ai: invalid args `port`', 'form'],
      [null, 'form'],
    ];
    for (const [value, field] of cases) assert.equal(lib.refusalFieldOf(value), field, String(value));
  });

  it('adds a folder once, whatever its trailing separators', () => {
    assert.deepEqual(lib.withFolder(['/a/b'], '/a/b/'), ['/a/b']);
    assert.deepEqual(lib.withFolder(['/a/b/'], '/a/b'), ['/a/b/']);
    assert.deepEqual(lib.withFolder(['/a/b'], ' /a/c '), ['/a/b', '/a/c']);
    assert.deepEqual(lib.withFolder(['/a/b'], '/A/b'), ['/a/b', '/A/b'], 'letter case makes another folder');
    assert.deepEqual(lib.withFolder(['/'], '/'), ['/']);
  });

  it('ends an excluded folder with its separator', () => {
    const cases = [['/home/me', '/home/me/'], ['/home/me/', '/home/me/'], ['C:\\Users\\ann\\', 'C:\\Users\\ann\\'], ['', ''], ['tovaline:received/', 'tovaline:received/']];
    for (const [given, entry] of cases) assert.equal(lib.excludedFolderEntry(given), entry, given);
  });
});

describe('AI-access date window', () => {
  it('covers the chosen days whole, excluding the start of the day after', () => {
    const { fromMs, toMs } = lib.dayRangeWindow('2026-03-07', '2026-03-09');
    assert.equal(fromMs, new Date(2026, 2, 7).getTime());
    assert.equal(toMs, new Date(2026, 2, 10).getTime());
    assert.deepEqual(lib.windowDays(fromMs, toMs), { first: '2026-03-07', last: '2026-03-09' });
  });

  it('leaves an empty side open and shows a single day as itself', () => {
    assert.deepEqual(lib.dayRangeWindow(null, null), { fromMs: null, toMs: null });
    const first = lib.dayRangeWindow('2026-12-31', null);
    assert.equal(first.toMs, null);
    const last = lib.dayRangeWindow(null, '2026-12-31');
    assert.equal(last.fromMs, null);
    assert.equal(last.toMs, new Date(2027, 0, 1).getTime(), 'the year rolls over');
    const one = lib.dayRangeWindow('2026-02-28', '2026-02-28');
    assert.deepEqual(lib.windowDays(one.fromMs, one.toMs), { first: '2026-02-28', last: '2026-02-28' });
  });
});

describe('AI-access chart rows', () => {
  it('joins the workspaces per day in date order, 0 where a workspace has none', () => {
    const rows = lib.chartDays({
      images: [{ date: '2026-01-02', count: 3 }, { date: '2026-01-05', count: 1 }],
      paste: [{ date: '2026-01-01', count: 2 }, { date: '2026-01-05', count: 4 }],
      references: [],
    });
    assert.deepEqual(rows, [
      { date: '2026-01-01', images: 0, paste: 2, references: 0 },
      { date: '2026-01-02', images: 3, paste: 0, references: 0 },
      { date: '2026-01-05', images: 1, paste: 4, references: 0 },
    ]);
    assert.deepEqual(lib.chartDays({ images: [], paste: [], references: [] }), []);
  });
});

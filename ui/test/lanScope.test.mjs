import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';
import { selectionRule, syncScope } from '../testing/lanShell.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

let m;
before(async () => {
  m = await loadSource('src/lan/logic/scope.ts');
});

const defaultRule = () => selectionRule();
// The scope a device starts with.
const startScope = (changes = {}) => ({ ...syncScope(), ...changes });
const rule = (changes) => selectionRule(changes);

describe('the scope switches', () => {
  it('are the native scope\'s 25 switches in its order, each shown once by the editor', async () => {
    const source = await readFile(path.join(REPO, 'src/lan_sync/model/scope.cpp'), 'utf8');
    const table = source.slice(source.indexOf('kScopeSwitchFields[] = {'), source.indexOf('};', source.indexOf('kScopeSwitchFields[] = {')));
    const native = [...table.matchAll(/\{"(\w+)", &SyncScope::/g)].map((match) => match[1]);
    assert.equal(native.length, 25);
    assert.deepEqual([...m.SCOPE_SWITCH_KEYS], native);
    assert.deepEqual(Object.keys(startScope()).filter((key) => key !== 'selection'), native);

    const shown = m.SCOPE_FAMILIES.flatMap((family) => [family.main, ...m.SCOPE_PARTS.map((part) => family.parts[part]).filter((key) => key !== null)]);
    assert.deepEqual([...shown].sort(), [...native].sort());
  });
});

describe('the smallest scope patch', () => {
  const cases = [
    ['nothing changed', startScope(), {}],
    ['one switch turned on', startScope({ files: true }), { files: true }],
    ['one switch turned off', startScope({ ocr: false }), { ocr: false }],
    ['several switches, the rest left out', startScope({ paste: true, pasteText: false, fileClipboardCollected: true }),
      { paste: true, pasteText: false, fileClipboardCollected: true }],
    ['a rule flag sends the whole rule', startScope({ selection: rule({ markedOnly: true }) }), { selection: rule({ markedOnly: true }) }],
    ['a new list entry sends the whole rule', startScope({ selection: rule({ tagNames: ['work'] }) }), { selection: rule({ tagNames: ['work'] }) }],
    ['a rule and a switch together', startScope({ pins: true, selection: rule({ pins: true }) }), { selection: rule({ pins: true }), pins: true }],
  ];
  for (const [name, edited, expected] of cases) {
    it(name, () => assert.deepEqual(m.scopePatch(startScope(), edited), expected));
  }

  it('compares the rule\'s lists in order, and an equal rule sends nothing', () => {
    const base = startScope({ selection: rule({ groups: true, allGroups: false, groupKeys: ['ocr:a', 'paste:b'] }) });
    const reordered = startScope({ selection: rule({ groups: true, allGroups: false, groupKeys: ['paste:b', 'ocr:a'] }) });
    assert.deepEqual(m.scopePatch(base, reordered), { selection: reordered.selection });
    const copy = structuredClone(base);
    assert.deepEqual(m.scopePatch(base, copy), {});
    assert.equal(m.isEmptyPatch(m.scopePatch(base, copy)), true);
  });

  it('sends a copy of the rule, not the edited rule itself', () => {
    const edited = startScope({ selection: rule({ tagsEnabled: true, allTags: false, tagNames: ['a'] }) });
    const patch = m.scopePatch(startScope(), edited);
    edited.selection.tagNames.push('b');
    assert.deepEqual(patch.selection.tagNames, ['a']);
  });
});

describe('a draft over the status\' scope', () => {
  it('keeps only the edits, so the fields not touched follow the status as it is read again', () => {
    const first = startScope();
    let draft = m.withSwitch(first, m.EMPTY_DRAFT, 'files', true);
    draft = m.withRule(first, draft, rule({ markedOnly: true, favorites: true }));
    // Another device changed the room's scope meanwhile: its change shows, the person's edits stay.
    const reread = startScope({ annotations: false });
    const shown = m.draftScope(reread, draft);
    assert.equal(shown.annotations, false);
    assert.equal(shown.files, true);
    assert.deepEqual(shown.selection, rule({ markedOnly: true, favorites: true }));
    assert.deepEqual(m.scopePatch(reread, shown), { selection: rule({ markedOnly: true, favorites: true }), files: true });
  });

  it('drops an edit set back to the status\' value, and counts one the status caught up with as none', () => {
    const base = startScope();
    const on = m.withSwitch(base, m.EMPTY_DRAFT, 'pins', true);
    assert.equal(m.draftChanges(base, on), true);
    assert.deepEqual(m.withSwitch(base, on, 'pins', false).switches, {});
    const withRule = m.withRule(base, m.EMPTY_DRAFT, rule({ notes: true }));
    assert.equal(m.withRule(base, withRule, defaultRule()).selection, undefined);
    // The change arrived through the status (applied from another window, say): nothing is left to send.
    assert.equal(m.draftChanges(startScope({ pins: true }), on), false);
  });
});

describe('a rule before it is sent', () => {
  const many = (count, make) => Array.from({ length: count }, (_, i) => make(i));
  const cases = [
    ['the default rule', rule({}), null],
    ['32 tags', rule({ tagNames: many(32, (i) => `t${i}`) }), null],
    ['33 tags', rule({ tagNames: many(33, (i) => `t${i}`) }), 'too_many_tags'],
    ['128 groups', rule({ groupKeys: many(128, (i) => `ocr:g${i}`) }), null],
    ['129 groups', rule({ groupKeys: many(129, (i) => `ocr:g${i}`) }), 'too_many_groups'],
    ['keys of each kind', rule({ groupKeys: ['ocr:abc_1', 'paste:A-9', 'path_ref:x'] }), null],
    ['an id of 256 characters', rule({ groupKeys: [`ocr:${'a'.repeat(256)}`] }), null],
    ['an id of 257 characters', rule({ groupKeys: [`ocr:${'a'.repeat(257)}`] }), 'bad_group_key'],
    ['a kind in capitals', rule({ groupKeys: ['OCR:abc'] }), 'bad_group_key'],
    ['an unknown kind', rule({ groupKeys: ['image:abc'] }), 'bad_group_key'],
    ['an empty id', rule({ groupKeys: ['paste:'] }), 'bad_group_key'],
    ['a second colon', rule({ groupKeys: ['paste:a:b'] }), 'bad_group_key'],
    ['no colon', rule({ groupKeys: ['abc'] }), 'bad_group_key'],
    ['a space in the id', rule({ groupKeys: ['ocr:a b'] }), 'bad_group_key'],
  ];
  for (const [name, given, expected] of cases) {
    it(`${name}: ${expected ?? 'accepted'}`, () => assert.equal(m.ruleProblem(given), expected));
  }
});

describe('a marked-only rule that selects nothing', () => {
  const cases = [
    ['not marked-only', rule({}), false],
    ['marked-only without a criterion', rule({ markedOnly: true }), true],
    ['favourites', rule({ markedOnly: true, favorites: true }), false],
    ['pins', rule({ markedOnly: true, pins: true }), false],
    ['notes', rule({ markedOnly: true, notes: true }), false],
    ['all groups', rule({ markedOnly: true, groups: true }), false],
    ['chosen groups, none chosen', rule({ markedOnly: true, groups: true, allGroups: false }), true],
    ['chosen groups', rule({ markedOnly: true, groups: true, allGroups: false, groupKeys: ['ocr:a'] }), false],
    ['groups listed but switched off', rule({ markedOnly: true, allGroups: false, groupKeys: ['ocr:a'] }), true],
    ['any tag', rule({ markedOnly: true, tagsEnabled: true }), false],
    ['chosen tags, none chosen', rule({ markedOnly: true, tagsEnabled: true, allTags: false }), true],
    ['chosen tags', rule({ markedOnly: true, tagsEnabled: true, allTags: false, tagNames: ['x'] }), false],
  ];
  for (const [name, given, expected] of cases) {
    it(name, () => assert.equal(m.ruleSelectsNothing(given), expected));
  }
});

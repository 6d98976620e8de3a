import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { componentSuite } from '../testing/component.mjs';

const ui = componentSuite('testing/promptTemplatesEntry.ts');
const REPO = path.dirname(path.dirname(path.dirname(fileURLToPath(import.meta.url))));

// The guide's entries as the native table declares them, in its order: id, navigation kind, tab.
function guideEntries() {
  const source = readFileSync(path.join(REPO, 'src/ai_assistant/app_guide/entries.cpp'), 'utf8');
  const pattern = /\.id = "([^"]+)"[\s\S]*?\.navigation_kind = "([^"]+)"[\s\S]*?\.navigation_tab = (?:"([^"]+)"|std::nullopt)/g;
  return [...source.matchAll(pattern)].map((m) => ({ id: m[1], kind: m[2], tab: m[3] ?? null }));
}

// Where each entry's button leads in this window.
const EXPECTED = {
  'general.onboarding': { surface: 'settings', group: 'general' },
  'data.markdown_mirror': { surface: 'settings', group: 'history' },
  'collection.search_and_relations': { surface: 'browse', mode: 'history' },
  'ocr.engine_and_enable': { surface: 'settings', group: 'ocr' },
  'screenshot.copy_and_capture': { surface: 'settings', group: 'capture' },
  'screenshot.recording_merge': { surface: 'settings', group: 'capture' },
  'shortcuts.global_and_inapp': { surface: 'settings', group: 'shortcuts' },
  'shortcuts.output_profiles': { surface: 'settings', group: 'shortcuts' },
  'collection.clipboard_and_paste': { surface: 'settings', group: 'clipboard' },
  'tags_and_rules.app_rules_and_handy': { surface: 'tagManager' },
  'lan_sync.pairing_and_rules': { surface: 'lanSync' },
  'privacy.rules_and_guard': { surface: 'settings', group: 'aiAccess' },
  'ai_access.permissions_and_mcp': { surface: 'settings', group: 'aiAccess' },
  'ai_access.content_groups': { surface: 'settings', group: 'aiAccess' },
  'ai_access.builtin_model': { surface: 'settings', group: 'aiAssistant' },
  'data.retention_archive_backup_location': { surface: 'settings', group: 'history' },
  'pdf.batch_workspace': { surface: 'browse', mode: 'pdf' },
  'general.appearance_startup_workspace': { surface: 'settings', group: 'general' },
  'notifications.system_and_sound': { surface: 'settings', group: 'notifications' },
};

describe('assistant navigation table', () => {
  it('leads every guide entry to its surface', () => {
    const entries = guideEntries();
    assert.deepEqual(entries.map((e) => e.id), Object.keys(EXPECTED), 'the 19 entries, in the table order');
    for (const entry of entries) {
      assert.deepEqual(ui.lib.navigation.navigationAction(entry), EXPECTED[entry.id], entry.id);
    }
  });

  it('has a group of the settings window for every settings page of the guide', () => {
    const tabs = new Set(guideEntries().filter((e) => e.kind === 'settings').map((e) => e.tab));
    const table = ui.lib.navigation.SETTINGS_TAB_GROUPS;
    // Every page by its own row, not by the fallback; and no row for a page the guide does not have.
    assert.deepEqual(Object.keys(table).sort(), [...tabs].sort());
    for (const [tab, group] of Object.entries(table)) assert.ok(ui.lib.SETTINGS_GROUPS.includes(group), `${tab} → ${group}`);
  });

  it('opens a settings page it does not know at the first group, and no surface it does not know', () => {
    const cases = [
      [{ kind: 'settings', tab: 'a_later_page' }, { surface: 'settings', group: 'general' }],
      [{ kind: 'settings', tab: null }, { surface: 'settings', group: 'general' }],
      [{ kind: 'settings', tab: 'toString' }, { surface: 'settings', group: 'general' }],
      [{ kind: 'ai_access', tab: null }, { surface: 'settings', group: 'aiAccess' }],
      [{ kind: 'somewhere_else', tab: 'general' }, null],
      [{ kind: '', tab: null }, null],
    ];
    for (const [target, action] of cases) assert.deepEqual(ui.lib.navigation.navigationAction(target), action, JSON.stringify(target));
  });

  it('calls the window\'s handler of each surface with its group or mode', () => {
    const calls = [];
    const navigate = ui.lib.navigation.navigatorFor({
      openSettings: (group) => calls.push(['settings', group]),
      showBrowseMode: (mode) => calls.push(['browse', mode]),
      openTagManager: () => calls.push(['tags']),
      openLanSync: () => calls.push(['lan']),
    });
    const targets = [
      { kind: 'settings', tab: 'screenshot', label: 'Settings → Screenshot' },
      { kind: 'workspace', tab: 'image', label: 'Image processing' },
      { kind: 'tag_manager', tab: 'app_rules', label: 'Tags & App Rules' },
      { kind: 'lan_sync', tab: 'sync', label: 'LAN Connection → Sync settings' },
      { kind: 'ai_access', tab: 'settings', label: 'AI Access (Permissions & History)' },
      { kind: 'pdf', label: 'Open PDF Batch OCR' },
      { kind: 'unknown', label: 'Nowhere' },
    ];
    for (const target of targets) navigate(target);
    assert.deepEqual(calls, [['settings', 'capture'], ['browse', 'history'], ['tags'], ['lan'], ['settings', 'aiAccess'], ['browse', 'pdf']]);
  });
});

import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadSource } from '../testing/load.mjs';
import { TEXTS } from '../src/i18n/texts.js';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const REPO = path.dirname(UI_DIR);

let form;
before(async () => {
  form = await loadSource('src/settings/form.ts');
});

let table;
before(async () => {
  ({ SETTING_TABLE: table } = await loadSource('src/settings/settingTable.ts'));
});

// The keys of the native record and of its recording sources, read from the native side's own
// sources: the settings table and the one description of the nested record. The table's copy the
// window reads is checked against the table by the native settings tests.
async function recordKeys() {
  const rows = await readFile(path.join(REPO, 'src/settings/setting_table.inc'), 'utf8');
  const top = [...rows.matchAll(/^TOVA_(?:RETENTION_)?SETTING\(([a-z_]+),/gm)].map((m) => m[1]);
  const codec = await readFile(path.join(REPO, 'src/settings/codec.cpp'), 'utf8');
  const start = codec.indexOf('describe(json::Tag<RecordingSources>)');
  const end = codec.indexOf('r.repeated_keys', start);
  const recordingSources = [...codec.slice(start, end).matchAll(/r\.field\("([a-z_]+)"/g)].map((m) => m[1]);
  return { top, recordingSources };
}

// A record as load_settings answers it, cut down, with nested values, a null and a key this
// version of the window does not know.
function loadedRecord() {
  return {
    onboarding_pending: false,
    privacy_management: { display_mode: 'full', screenshot_mode: 'off', model_categories: { morwenda_guard: ['url'] } },
    language: 'en_US',
    theme: 'system',
    accent_color: 'emerald',
    show_tooltips: true,
    ocr_engine: 'openai',
    max_history_count: 50,
    enable_max_history_count: true,
    segment_height: 20,
    text_paste_detection_order: ['text', 'image'],
    recording_sources: { screenshot: true, paste: false, path_reference: false, clipboard: false },
    ollama_host: 'http://localhost:11434',
    ollama_num_ctx: 0,
    screenshot_shortcut: 'Super+Alt+C',
    screenshot_shortcut_enabled: true,
    text_paste_shortcut: 'Super+Shift+V',
    text_paste_shortcut_enabled: false,
    app_diagnostics_enabled: true,
    ocr_toolbar_collapsed: null,
    payment_support_history: null,
    custom_prompt_templates: [{ id: 'a', name: 'A', prompt: 'p' }],
    a_key_of_a_later_version: { nested: [1, 2, 3] },
  };
}

describe('settings form description', () => {
  it('names only keys of the record and accounts for every key the record has', async () => {
    const { top, recordingSources } = await recordKeys();
    assert.equal(top.length, 133);
    assert.deepEqual(Object.keys(table), top, 'the window reads a copy of the table as it is now');
    const notShown = new Set();
    for (const { keys, reason } of form.NOT_SHOWN) {
      assert.ok(typeof reason === 'string' && reason.length > 0, `${keys} has its reason`);
      for (const key of keys) {
        assert.ok(top.includes(key), `${key} is not a key of the record`);
        assert.ok(!notShown.has(key), `${key} is listed twice as not shown`);
        notShown.add(key);
      }
    }
    const shown = new Set();
    for (const field of form.SETTING_FIELDS) {
      const [outer, inner] = field.key.split('.');
      assert.ok(top.includes(outer), `${field.key} is not a key of the record`);
      if (inner !== undefined) assert.ok(outer === 'recording_sources' && recordingSources.includes(inner), field.key);
      shown.add(outer);
      if (field.enabledBy !== undefined) assert.ok(form.fieldOf(field.enabledBy)?.control.kind === 'switch', field.enabledBy);
    }
    for (const key of top) {
      assert.ok(shown.has(key) !== notShown.has(key), `${key} must be either shown or listed as not shown, not both or neither`);
    }
    for (const inner of recordingSources) assert.ok(form.fieldOf(`recording_sources.${inner}`), inner);
    assert.equal(new Set(form.SETTING_FIELDS.map((f) => f.key)).size, form.SETTING_FIELDS.length);
  });

  it('pairs each sound with the other feature’s sound, the notification one behind its switch', () => {
    const sounds = form.SETTING_FIELDS.filter((f) => f.control.kind === 'sound');
    assert.deepEqual(sounds.map((f) => [f.key, f.group, f.control.feature, f.control.otherKey, f.enabledBy ?? null]), [
      ['notification_sound', 'notifications', 'notification', 'lan_sync_receive_sound', 'notification_sound_enabled'],
      ['lan_sync_receive_sound', 'notifications', 'lanReceive', 'notification_sound', null],
    ]);
  });

  it('keeps to the settings table: its ranges, its words and its groups', () => {
    for (const field of form.SETTING_FIELDS) {
      const [outer, inner] = field.key.split('.');
      const row = table[outer];
      // A nested field belongs to its record's row.
      assert.equal(field.group, row.group, `${field.key} is in the table's group`);
      if (inner !== undefined) continue;
      if (row.min !== undefined) {
        assert.equal(field.control.kind, 'number', field.key);
        assert.deepEqual([field.control.min, field.control.max], [row.min, row.max], `${field.key} has the table's range`);
      }
      if (row.words !== undefined) {
        assert.equal(field.control.kind, 'select', field.key);
        assert.deepEqual(field.control.options.map((o) => o.value).sort(), [...row.words].sort(), `${field.key} offers the table's words`);
      }
      if (field.control.kind === 'number' && row.default !== undefined) {
        const { min, max } = field.control;
        assert.ok(row.default >= min && row.default <= max, `${field.key}'s fresh value is inside the form's range`);
      }
    }
  });

  it('has a title, a help and option labels for every field in both languages', () => {
    for (const [language, table] of Object.entries(TEXTS)) {
      for (const group of form.SETTINGS_GROUPS) assert.ok(table[form.groupKey(group)], `${language} ${group}`);
      for (const field of form.SETTING_FIELDS) {
        const keys = [form.labelKey(field), form.helpKey(field)];
        if (field.control.kind === 'select') keys.push(...field.control.options.map((o) => form.optionKey(field, o)));
        for (const key of keys) assert.ok(typeof table[key] === 'string' && table[key] !== '', `${language} ${key}`);
      }
    }
  });
});

describe('record and form values', () => {
  it('sends back an unchanged form as exactly the loaded record', () => {
    const loaded = loadedRecord();
    const values = form.formValuesOf(loaded);
    assert.deepEqual(form.changedKeys(values, loaded), []);
    assert.deepEqual(form.recordFromForm(values, loaded), loadedRecord());
    // Keys the loaded record lacks stay absent rather than appearing with the form's empty values.
    assert.equal(Object.hasOwn(form.recordFromForm(values, loaded), 'mac_style'), false);
  });

  it('changes only the edited keys and keeps the ones the form does not show', () => {
    const loaded = loadedRecord();
    const values = {
      ...form.formValuesOf(loaded),
      show_tooltips: false,
      max_history_count: 120,
      'recording_sources.clipboard': true,
      text_paste_detection_order: 'image_first',
      // A key the form does not show, put in the values anyway, is still not sent changed.
      screenshot_shortcut: 'Ctrl+1',
    };
    assert.deepEqual(form.changedKeys(values, loaded),
      ['show_tooltips', 'max_history_count', 'recording_sources.clipboard', 'text_paste_detection_order']);
    const saved = form.recordFromForm(values, loaded);
    assert.deepEqual(saved, {
      ...loadedRecord(),
      show_tooltips: false,
      max_history_count: 120,
      recording_sources: { screenshot: true, paste: false, path_reference: false, clipboard: true },
      text_paste_detection_order: ['image', 'text'],
    });
    // The loaded record is left as it was.
    assert.deepEqual(loaded, loadedRecord());
  });

  it('converts each kind of control both ways', () => {
    const cases = [
      // [key, stored value, form value, form value to set, stored value after]
      ['show_tooltips', true, true, false, false],
      ['show_tooltips', 'yes', false, true, true],
      ['max_history_count', 50, 50, 5000, 5000],
      ['max_history_count', undefined, null, 7, 7],
      ['theme', 'dark', 'dark', 'light', 'light'],
      ['ocr_engine', 'openai', 'openai', 'local', 'local'],
      ['text_paste_detection_order', ['text', 'image'], 'text_first', 'image_first', ['image', 'text']],
      ['text_paste_detection_order', ['image'], '["image"]', 'text_first', ['text', 'image']],
      ['ollama_host', 'http://h:1', 'http://h:1', '', ''],
      ['ollama_host', undefined, '', 'http://x', 'http://x'],
      ['recording_sources.paste', false, false, true, true],
      ['notification_sound', 'pluck', 'pluck', 'chime', 'chime'],
      ['lan_sync_receive_sound', 'soft', 'soft', 'tick', 'tick'],
      ['notification_sound', undefined, null, 'bright', 'bright'],
      // A stored name this version does not know stays until a sound is chosen…
      ['lan_sync_receive_sound', 'whistle', 'whistle', 'whistle', 'whistle'],
      ['lan_sync_receive_sound', 'whistle', 'whistle', 'tap', 'tap'],
      // …and a form value that names no sound never reaches the record.
      ['notification_sound', 'tap', 'tap', 'Chime', 'tap'],
      ['notification_sound', 'tap', 'tap', null, 'tap'],
    ];
    for (const [key, stored, shown, next, after] of cases) {
      const field = form.fieldOf(key);
      const [outer, inner] = key.split('.');
      const loaded = inner ? { [outer]: { [inner]: stored } } : stored === undefined ? {} : { [key]: stored };
      assert.deepEqual(form.formValueOf(field, loaded), shown, `${key} ${JSON.stringify(stored)} shown`);
      const saved = form.recordFromForm({ ...form.formValuesOf(loaded), [key]: next }, loaded);
      assert.deepEqual(inner ? saved[outer][inner] : saved[key], after, `${key} ${JSON.stringify(next)} saved`);
    }
  });

  it('leaves a value the form has no option for as it is until another option is chosen', () => {
    const loaded = { text_paste_detection_order: ['image'] };
    const values = { ...form.formValuesOf(loaded), text_paste_detection_order: 'no such option' };
    assert.deepEqual(form.recordFromForm(values, loaded).text_paste_detection_order, ['image']);
  });

});

describe('checks before a save', () => {
  it('refuses changed numbers outside their range, fractions and empty fields', () => {
    const cases = [
      ['max_history_count', 1, null],
      ['max_history_count', 5000, null],
      ['max_history_count', 0, { kind: 'range', min: 1, max: 5000 }],
      ['max_history_count', 5001, { kind: 'range', min: 1, max: 5000 }],
      ['path_ref_history_limit', 10000, null],
      ['path_ref_history_limit', 10001, { kind: 'range', min: 1, max: 10000 }],
      ['history_archive_days', 366, { kind: 'range', min: 1, max: 365 }],
      ['text_paste_max_image_mb', 512, null],
      ['text_paste_max_image_mb', 513, { kind: 'range', min: 1, max: 512 }],
      ['ollama_num_ctx', 0, null],
      ['max_history_count', 2.5, { kind: 'whole' }],
      ['max_history_count', null, { kind: 'required' }],
    ];
    const loaded = { ...loadedRecord(), history_archive_days: 30, text_paste_max_image_mb: 10, path_ref_history_limit: 200, ollama_num_ctx: 4096 };
    for (const [key, value, problem] of cases) {
      const problems = form.formProblems({ ...form.formValuesOf(loaded), [key]: value }, loaded);
      assert.deepEqual(problems[key] ?? null, problem, `${key} ${value}`);
    }
  });

  it('lets a stored value outside the form range pass while it is not edited', () => {
    const loaded = loadedRecord();
    assert.equal(loaded.segment_height, 20);
    assert.deepEqual(form.formProblems({ ...form.formValuesOf(loaded), show_tooltips: false }, loaded), {});
  });
});

describe('refusals of a save', () => {
  it('finds the field a refusal names', () => {
    const cases = [
      [{ message: '图片大小限制必须在 1–512 MiB 之间', field: 'text_paste_max_image_mb' }, 'text_paste_max_image_mb'],
      [{ message: '未知的自动滚动截图速度：turbo', field: 'scroll_capture_auto_scroll_speed' }, 'scroll_capture_auto_scroll_speed'],
      [{ message: '历史处置方式必须是 keep 或 archive', field: 'history_retention_mode' }, 'history_retention_mode'],
      [{ message: '历史归档天数必须在 1 到 365 之间', field: 'history_archive_days' }, 'history_archive_days'],
      [{ message: '图片处理历史条数必须在 1 到 5000 之间', field: 'max_history_count' }, 'max_history_count'],
      [{ message: '粘贴内容历史条数必须在 1 到 5000 之间', field: 'text_paste_history_limit' }, 'text_paste_history_limit'],
      [{ message: '文件引用历史条数必须在 1 到 10000 之间', field: 'path_ref_history_limit' }, 'path_ref_history_limit'],
      // About keys this window does not show, or about no key at all.
      [{ message: '未知的主截图快捷键捕获方式：x', field: 'screenshot_shortcut_capture_mode' }, null],
      [{ message: '记录工具栏设置无效，请恢复默认后重试', field: 'record_toolbar_preferences' }, null],
      [{ message: '历史归档天数必须在 1 到 365 之间', field: 7 }, null],
      [{ message: '历史归档天数必须在 1 到 365 之间' }, null],
      // The text alone names no field, whatever it says.
      ['历史归档天数必须在 1 到 365 之间', null],
      ['privacy_invalid_mode', null],
      ['invalid args `settingsData` for command `save_settings`: invalid type: string, expected a boolean', null],
      ['/home/a/.config/tovaline/settings.json — Permission denied', null],
      [null, null],
    ];
    for (const [value, key] of cases) assert.equal(form.refusalField(value), key, JSON.stringify(value));
    for (const [, key] of cases) if (key) assert.ok(form.fieldOf(key), key);
  });
});

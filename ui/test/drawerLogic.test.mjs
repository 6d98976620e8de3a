import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let logic;
let errors;
before(async () => {
  // One bundle, so the error class the rules test for is the one the cases are made with.
  const lib = await loadSource('testing/drawerEntry.ts');
  logic = lib.logic;
  errors = lib;
});

const image = { width: 2000, height: 1000 };
const viewport = { width: 800, height: 600 };

describe('zoom and pan of the opened image', () => {
  it('fits a large image and never enlarges a small one to fit', () => {
    assert.equal(logic.fitZoom(image, viewport), 0.4);
    assert.equal(logic.fitZoom({ width: 100, height: 50 }, viewport), 1);
    assert.equal(logic.fitZoom({ width: 0, height: 0 }, viewport), 1);
  });

  it('keeps the zoom between the fitted size and the maximum', () => {
    for (const [asked, expected] of [[0.01, 0.4], [0.4, 0.4], [2, 2], [100, logic.MAX_ZOOM], [Number.NaN, 0.4]]) {
      assert.equal(logic.clampZoom(asked, image, viewport), expected, String(asked));
    }
  });

  it('centres an image smaller than the viewport and stops a larger one at its edges', () => {
    // At 0.4 the image is 800 x 400: it fills the width exactly and is shorter than the viewport.
    assert.deepEqual(logic.clampPan({ zoom: 0.4, x: 50, y: -70 }, image, viewport), { zoom: 0.4, x: 0, y: 0 });
    // At 1 it is 2000 x 1000: it may move 600 sideways and 200 up or down.
    assert.deepEqual(logic.clampPan({ zoom: 1, x: 5000, y: -5000 }, image, viewport), { zoom: 1, x: 600, y: -200 });
    assert.deepEqual(logic.clampPan({ zoom: 1, x: -120, y: 30 }, image, viewport), { zoom: 1, x: -120, y: 30 });
  });

  it('zooms around the pointer so the point under it stays put', () => {
    const start = { zoom: 1, x: 0, y: 0 };
    const focus = { x: 100, y: 50 };
    const next = logic.zoomAt(start, 2, focus, image, viewport);
    // The image point under the pointer: (focus - offset) / zoom, the same before and after.
    assert.equal((focus.x - start.x) / start.zoom, (focus.x - next.x) / next.zoom);
    assert.equal((focus.y - start.y) / start.zoom, (focus.y - next.y) / next.zoom);
    // Zooming out past the fitted size comes back to the fitted, centred view.
    assert.deepEqual(logic.zoomAt(next, 0.01, focus, image, viewport), { zoom: 0.4, x: 0, y: 0 });
  });
});

describe('opening a tall image', () => {
  it('fits a tall image to the width with its top in view, and keeps other images whole', () => {
    // A 460 x 8400 scroll capture: whole it would be 6 % of its size, a hairline 33 px wide.
    const tall = { width: 460, height: 8400 };
    assert.equal(logic.isTallImage(tall, viewport), true);
    const opened = logic.fitView(tall, viewport);
    assert.equal(opened.zoom, 1);
    assert.equal(opened.x, 0);
    // The image's top meets the viewport's top: its centre lies (8400 - 600) / 2 below the viewport's.
    assert.equal(opened.y, 3900);
    assert.equal(viewport.height / 2 + opened.y - (tall.height * opened.zoom) / 2, 0);
    // Wider than the viewport, it is shrunk to the width, never enlarged past its natural size.
    const wide = logic.fitView({ width: 1600, height: 16000 }, viewport);
    assert.equal(wide.zoom, 0.5);
    assert.equal(wide.y, (16000 * 0.5 - 600) / 2);
    // Zooming out still reaches the whole image.
    assert.equal(logic.clampZoom(0.01, tall, viewport), 600 / 8400);
    // Images that are not tall open whole and centred, as before: a screen, a phone screenshot, and
    // one just at the limit (three times the viewport's height for its width).
    for (const size of [image, { width: 1080, height: 2400 }, { width: 800, height: 1800 }, { width: 100, height: 50 }]) {
      assert.equal(logic.isTallImage(size, viewport), false, JSON.stringify(size));
      assert.deepEqual(logic.fitView(size, viewport), { zoom: logic.fitZoom(size, viewport), x: 0, y: 0 }, JSON.stringify(size));
    }
    assert.equal(logic.isTallImage(tall, { width: 0, height: 0 }), false);
  });
});

describe('the version list', () => {
  const versions = [
    { id: 'manual-base:r1', result: 'old text', timestamp: 1, engine: 'tesseract', promptName: 'manual-base:r1' },
    { id: 'v-ai', result: 'ai text', timestamp: 2, engine: 'cloud', model: 'm1', promptName: 'Summarise', ocrStatus: 'incomplete' },
    { id: 'manual-edit:r2', result: 'new text', timestamp: 3, promptName: 'Manual edit' },
  ];

  it('lists newest first with where each came from, and marks the current one', () => {
    const rows = logic.versionRows(versions, 'new text', 'manual-edit:r2');
    assert.deepEqual(rows.map((r) => [r.id, r.origin, r.source, r.current, r.incomplete]), [
      ['manual-edit:r2', 'manual', '', true, false],
      ['v-ai', 'recognised', 'cloud · m1 · Summarise', false, true],
      ['manual-base:r1', 'original', 'tesseract', false, false],
    ]);
  });

  it('words the engine a version names', () => {
    const named = [{ id: 'v-local', result: 'scan', timestamp: 4, engine: 'local', model: 'PP-OCRv6' }];
    const words = { local: 'On this computer' };
    assert.deepEqual(logic.versionRows(named, 'scan', 'v-local', (engine) => words[engine] ?? engine).map((r) => r.source), ['On this computer · PP-OCRv6']);
    assert.deepEqual(logic.versionRows(versions, 'new text', 'manual-edit:r2', (engine) => words[engine] ?? engine).map((r) => r.source),
      ['', 'cloud · m1 · Summarise', 'tesseract']);
  });

  it('finds the current version by its text when the record names none that exists', () => {
    assert.deepEqual(logic.versionRows(versions, 'ai text', 'gone').map((r) => r.current), [false, true, false]);
    assert.deepEqual(logic.versionRows(versions, 'unsaved', undefined).map((r) => r.current), [false, false, false]);
  });
});

describe('answers of the guarded saves', () => {
  it('tells the answers that mean the record changed meanwhile from other failures', () => {
    const cases = [
      [new errors.CommandError('save_ocr_text_revision', 'ocr_text_conflict'), 'ocr_text_conflict'],
      [new errors.CommandError('save_ocr_text_revision', 'ocr_text_storage_changed'), 'ocr_text_storage_changed'],
      [new errors.CommandError('save_record_note', 'note_conflict'), 'note_conflict'],
      [new errors.CommandError('save_record_note', 'note_missing'), 'note_missing'],
      [new errors.CommandError('save_ocr_text_revision', '数据格式错误：ocr_text_unchanged'), undefined],
      [new Error('ocr_text_conflict'), undefined],
    ];
    for (const [error, expected] of cases) assert.equal(logic.staleAnswer(error), expected, error.message);
  });

  it('shows the conflict codes as sentences and other texts as they are', () => {
    assert.deepEqual(errors.describeCommandError(new errors.CommandError('x', 'ocr_text_conflict')), { kind: 'key', key: 'error_text_conflict' });
    assert.deepEqual(errors.describeCommandError(new errors.CommandError('x', 'note_storage_changed')), { kind: 'key', key: 'error_storage_changed' });
    assert.deepEqual(errors.describeCommandError(new errors.CommandError('x', '数据格式错误：ocr_text_unchanged')), { kind: 'text', text: '数据格式错误：ocr_text_unchanged' });
  });

  it('reuses the request id for the same text and makes a new one for another text or after a save', () => {
    let n = 0;
    const request = new logic.SaveRequest(() => `id-${++n}`);
    assert.equal(request.idFor('a'), 'id-1');
    assert.equal(request.idFor('a'), 'id-1');
    assert.equal(request.idFor('b'), 'id-2');
    request.done();
    assert.equal(request.idFor('b'), 'id-3');
  });
});

describe('annotation documents', () => {
  it('reads the shapes it knows and refuses a document with anything else', () => {
    const doc = { shapes: [
      { type: 'rect', x: 1, y: 2, width: 3, height: 4, color: '#ff0000' },
      { type: 'arrow', x1: 0, y1: 0, x2: 5, y2: 5, strokeWidth: 2 },
      { type: 'pen', points: [[0, 0], [1, 1]], color: 'url(javascript:x)' },
      { type: 'text', x: 1, y: 1, text: '<b>hi</b>' },
    ] };
    const shapes = logic.readAnnotationShapes(doc);
    assert.equal(shapes.length, 4);
    assert.equal(shapes[0].color, '#ff0000');
    assert.equal(shapes[1].strokeWidth, 2);
    // A colour that is not a plain colour notation is replaced, never passed on.
    assert.equal(shapes[2].color, '#f5222d');
    assert.equal(shapes[3].text, '<b>hi</b>');
    for (const other of [{}, { shapes: 'x' }, { shapes: [{ type: 'blur', x: 0 }] }, { shapes: [{ type: 'rect', x: 1 }] }, [], null, { objects: [] }]) {
      assert.equal(logic.readAnnotationShapes(other), undefined, JSON.stringify(other));
    }
  });
});

describe('small rules', () => {
  it('moves between records only inside the list', () => {
    assert.equal(logic.step(0, 3, -1), null);
    assert.equal(logic.step(0, 3, 1), 1);
    assert.equal(logic.step(2, 3, 1), null);
    assert.equal(logic.step(0, 0, 1), null);
  });

  it('names a saved copy after the first line, without characters file systems refuse', () => {
    assert.equal(logic.copyFileName('\n  Invoice: 2024/05 *final*\nmore', 'r1'), 'Invoice 2024 05 final.txt');
    assert.equal(logic.copyFileName('   \n', 'r1'), 'r1.txt');
    assert.equal(logic.copyFileName('.hidden', 'r1'), 'r1.txt');
  });
});

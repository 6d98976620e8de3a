import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let doc;
let client;
before(async () => {
  doc = await loadSource('src/annotation/document.ts');
  client = await loadSource('src/client/index.ts');
});

// One shape of every type, keys in the order the writer puts them.
const EVERY_SHAPE = [
  { id: 's1', type: 'rect', x: 10, y: 20, width: 30, height: 40, color: '#ff0000', strokeWidth: 3 },
  { id: 's2', type: 'ellipse', x: 0.5, y: 1.25, width: 100, height: 50, color: '#00ff0080', strokeWidth: 2 },
  { id: 's3', type: 'arrow', x1: 5, y1: 5, x2: 105, y2: 5, color: '#0000FF', strokeWidth: 4 },
  { id: 's4', type: 'line', x1: -5, y1: 0, x2: 0, y2: 90, color: '#123456', strokeWidth: 1 },
  { id: 's5', type: 'pen', points: [[0, 0], [1.5, 2.5], [3, 1]], color: '#abcdef', strokeWidth: 6 },
  { id: 's6', type: 'text', x: 40, y: 60, text: 'Hello\n<b>world</b> 你好', color: '#000000', fontSize: 18 },
  { id: 's7', type: 'highlight', x: 0, y: 0, width: 200, height: 20, color: '#ffff00', opacity: 0.4 },
  { id: 'custom-id', type: 'pixelate', x: 50, y: 50, width: 64, height: 32, blockSize: 8 },
];
const FULL = { version: 1, image: { width: 640, height: 480 }, shapes: EVERY_SHAPE };

function parsed(value) {
  const result = doc.parseAnnotationDocument(value);
  assert.equal(result.ok, true, result.ok ? '' : result.error.message);
  return result.document;
}

describe('annotation document text', () => {
  it('reads and writes every shape type back to the same text', () => {
    const text = JSON.stringify(FULL);
    const document = parsed(text);
    assert.deepEqual(document, FULL);
    assert.equal(doc.serializeAnnotationDocument(document), text);
    // The decoded value (as the native side answers) reads the same.
    assert.equal(doc.serializeAnnotationDocument(parsed(JSON.parse(text))), text);
  });

  it('writes keys in one order whatever order they were read in', () => {
    const shuffled = {
      shapes: EVERY_SHAPE.map((shape) => Object.fromEntries(Object.entries(shape).reverse())),
      image: { height: 480, width: 640 },
      version: 1,
    };
    const text = doc.serializeAnnotationDocument(parsed(shuffled));
    assert.equal(text, JSON.stringify(FULL));
    // Reopening and saving unchanged is stable.
    assert.equal(doc.serializeAnnotationDocument(parsed(text)), text);
  });

  it('keeps fractional coordinates exactly', () => {
    const shape = { id: 'a', type: 'line', x1: 0.1, y1: 1 / 3, x2: 1e-7, y2: 123456.789, color: '#000000', strokeWidth: 0.5 };
    const text = JSON.stringify({ version: 1, image: { width: 1, height: 1 }, shapes: [shape] });
    assert.equal(doc.serializeAnnotationDocument(parsed(text)), text);
  });

  it('refuses what it cannot read whole, with the reason and where', () => {
    const withShape = (shape) => ({ version: 1, image: { width: 10, height: 10 }, shapes: [shape] });
    const rect = EVERY_SHAPE[0];
    const cases = [
      ['{"version":1,', 'not_json', ''],
      ['', 'not_json', ''],
      [null, 'not_object', ''],
      [[], 'not_object', ''],
      ['"text"', 'not_object', ''],
      [{ image: { width: 1, height: 1 }, shapes: [] }, 'missing_field', 'version'],
      [{ ...FULL, version: 2 }, 'unsupported_version', 'version'],
      [{ ...FULL, version: '1' }, 'unsupported_version', 'version'],
      [{ ...FULL, layers: [] }, 'unknown_field', 'layers'],
      [{ version: 1, shapes: [] }, 'missing_field', 'image'],
      [{ version: 1, image: { width: 0, height: 1 }, shapes: [] }, 'bad_value', 'image.width'],
      [{ version: 1, image: { width: 1.5, height: 1 }, shapes: [] }, 'bad_value', 'image.width'],
      [{ version: 1, image: { width: 1, height: 1 } }, 'missing_field', 'shapes'],
      [{ version: 1, image: { width: 1, height: 1 }, shapes: {} }, 'bad_value', 'shapes'],
      [withShape({ ...rect, type: 'blur' }), 'unknown_shape_type', 'shapes[0].type'],
      [withShape({ id: 'a', x: 1, y: 1, width: 1, height: 1, color: '#000000', strokeWidth: 1 }), 'missing_field', 'shapes[0].type'],
      [withShape({ ...rect, id: '' }), 'bad_value', 'shapes[0].id'],
      [withShape({ ...rect, id: 'x'.repeat(65) }), 'bad_value', 'shapes[0].id'],
      [withShape({ ...rect, x: Number.NaN }), 'bad_value', 'shapes[0].x'],
      [withShape({ ...rect, y: Number.POSITIVE_INFINITY }), 'bad_value', 'shapes[0].y'],
      [withShape({ ...rect, x: '10' }), 'bad_value', 'shapes[0].x'],
      [withShape({ ...rect, x: 1e8 }), 'bad_value', 'shapes[0].x'],
      [withShape({ ...rect, width: -1 }), 'bad_value', 'shapes[0].width'],
      [withShape({ ...rect, strokeWidth: 0 }), 'bad_value', 'shapes[0].strokeWidth'],
      [withShape({ ...rect, color: 'red' }), 'bad_value', 'shapes[0].color'],
      [withShape({ ...rect, color: 'url(javascript:x)' }), 'bad_value', 'shapes[0].color'],
      [withShape({ ...rect, fill: '#000000' }), 'unknown_field', 'shapes[0].fill'],
      [withShape({ id: 'a', type: 'rect', x: 1, y: 1, width: 1, height: 1, color: '#000000' }), 'missing_field', 'shapes[0].strokeWidth'],
      [withShape({ ...EVERY_SHAPE[2], x2: null }), 'bad_value', 'shapes[0].x2'],
      [withShape({ ...EVERY_SHAPE[4], points: [] }), 'bad_value', 'shapes[0].points'],
      [withShape({ ...EVERY_SHAPE[4], points: [[0, 0], [1]] }), 'bad_value', 'shapes[0].points[1]'],
      [withShape({ ...EVERY_SHAPE[4], points: [[0, 0], [1, Number.NaN]] }), 'bad_value', 'shapes[0].points[1].y'],
      [withShape({ ...EVERY_SHAPE[5], text: '' }), 'bad_value', 'shapes[0].text'],
      [withShape({ ...EVERY_SHAPE[5], text: 'x'.repeat(10_001) }), 'too_large', 'shapes[0].text'],
      [withShape({ ...EVERY_SHAPE[5], fontSize: -3 }), 'bad_value', 'shapes[0].fontSize'],
      [withShape({ ...EVERY_SHAPE[6], opacity: 1.5 }), 'bad_value', 'shapes[0].opacity'],
      [withShape({ ...EVERY_SHAPE[7], blockSize: 1 }), 'bad_value', 'shapes[0].blockSize'],
      [withShape({ ...EVERY_SHAPE[7], blockSize: 4.5 }), 'bad_value', 'shapes[0].blockSize'],
      [withShape('rect'), 'bad_value', 'shapes[0]'],
      [{ version: 1, image: { width: 10, height: 10 }, shapes: [rect, { ...EVERY_SHAPE[1], id: 's1' }] }, 'duplicate_id', 'shapes[1].id'],
    ];
    for (const [input, code, path] of cases) {
      const result = doc.parseAnnotationDocument(input);
      const label = typeof input === 'string' ? input : JSON.stringify(input);
      assert.equal(result.ok, false, label);
      assert.equal(result.error.code, code, label);
      assert.equal(result.error.path, path, label);
      assert.ok(result.error.message.length > 0, label);
    }
  });

  it('turns a hostile value into a refusal, never an exception', () => {
    const hostile = { version: 1, image: { width: 1, height: 1 }, get shapes() { throw new Error('boom'); } };
    const result = doc.parseAnnotationDocument(hostile);
    assert.equal(result.ok, false);
    assert.match(result.error.message, /boom/);
  });

  it('names new shapes after the highest id in use', () => {
    assert.equal(doc.nextShapeId(doc.emptyAnnotationDocument(10, 10)), 's1');
    assert.equal(doc.nextShapeId(parsed(FULL)), 's8');
  });
});

describe('annotation geometry', () => {
  const shape = (i) => EVERY_SHAPE[i];

  it('hits a shape on its stroke or inside its region, within the tolerance', () => {
    // [shape, point, tolerance, expected]
    const cases = [
      [shape(0), { x: 10, y: 30 }, 0, true], // on the left edge
      [shape(0), { x: 5, y: 30 }, 2, false], // 5 px out, reach 1.5 + 2
      [shape(0), { x: 7, y: 30 }, 2, true],
      [shape(0), { x: 25, y: 40 }, 2, false], // inside an outline is not on it
      [shape(1), { x: 0.5, y: 26.25 }, 0.5, true], // left end of the ellipse
      [shape(1), { x: 50.5, y: 1.25 }, 0.5, true], // top of the ellipse
      [shape(1), { x: 50.5, y: 26.25 }, 3, false], // its centre
      [shape(1), { x: 10.5, y: 6 }, 3, false], // the box corner lies outside the ellipse
      [shape(2), { x: 50, y: 8 }, 2, true],
      [shape(2), { x: 50, y: 12 }, 2, false],
      [shape(2), { x: 103, y: 12 }, 1, true], // beside the head, wider than the shaft
      [shape(3), { x: -2.5, y: 45 }, 0, true],
      [shape(3), { x: 2, y: 45 }, 1, false],
      [shape(4), { x: 2.25, y: 1.75 }, 0, true],
      [shape(4), { x: 20, y: 20 }, 5, false],
      [shape(5), { x: 45, y: 55 }, 0, true], // inside the first line
      [shape(5), { x: 45, y: 80 }, 0, true], // the second line
      [shape(5), { x: 45, y: 30 }, 2, false],
      [shape(6), { x: 100, y: 10 }, 0, true],
      [shape(6), { x: 100, y: 23 }, 2, false],
      [shape(7), { x: 113, y: 81 }, 1, true],
      [shape(7), { x: 116, y: 81 }, 1, false],
    ];
    for (const [s, p, tolerance, expected] of cases) {
      assert.equal(doc.hitShape(s, p, tolerance), expected, `${s.type} at ${p.x},${p.y} ±${tolerance}`);
    }
    const single = { id: 'p', type: 'pen', points: [[5, 5]], color: '#000000', strokeWidth: 4 };
    assert.equal(doc.hitShape(single, { x: 6, y: 6 }, 0), true);
    assert.equal(doc.hitShape(single, { x: 9, y: 9 }, 0), false);
  });

  it('picks the topmost shape under the point', () => {
    const document = parsed({ version: 1, image: { width: 100, height: 100 }, shapes: [
      { id: 'low', type: 'highlight', x: 0, y: 0, width: 50, height: 50, color: '#ffff00', opacity: 0.5 },
      { id: 'high', type: 'pixelate', x: 25, y: 25, width: 50, height: 50, blockSize: 4 },
    ] });
    assert.equal(doc.hitTest(document, { x: 30, y: 30 }, 0), 'high');
    assert.equal(doc.hitTest(document, { x: 10, y: 10 }, 0), 'low');
    assert.equal(doc.hitTest(document, { x: 90, y: 10 }, 0), null);
  });

  it('bounds every shape with its stroke and moves it by a delta', () => {
    assert.deepEqual(doc.shapeBounds(shape(0)), { x: 8.5, y: 18.5, width: 33, height: 43 });
    assert.deepEqual(doc.shapeBounds(shape(4)), { x: -3, y: -3, width: 9, height: 8.5 });
    assert.deepEqual(doc.shapeBounds(shape(7)), { x: 50, y: 50, width: 64, height: 32 });
    // The arrow's head reaches past its stroke.
    assert.deepEqual(doc.shapeBounds(shape(2)), { x: -3, y: -3, width: 116, height: 16 });
    const measured = doc.shapeBounds(shape(5), (line) => line.length * 10);
    assert.equal(measured.width, 150);
    assert.equal(measured.y, 42);
    for (const s of EVERY_SHAPE) {
      const moved = doc.moveShape(s, 3, -2);
      const before = doc.shapeBounds(s);
      const after = doc.shapeBounds(moved);
      assert.deepEqual(after, { ...before, x: before.x + 3, y: before.y - 2 }, s.type);
      assert.equal(moved.id, s.id);
      assert.notEqual(moved, s);
    }
    assert.deepEqual(doc.boxFromCorners({ x: 10, y: 5 }, { x: 2, y: 9 }), { x: 2, y: 5, width: 8, height: 4 });
  });

  it('bounds a text as it is drawn inside its image: its lines broken at the right edge', () => {
    const text = { id: 't', type: 'text', x: 120, y: 30, text: 'Total due now', color: '#222222', fontSize: 16 };
    const measure = (line) => line.length * 10;
    // Unbounded, one line of 130 pixels; inside a 200 pixel image, two lines within its 80.
    assert.deepEqual(doc.shapeBounds(text, measure), { x: 120, y: 14, width: 130, height: 20 });
    assert.deepEqual(doc.shapeBounds(text, measure, 200), { x: 120, y: 14, width: 70, height: 40 });
    const document = parsed({ version: 1, image: { width: 200, height: 100 }, shapes: [text] });
    // The second line, under the first, is picked; nothing past the image's edge is.
    assert.equal(doc.hitTest(document, { x: 125, y: 48 }, 0, measure), 't');
    assert.equal(doc.hitTest(document, { x: 240, y: 25 }, 0, measure), null);
    assert.deepEqual(doc.wrapTextLines('甲乙丙丁 戊', 16, 25, measure), ['甲乙', '丙丁', '戊']);
  });
});

describe('annotation editing history', () => {
  const rect = (id, x = 0) => ({ id, type: 'rect', x, y: 0, width: 10, height: 10, color: '#ff0000', strokeWidth: 2 });
  const ids = (state) => state.document.shapes.map((s) => s.id);
  const run = (state, ...actions) => actions.reduce(doc.editorReducer, state);

  it('undoes and redoes each edit and keeps the document it started from', () => {
    const start = doc.createEditorState(doc.emptyAnnotationDocument(100, 100));
    let state = run(start, { type: 'add', shape: rect('a') }, { type: 'add', shape: rect('b', 20) }, { type: 'move', id: 'a', dx: 5, dy: 6 }, { type: 'delete', id: 'b' });
    assert.deepEqual(ids(state), ['a']);
    assert.equal(state.document.shapes[0].x, 5);
    assert.equal(doc.isDirty(state), true);
    state = run(state, { type: 'undo' });
    assert.deepEqual(ids(state), ['a', 'b']);
    state = run(state, { type: 'undo' });
    assert.equal(state.document.shapes[0].x, 0);
    state = run(state, { type: 'redo' });
    assert.equal(state.document.shapes[0].x, 5);
    state = run(state, { type: 'undo' }, { type: 'undo' }, { type: 'undo' });
    assert.equal(state.document, start.document);
    assert.equal(doc.canUndo(state), false);
    assert.equal(doc.isDirty(state), false);
    assert.equal(run(state, { type: 'undo' }), state);
    // The original document was never changed in place.
    assert.deepEqual(start.document.shapes, []);
  });

  it('drops what could be redone when a new edit is made', () => {
    let state = run(doc.createEditorState(doc.emptyAnnotationDocument(100, 100)), { type: 'add', shape: rect('a') }, { type: 'add', shape: rect('b') }, { type: 'undo' });
    assert.equal(doc.canRedo(state), true);
    state = run(state, { type: 'add', shape: rect('c') });
    assert.equal(doc.canRedo(state), false);
    assert.equal(run(state, { type: 'redo' }), state);
    assert.deepEqual(ids(state), ['a', 'c']);
  });

  it('selects only shapes that exist and lets go of one that an undo removes', () => {
    let state = run(doc.createEditorState(doc.emptyAnnotationDocument(100, 100)), { type: 'add', shape: rect('a') });
    assert.equal(state.selectedId, 'a');
    state = run(state, { type: 'select', id: 'missing' });
    assert.equal(state.selectedId, null);
    state = run(state, { type: 'select', id: 'a' }, { type: 'undo' });
    assert.equal(state.selectedId, null);
    // Selecting is no edit: nothing to undo for it.
    state = run(state, { type: 'redo' }, { type: 'select', id: null });
    assert.equal(state.past.length, 1);
  });

  it('ignores edits that change nothing and counts a save', () => {
    const start = run(doc.createEditorState(doc.emptyAnnotationDocument(100, 100)), { type: 'add', shape: rect('a') });
    for (const action of [
      { type: 'add', shape: rect('a', 40) },
      { type: 'move', id: 'a', dx: 0, dy: 0 },
      { type: 'move', id: 'a', dx: Number.NaN, dy: 1 },
      { type: 'move', id: 'zz', dx: 1, dy: 1 },
      { type: 'delete', id: 'zz' },
      { type: 'update', shape: rect('zz') },
    ]) {
      assert.equal(doc.editorReducer(start, action), start, JSON.stringify(action));
    }
    const saved = run(start, { type: 'saved', document: start.document });
    assert.equal(doc.isDirty(saved), false);
    assert.equal(doc.isDirty(run(saved, { type: 'update', shape: { ...rect('a'), color: '#00ff00' } })), true);
  });

  it('keeps a bounded history', () => {
    let state = doc.createEditorState(doc.emptyAnnotationDocument(100, 100));
    state = run(state, { type: 'add', shape: rect('a') });
    for (let i = 0; i < doc.HISTORY_LIMIT + 20; i += 1) state = run(state, { type: 'move', id: 'a', dx: 1, dy: 0 });
    assert.equal(state.past.length, doc.HISTORY_LIMIT);
  });
});

describe('annotation commands', () => {
  function transport() {
    const calls = [];
    return {
      calls,
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === 'delete_image_annotation_document') return true;
        return { sourceAssetFilePk: 1, renderedAssetFilePk: 2, renderedPath: '/r.png', documentJson: args.input.documentJson };
      },
      invokeBytes: async (command, body, headers) => {
        calls.push([command, body, headers]);
        if (body.length === 0) throw 'Annotated image is empty';
        return { path: '/data/assets/annotations/x.png', assetFilePk: 7 };
      },
      listen: async () => async () => {},
    };
  }

  it('sends the document, the rendered image and the delete with the keys the native side reads', async () => {
    const t = transport();
    const c = client.createClient(t);
    const document = parsed(FULL);
    const png = new Uint8Array([137, 80, 78, 71]);
    assert.deepEqual(await c.saveAnnotatedImage(png, 'Screenshot 2024/05 ü.PNG'), { path: '/data/assets/annotations/x.png', assetFilePk: 7 });
    const stored = await c.upsertImageAnnotationDocument({ sourceAssetFilePk: 1, renderedAssetFilePk: 7, document, sourceWidth: 640, sourceHeight: 480, outputWidth: 640, outputHeight: 480 });
    assert.equal(await c.deleteImageAnnotationDocument(1), true);
    assert.deepEqual(t.calls[0], ['save_annotated_image_binary', png, { 'x-ocr-filename': 'Screenshot_2024_05_.png' }]);
    assert.deepEqual(t.calls[1], ['upsert_image_annotation_document', { input: {
      sourceAssetFilePk: 1, renderedAssetFilePk: 7, documentJson: JSON.parse(JSON.stringify(FULL)),
      sourceWidth: 640, sourceHeight: 480, outputWidth: 640, outputHeight: 480,
    } }]);
    assert.deepEqual(t.calls[2], ['delete_image_annotation_document', { sourceAssetFilePk: 1 }]);
    // The document goes out in the writer's key order, so what is stored reads back identically.
    assert.equal(JSON.stringify(stored.documentJson), doc.serializeAnnotationDocument(document));
  });

  it('tells the lists to read again after an annotation is stored or removed', async () => {
    const c = client.createClient(transport());
    const seen = [];
    c.events.on('records-changed', (payload) => seen.push(payload.command));
    await c.upsertImageAnnotationDocument({ sourceAssetFilePk: 1, renderedAssetFilePk: 7, document: doc.emptyAnnotationDocument(1, 1), sourceWidth: 1, sourceHeight: 1, outputWidth: 1, outputHeight: 1 });
    await c.deleteImageAnnotationDocument(1);
    assert.deepEqual(seen, ['upsert_image_annotation_document', 'delete_image_annotation_document']);
  });

  it('answers a refused image save as a command error with its text', async () => {
    const c = client.createClient(transport());
    await assert.rejects(c.saveAnnotatedImage(new Uint8Array()), (error) => error.name === 'CommandError' && error.message === 'Annotated image is empty');
    const plain = client.createClient({ invoke: async () => null, listen: async () => async () => {} });
    await assert.rejects(plain.saveAnnotatedImage(new Uint8Array([1])), /bytes/);
  });

  it('posts a byte body with its headers to the native side and reads the answer', async () => {
    const core = await import('../src/shell/core.js');
    const savedFetch = globalThis.fetch;
    const sent = [];
    globalThis.__TOVALINE_INTERNALS__ = { label: 'main', origin: 'tovaline://localhost' };
    globalThis.fetch = async (url, init) => {
      sent.push({ url, method: init.method, headers: init.headers, body: init.body });
      return init.body.length === 0
        ? new Response('"Annotated image is empty"', { status: 400, headers: { 'Content-Type': 'application/json' } })
        : new Response('{"path":"/a.png","assetFilePk":3}', { status: 200, headers: { 'Content-Type': 'application/json' } });
    };
    try {
      const png = new Uint8Array([137, 80, 78, 71]);
      // A header the caller sets cannot change the body's type.
      assert.deepEqual(await core.invokeBytes('save_annotated_image_binary', png, { 'x-ocr-filename': 'a.png', 'content-type': 'application/json' }), { path: '/a.png', assetFilePk: 3 });
      assert.deepEqual(sent, [{
        url: 'tovaline://localhost/ipc/save_annotated_image_binary',
        method: 'POST',
        headers: { 'x-ocr-filename': 'a.png', 'Content-Type': 'application/octet-stream' },
        body: png,
      }]);
      await assert.rejects(core.invokeBytes('save_annotated_image_binary', new Uint8Array(), {}), (value) => value === 'Annotated image is empty');
    } finally {
      globalThis.fetch = savedFetch;
      delete globalThis.__TOVALINE_INTERNALS__;
    }
  });

  it('keeps header-safe file names', async () => {
    const annotation = await loadSource('src/client/annotation.ts');
    const cases = [
      ['shot.png', 'shot.png'],
      ['../../etc/x.png', 'etc_x.png'],
      ['   ', 'annotation.png'],
      ['截图', 'annotation.png'],
      ['a\tb\nc', 'a_b_c.png'],
    ];
    for (const [name, expected] of cases) assert.equal(annotation.annotatedImageFileName(name), expected, name);
  });

  it('tells apart no document, one it can edit and one it must not write over', async () => {
    const annotation = await loadSource('src/client/annotation.ts');
    const stored = (documentJson) => ({ sourceAssetFilePk: 1, renderedAssetFilePk: 2, renderedPath: '/r.png', documentJson, sourceWidth: 1, sourceHeight: 1, outputWidth: 1, outputHeight: 1, updatedAtMs: 0 });
    assert.deepEqual(annotation.readStoredAnnotation(null), { kind: 'none' });
    assert.equal(annotation.readStoredAnnotation(stored(FULL)).kind, 'marks');
    const other = annotation.readStoredAnnotation(stored({ version: 3, strokes: [] }));
    assert.equal(other.kind, 'unreadable');
    assert.equal(other.error.code, 'unsupported_version');
  });
});

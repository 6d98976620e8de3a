import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { componentSuite } from '../testing/component.mjs';

let restoreCanvas = () => {};
const ui = componentSuite('testing/annotationEntry.ts', {
  windowGlobals: ['ShadowRoot', 'HTMLBodyElement', 'HTMLDivElement', 'HTMLTextAreaElement', 'HTMLCanvasElement', 'FocusEvent', 'PointerEvent'],
  setup: (dom) => {
    // happy-dom draws nothing: a 2D context that accepts every call, and a PNG encoder that answers
    // with a few fixed bytes.
    const proto = dom.window.HTMLCanvasElement.prototype;
    const { getContext, toBlob } = proto;
    proto.getContext = function fakeContext() {
      const canvas = this;
      return new Proxy({ canvas }, {
        get: (target, key) => {
          if (key in target) return target[key];
          if (key === 'measureText') return (text) => ({ width: text.length * 10 });
          if (key === 'getImageData') return (x, y, w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) });
          return () => {};
        },
        set: (target, key, value) => {
          target[key] = value;
          return true;
        },
      });
    };
    proto.toBlob = (done) => done(new Blob([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])], { type: 'image/png' }));
    restoreCanvas = () => Object.assign(proto, { getContext, toBlob });
  },
  teardown: () => {
    restoreCanvas();
  },
});

// The source image's bytes and their decoding: stable functions, as a view passes them.
const read = async () => new Uint8Array([1, 2, 3]);
const decode = async () => ({ source: {}, naturalWidth: 200, naturalHeight: 100, release: () => {} });

function transport(storedDocument = null) {
  const calls = [];
  return {
    calls,
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === 'get_image_annotation_document') {
        return storedDocument === null ? null : { sourceAssetFilePk: 5, renderedAssetFilePk: 6, renderedPath: '/r.png', documentJson: storedDocument, sourceWidth: 200, sourceHeight: 100, outputWidth: 200, outputHeight: 100, updatedAtMs: 1 };
      }
      if (command === 'upsert_image_annotation_document') return { ...args.input, renderedPath: '/r.png', updatedAtMs: 2 };
      if (command === 'delete_image_annotation_document') return true;
      throw `unexpected ${command}`;
    },
    invokeBytes: async (command, body, headers) => {
      calls.push([command, body.length, headers]);
      return { path: '/data/assets/annotations/2026/12/a.png', assetFilePk: 99 };
    },
    listen: async () => async () => {},
  };
}

function renderEditor(t, props = {}) {
  return ui.tl.render(ui.inEnglish(ui.lib.createClient(t), ui.h(ui.lib.AnnotationEditor, { sourceAssetFilePk: 5, read, decode, fileName: 'shot.png', onClose: () => {}, ...props })));
}

const button = (name) => ui.tl.screen.getByRole('button', { name });

describe('annotation editor', () => {
  it('draws a rectangle, saves the image and the document, and removes them when undone to nothing', async () => {
    ui.tl.cleanup();
    const t = transport();
    const dirty = [];
    renderEditor(t, { onDirtyChange: (value) => dirty.push(value) });
    const canvas = await ui.tl.screen.findByLabelText('Annotation canvas');
    assert.equal(button(/Save annotation/).disabled, true);
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 10, clientY: 10, button: 0, pointerId: 1 });
    ui.tl.fireEvent.pointerMove(canvas, { clientX: 60, clientY: 40, pointerId: 1 });
    ui.tl.fireEvent.pointerUp(canvas, { clientX: 60, clientY: 40, pointerId: 1 });
    assert.equal(button(/Save annotation/).disabled, false);
    assert.equal(dirty.at(-1), true);
    ui.tl.screen.getByText('Unsaved annotation changes');

    ui.tl.fireEvent.click(button(/Save annotation/));
    await ui.tl.screen.findByText('Annotation saved');
    const sent = t.calls.filter((c) => c[0] !== 'get_image_annotation_document');
    assert.deepEqual(sent, [
      ['save_annotated_image_binary', 8, { 'x-ocr-filename': 'shot.png' }],
      ['upsert_image_annotation_document', { input: {
        sourceAssetFilePk: 5, renderedAssetFilePk: 99,
        documentJson: { version: 1, image: { width: 200, height: 100 }, shapes: [
          { id: 's1', type: 'rect', x: 10, y: 10, width: 50, height: 30, color: '#f5222d', strokeWidth: 4 },
        ] },
        sourceWidth: 200, sourceHeight: 100, outputWidth: 200, outputHeight: 100,
      } }],
    ]);
    assert.equal(dirty.at(-1), false);
    assert.equal(button(/Save annotation/).disabled, true);

    // Undoing the only mark and saving removes the annotation rather than storing the plain image.
    ui.tl.fireEvent.click(button('Undo'));
    assert.equal(button('Redo').disabled, false);
    ui.tl.fireEvent.click(button(/Save annotation/));
    await ui.tl.screen.findByText('Annotation removed');
    assert.deepEqual(t.calls.at(-1), ['delete_image_annotation_document', { sourceAssetFilePk: 5 }]);
  });

  it('selects a mark, deletes it with the key, and brings it back with undo', async () => {
    ui.tl.cleanup();
    const stored = { version: 1, image: { width: 200, height: 100 }, shapes: [
      { id: 's1', type: 'line', x1: 0, y1: 50, x2: 200, y2: 50, color: '#000000', strokeWidth: 2 },
    ] };
    const t = transport(stored);
    renderEditor(t);
    const canvas = await ui.tl.screen.findByLabelText('Annotation canvas');
    ui.tl.fireEvent.click(ui.tl.screen.getByText('Select and move'));
    assert.equal(button('Delete the selected mark').disabled, true);
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 100, clientY: 52, button: 0, pointerId: 1 });
    ui.tl.fireEvent.pointerUp(canvas, { clientX: 100, clientY: 52, pointerId: 1 });
    assert.equal(button('Delete the selected mark').disabled, false);
    const stage = canvas.parentElement;
    ui.tl.fireEvent.keyDown(stage, { key: 'Delete' });
    assert.equal(button('Delete the selected mark').disabled, true);
    assert.equal(button(/Save annotation/).disabled, false);
    ui.tl.fireEvent.keyDown(stage, { key: 'z', ctrlKey: true });
    // Back to the document as stored: nothing to save.
    assert.equal(button(/Save annotation/).disabled, true);
    assert.deepEqual(t.calls.map((c) => c[0]), ['get_image_annotation_document']);
  });

  it('places typed text once, where the person clicked, and drops it on Escape', async () => {
    ui.tl.cleanup();
    const t = transport();
    renderEditor(t);
    const canvas = await ui.tl.screen.findByLabelText('Annotation canvas');
    ui.tl.fireEvent.click(ui.tl.screen.getByText('Text'));
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 30, clientY: 70, button: 0, pointerId: 1 });
    const field = ui.tl.screen.getByRole('textbox', { name: 'Text' });
    ui.tl.fireEvent.change(field, { target: { value: 'Total ' } });
    ui.tl.fireEvent.keyDown(field, { key: 'Enter' });
    ui.tl.fireEvent.blur(field);
    assert.equal(ui.tl.screen.queryByRole('textbox', { name: 'Text' }), null);
    // A second draft given up with Escape leaves nothing behind.
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 90, clientY: 20, button: 0, pointerId: 1 });
    const second = ui.tl.screen.getByRole('textbox', { name: 'Text' });
    ui.tl.fireEvent.change(second, { target: { value: 'dropped' } });
    ui.tl.fireEvent.keyDown(second, { key: 'Escape' });
    ui.tl.fireEvent.click(button(/Save annotation/));
    await ui.tl.screen.findByText('Annotation saved');
    const [, { input }] = t.calls.find((c) => c[0] === 'upsert_image_annotation_document');
    assert.deepEqual(input.documentJson.shapes, [{ id: 's1', type: 'text', x: 30, y: 70, text: 'Total', color: '#f5222d', fontSize: 24 }]);
  });

  it('names its two number fields, and keeps the text box inside the image at its edge', async () => {
    ui.tl.cleanup();
    renderEditor(transport());
    const canvas = await ui.tl.screen.findByLabelText('Annotation canvas');
    for (const [name, value] of [['Line width', '4'], ['Font size', '24']]) {
      const field = ui.tl.screen.getByRole('spinbutton', { name });
      assert.equal(field.value, value);
      assert.equal(field.closest('label')?.textContent, name, `${name} is shown beside its field`);
    }
    ui.tl.fireEvent.click(ui.tl.screen.getByText('Text'));
    // The image is 200 by 100: a click by its bottom right corner.
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 195, clientY: 98, button: 0, pointerId: 1 });
    const box = ui.tl.screen.getByRole('textbox', { name: 'Text' });
    const left = parseFloat(box.style.left);
    const top = parseFloat(box.style.top);
    const minWidth = parseFloat(box.style.minWidth);
    assert.ok(left >= 0 && left + minWidth <= 200, `left ${left}, width ${minWidth}`);
    assert.ok(top >= 0 && top <= 100 - 24, `top ${top}`);
    assert.ok(left + parseFloat(box.style.maxWidth) <= 200);
  });

  it('places text where its box stood, moved in from the right edge, so that its lines stay inside the image', async () => {
    ui.tl.cleanup();
    const t = transport();
    renderEditor(t);
    const canvas = await ui.tl.screen.findByLabelText('Annotation canvas');
    ui.tl.fireEvent.click(ui.tl.screen.getByText('Text'));
    ui.tl.fireEvent.pointerDown(canvas, { clientX: 195, clientY: 60, button: 0, pointerId: 1 });
    const box = ui.tl.screen.getByRole('textbox', { name: 'Text' });
    const left = parseFloat(box.style.left);
    // The box shows the text as large as it will be drawn (24 pixels, the tool's size).
    assert.match(box.style.font, /^24px /);
    ui.tl.fireEvent.change(box, { target: { value: 'Total due' } });
    ui.tl.fireEvent.keyDown(box, { key: 'Enter' });
    ui.tl.fireEvent.blur(box);
    ui.tl.fireEvent.click(button(/Save annotation/));
    await ui.tl.screen.findByText('Annotation saved');
    const [, { input }] = t.calls.find((c) => c[0] === 'upsert_image_annotation_document');
    assert.deepEqual(input.documentJson.shapes, [{ id: 's1', type: 'text', x: left, y: 60, text: 'Total due', color: '#f5222d', fontSize: 24 }]);
    assert.ok(left < 195 && left + 160 <= 200, `left ${left}`);
  });

  it('refuses a document of another version and replaces it only after the person starts over', async () => {
    ui.tl.cleanup();
    const t = transport({ version: 7, layers: [] });
    renderEditor(t);
    // Why, in the window's words: never the reader's own English message.
    await ui.tl.screen.findByText('This annotation was made by another version and cannot be edited here: its format is newer than this version');
    assert.equal(ui.tl.screen.queryByLabelText('Annotation canvas'), null);
    assert.equal(button(/Save annotation/).disabled, true);
    ui.tl.fireEvent.click(button(/Start over/));
    await ui.tl.screen.findByLabelText('Annotation canvas');
    assert.equal(ui.tl.screen.queryByText(/made by another version/), null);
    // Nothing was written or removed on the way.
    assert.deepEqual(t.calls.map((c) => c[0]), ['get_image_annotation_document']);
  });

  it('says why a document that is not JSON cannot be edited without the JSON reader\'s words', async () => {
    ui.tl.cleanup();
    renderEditor(transport('{"version": 1, "image":'));
    await ui.tl.screen.findByText('This annotation was made by another version and cannot be edited here: its data cannot be read');
  });
});

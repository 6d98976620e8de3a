import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let tools;
let doc;
let save;
before(async () => {
  tools = await loadSource('src/annotation/tools.ts');
  doc = await loadSource('src/annotation/document.ts');
  save = await loadSource('src/annotation/save.ts');
});

describe('annotation tools', () => {
  const style = () => tools.DEFAULT_STYLE;

  it('makes the shape a drag means, from its top left corner, in valid documents', () => {
    const cases = [
      ['rect', { x: 50, y: 40 }, { x: 10.123, y: 20.456 }, { id: 'n', type: 'rect', x: 10.12, y: 20.46, width: 39.88, height: 19.54, color: '#f5222d', strokeWidth: 4 }],
      ['ellipse', { x: 0, y: 0 }, { x: 5, y: 6 }, { id: 'n', type: 'ellipse', x: 0, y: 0, width: 5, height: 6, color: '#f5222d', strokeWidth: 4 }],
      ['highlight', { x: 0, y: 0 }, { x: 5, y: 6 }, { id: 'n', type: 'highlight', x: 0, y: 0, width: 5, height: 6, color: '#fadb14', opacity: 0.4 }],
      ['pixelate', { x: 9, y: 9 }, { x: 1, y: 1 }, { id: 'n', type: 'pixelate', x: 1, y: 1, width: 8, height: 8, blockSize: 12 }],
      ['arrow', { x: 50, y: 40 }, { x: 10, y: 20 }, { id: 'n', type: 'arrow', x1: 50, y1: 40, x2: 10, y2: 20, color: '#f5222d', strokeWidth: 4 }],
      ['line', { x: 0, y: 0 }, { x: 0, y: 3 }, { id: 'n', type: 'line', x1: 0, y1: 0, x2: 0, y2: 3, color: '#f5222d', strokeWidth: 4 }],
      // Too short to be meant as a shape.
      ['rect', { x: 0, y: 0 }, { x: 30, y: 1 }, null],
      ['arrow', { x: 0, y: 0 }, { x: 1, y: 1 }, null],
      ['select', { x: 0, y: 0 }, { x: 30, y: 30 }, null],
      ['pen', { x: 0, y: 0 }, { x: 30, y: 30 }, null],
    ];
    for (const [tool, start, end, expected] of cases) {
      const shape = tools.dragShape(tool, 'n', start, end, style());
      assert.deepEqual(shape, expected, `${tool} ${JSON.stringify(start)}→${JSON.stringify(end)}`);
      if (shape !== null) {
        const result = doc.parseAnnotationDocument({ version: 1, image: { width: 100, height: 100 }, shapes: [shape] });
        assert.equal(result.ok, true, tool);
      }
    }
  });

  it('draws strokes without points that hardly move, and text without trailing blanks', () => {
    let points = [];
    for (const p of [{ x: 0, y: 0 }, { x: 0.4, y: 0.4 }, { x: 2, y: 0 }, { x: 2.5, y: 0.5 }, { x: 4.004, y: 1 }]) points = tools.extendStroke(points, p);
    assert.deepEqual(points, [[0, 0], [2, 0], [4, 1]]);
    assert.deepEqual(tools.penShape('p', points, style()), { id: 'p', type: 'pen', points: [[0, 0], [2, 0], [4, 1]], color: '#f5222d', strokeWidth: 4 });
    assert.equal(tools.penShape('p', [], style()), null);
    assert.deepEqual(tools.textShape('t', { x: 1, y: 2 }, '  Total\nsum \n\n', style()), { id: 't', type: 'text', x: 1, y: 2, text: '  Total\nsum', color: '#f5222d', fontSize: 24 });
    assert.equal(tools.textShape('t', { x: 1, y: 2 }, ' \n\t', style()), null);
  });

  it('maps keys to undo, redo, delete and nudging', () => {
    const base = doc.createEditorState(doc.emptyAnnotationDocument(10, 10));
    const selected = { ...base, selectedId: 's1' };
    const key = (k, mods = {}) => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
    const cases = [
      [key('z', { ctrlKey: true }), base, { type: 'undo' }],
      [key('Z', { metaKey: true, shiftKey: true }), base, { type: 'redo' }],
      [key('y', { ctrlKey: true }), base, { type: 'redo' }],
      [key('Delete'), selected, { type: 'delete', id: 's1' }],
      [key('Backspace'), selected, { type: 'delete', id: 's1' }],
      [key('Delete'), base, null],
      [key('Escape'), selected, { type: 'select', id: null }],
      [key('ArrowLeft'), selected, { type: 'move', id: 's1', dx: -1, dy: 0 }],
      [key('ArrowDown', { shiftKey: true }), selected, { type: 'move', id: 's1', dx: 0, dy: 10 }],
      [key('a', { ctrlKey: true }), selected, null],
      [key('x'), selected, null],
    ];
    for (const [k, state, expected] of cases) assert.deepEqual(tools.keyAction(k, state), expected, JSON.stringify(k));
  });
});

describe('saving an annotation', () => {
  function store(failAt) {
    const calls = [];
    return {
      calls,
      saveAnnotatedImage: async (png, name) => {
        calls.push(['image', png.length, name]);
        if (failAt === 'image') throw new Error('Annotated image is too large');
        return { path: '/a.png', assetFilePk: 42 };
      },
      upsertImageAnnotationDocument: async (input) => {
        calls.push(['document', input]);
        return { sourceAssetFilePk: input.sourceAssetFilePk, renderedAssetFilePk: input.renderedAssetFilePk };
      },
      deleteImageAnnotationDocument: async (pk) => {
        calls.push(['delete', pk]);
        return true;
      },
    };
  }
  const marks = (shapes) => ({ version: 1, image: { width: 30, height: 20 }, shapes });
  const rendered = async () => ({ bytes: new Uint8Array(8), width: 30, height: 20 });

  it('stores the rendered image first and names it in the document', async () => {
    const s = store();
    const document = marks([{ id: 's1', type: 'rect', x: 1, y: 1, width: 5, height: 5, color: '#000000', strokeWidth: 1 }]);
    const outcome = await save.saveAnnotation(s, 9, document, rendered, 'shot.png');
    assert.deepEqual(outcome, { kind: 'stored', stored: { sourceAssetFilePk: 9, renderedAssetFilePk: 42 } });
    assert.deepEqual(s.calls, [
      ['image', 8, 'shot.png'],
      ['document', { sourceAssetFilePk: 9, renderedAssetFilePk: 42, document, sourceWidth: 30, sourceHeight: 20, outputWidth: 30, outputHeight: 20 }],
    ]);
  });

  it('writes no document when the image could not be stored', async () => {
    const s = store('image');
    await assert.rejects(save.saveAnnotation(s, 9, marks([{ id: 's1', type: 'line', x1: 0, y1: 0, x2: 5, y2: 5, color: '#000000', strokeWidth: 1 }]), rendered), /too large/);
    assert.deepEqual(s.calls.map((c) => c[0]), ['image']);
  });

  it('removes the annotation when no marks are left', async () => {
    const s = store();
    let drawn = false;
    const outcome = await save.saveAnnotation(s, 9, marks([]), async () => { drawn = true; return rendered(); });
    assert.deepEqual(outcome, { kind: 'removed' });
    assert.deepEqual(s.calls, [['delete', 9]]);
    assert.equal(drawn, false);
  });
});

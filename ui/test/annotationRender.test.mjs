import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { loadSource } from '../testing/load.mjs';

let render;
before(async () => {
  render = await loadSource('src/annotation/render.ts');
});

// A context that records each call, and each style as it stands when something is painted.
function recorder() {
  const log = [];
  const state = { strokeStyle: '#000', fillStyle: '#000', lineWidth: 1, lineCap: 'butt', lineJoin: 'miter', globalAlpha: 1, font: '10px sans-serif', textBaseline: 'alphabetic' };
  const stack = [];
  const ctx = { ...state };
  const record = (name) => (...args) => log.push([name, ...args]);
  const painted = (name) => (...args) => log.push([name, ...args, { stroke: ctx.strokeStyle, fill: ctx.fillStyle, width: ctx.lineWidth, alpha: ctx.globalAlpha, font: ctx.font }]);
  Object.assign(ctx, {
    log,
    save: () => stack.push(Object.fromEntries(Object.keys(state).map((k) => [k, ctx[k]]))),
    restore: () => Object.assign(ctx, stack.pop()),
    beginPath: record('beginPath'),
    moveTo: record('moveTo'),
    lineTo: record('lineTo'),
    closePath: record('closePath'),
    ellipse: record('ellipse'),
    arc: record('arc'),
    stroke: painted('stroke'),
    fill: painted('fill'),
    strokeRect: painted('strokeRect'),
    fillRect: painted('fillRect'),
    fillText: painted('fillText'),
  });
  return ctx;
}

const style = (stroke, fill, width, alpha = 1, font = '10px sans-serif') => ({ stroke, fill, width, alpha, font });
const near = (a, b) => Math.abs(a - b) < 1e-9;

describe('drawing annotations', () => {
  it('draws each shape type with its own colour and width', () => {
    const cases = [
      [{ id: 'a', type: 'rect', x: 1, y: 2, width: 3, height: 4, color: '#ff0000', strokeWidth: 2 },
        [['strokeRect', 1, 2, 3, 4, style('#ff0000', '#000', 2)]]],
      [{ id: 'b', type: 'ellipse', x: 0, y: 0, width: 20, height: 10, color: '#00ff00', strokeWidth: 3 },
        [['beginPath'], ['ellipse', 10, 5, 10, 5, 0, 0, Math.PI * 2], ['stroke', style('#00ff00', '#000', 3)]]],
      [{ id: 'c', type: 'line', x1: 0, y1: 0, x2: 5, y2: 6, color: '#0000ff', strokeWidth: 1 },
        [['beginPath'], ['moveTo', 0, 0], ['lineTo', 5, 6], ['stroke', style('#0000ff', '#000', 1)]]],
      [{ id: 'd', type: 'pen', points: [[0, 0], [1, 1], [2, 0]], color: '#123456', strokeWidth: 5 },
        [['beginPath'], ['moveTo', 0, 0], ['lineTo', 1, 1], ['lineTo', 2, 0], ['stroke', style('#123456', '#000', 5)]]],
      [{ id: 'e', type: 'pen', points: [[7, 8]], color: '#123456', strokeWidth: 6 },
        [['beginPath'], ['arc', 7, 8, 3, 0, Math.PI * 2], ['fill', style('#000', '#123456', 1)]]],
      [{ id: 'f', type: 'text', x: 10, y: 20, text: 'one\n\nthree', color: '#222222', fontSize: 16 },
        [['fillText', 'one', 10, 20, style('#000', '#222222', 1, 1, '16px sans-serif')], ['fillText', 'three', 10, 60, style('#000', '#222222', 1, 1, '16px sans-serif')]]],
      [{ id: 'g', type: 'highlight', x: 0, y: 0, width: 50, height: 10, color: '#ffff00', opacity: 0.35 },
        [['fillRect', 0, 0, 50, 10, style('#000', '#ffff00', 1, 0.35)]]],
    ];
    for (const [shape, expected] of cases) {
      const ctx = recorder();
      render.drawShape(ctx, shape);
      assert.deepEqual(ctx.log, expected, shape.type);
      // Every shape leaves the context's style as it found it.
      assert.equal(ctx.globalAlpha, 1, shape.type);
      assert.equal(ctx.lineWidth, 1, shape.type);
    }
  });

  it('draws an arrow as a shaft that stops inside a filled head at the end point', () => {
    const ctx = recorder();
    render.drawShape(ctx, { id: 'a', type: 'arrow', x1: 0, y1: 0, x2: 100, y2: 0, color: '#ff0000', strokeWidth: 2 });
    const [shaftStart, shaftEnd, shaft, head] = [ctx.log[1], ctx.log[2], ctx.log[3], ctx.log.slice(4)];
    assert.deepEqual(shaftStart, ['moveTo', 0, 0]);
    // Head of 12 px (the least), the shaft ends 0.8 of it before the point.
    assert.equal(shaftEnd[0], 'lineTo');
    assert.ok(near(shaftEnd[1], 100 - 9.6) && near(shaftEnd[2], 0));
    assert.deepEqual(shaft, ['stroke', style('#ff0000', '#000', 2)]);
    assert.deepEqual(head[1], ['moveTo', 100, 0]);
    const [corner1, corner2] = [head[2], head[3]];
    assert.ok(near(corner1[1], 100 - 12 * Math.cos(0.45)) && near(corner1[2], -12 * Math.sin(0.45)));
    assert.ok(near(corner2[1], 100 - 12 * Math.cos(0.45)) && near(corner2[2], 12 * Math.sin(0.45)));
    assert.deepEqual(head.slice(4), [['closePath'], ['fill', style('#ff0000', '#ff0000', 2)]]);
  });

  it('pixelates a region from the image beneath, block by block', () => {
    // A 4×2 image: left half red, right half blue.
    const data = [];
    for (let y = 0; y < 2; y += 1) for (let x = 0; x < 4; x += 1) data.push(...(x < 2 ? [255, 0, 0, 255] : [0, 0, 255, 255]));
    const source = { width: 4, height: 2, data: Uint8ClampedArray.from(data) };
    const ctx = recorder();
    render.renderAnnotations(ctx, { version: 1, image: { width: 4, height: 2 }, shapes: [
      { id: 'p', type: 'pixelate', x: 0, y: 0, width: 4, height: 2, blockSize: 2 },
    ] }, source);
    assert.deepEqual(ctx.log.map((c) => [c[0], c[1], c[2], c[3], c[4], c[5].fill]), [
      ['fillRect', 0, 0, 2, 2, 'rgba(255, 0, 0, 1)'],
      ['fillRect', 2, 0, 2, 2, 'rgba(0, 0, 255, 1)'],
    ]);
    // Without the image's pixels the region is covered whole rather than left readable.
    const blind = recorder();
    render.drawShape(blind, { id: 'p', type: 'pixelate', x: 1, y: 1, width: 5, height: 5, blockSize: 4 });
    assert.deepEqual(blind.log.map((c) => c.slice(0, 5)), [['fillRect', 1, 1, 5, 5]]);
  });

  it('keeps a text inside the image: its lines break where they would pass the right edge', () => {
    // Ten pixels a character; the image is 200 wide.
    const ctx = Object.assign(recorder(), { measureText: (text) => ({ width: text.length * 10 }) });
    const drawn = (shape) => {
      ctx.log.length = 0;
      render.renderAnnotations(ctx, { version: 1, image: { width: 200, height: 100 }, shapes: [{ id: 't', type: 'text', color: '#222222', fontSize: 16, ...shape }] });
      return ctx.log.filter((c) => c[0] === 'fillText').map((c) => [c[1], c[2], c[3]]);
    };
    const cases = [
      // [the shape, the lines drawn with their places]
      ['words break between words', { x: 120, y: 30, text: 'Total due now' },
        [['Total', 120, 30], ['due now', 120, 50]]],
      ['a word longer than the room breaks inside', { x: 150, y: 20, text: 'Receipt' },
        [['Recei', 150, 20], ['pt', 150, 40]]],
      ['Chinese breaks between characters', { x: 140, y: 20, text: '合计金额一百元' },
        [['合计金额一百', 140, 20], ['元', 140, 40]]],
      ['own lines stay, empty ones included', { x: 10, y: 20, text: 'one\n\nthree' },
        [['one', 10, 20], ['three', 10, 60]]],
      ['a line that fits is left whole', { x: 10, y: 20, text: 'Short line here' },
        [['Short line here', 10, 20]]],
    ];
    for (const [name, shape, lines] of cases) {
      const got = drawn(shape);
      assert.deepEqual(got, lines, name);
      for (const [line, x] of got) assert.ok(x + line.length * 10 <= 200, `${name}: “${line}” passes the edge`);
    }
  });

  it('draws the shapes in their order', () => {
    const ctx = recorder();
    render.renderAnnotations(ctx, { version: 1, image: { width: 10, height: 10 }, shapes: [
      { id: 'b', type: 'highlight', x: 0, y: 0, width: 1, height: 1, color: '#ffff00', opacity: 0.5 },
      { id: 'a', type: 'rect', x: 0, y: 0, width: 1, height: 1, color: '#ff0000', strokeWidth: 1 },
    ] });
    assert.deepEqual(ctx.log.map((c) => c[0]), ['fillRect', 'strokeRect']);
  });
});

describe('pixel averaging', () => {
  const image = (width, height, pixel) => {
    const data = new Uint8ClampedArray(width * height * 4);
    for (let y = 0; y < height; y += 1) for (let x = 0; x < width; x += 1) data.set(pixel(x, y), (y * width + x) * 4);
    return { width, height, data };
  };

  it('averages each block, weighting colours by their alpha', () => {
    const cases = [
      // [name, image, region, block size, expected blocks]
      ['one block, even mix', image(2, 1, (x) => (x === 0 ? [0, 0, 0, 255] : [255, 255, 255, 255])), { x: 0, y: 0, width: 2, height: 1 }, 2,
        [{ x: 0, y: 0, width: 2, height: 1, r: 128, g: 128, b: 128, a: 255 }]],
      ['transparent pixels do not darken', image(2, 1, (x) => (x === 0 ? [0, 0, 0, 0] : [200, 100, 50, 255])), { x: 0, y: 0, width: 2, height: 1 }, 2,
        [{ x: 0, y: 0, width: 2, height: 1, r: 200, g: 100, b: 50, a: 128 }]],
      ['all transparent', image(2, 2, () => [9, 9, 9, 0]), { x: 0, y: 0, width: 2, height: 2 }, 2,
        [{ x: 0, y: 0, width: 2, height: 2, r: 0, g: 0, b: 0, a: 0 }]],
      ['blocks cut short at the region edge', image(3, 1, (x) => [x * 100, 0, 0, 255]), { x: 0, y: 0, width: 3, height: 1 }, 2,
        [{ x: 0, y: 0, width: 2, height: 1, r: 50, g: 0, b: 0, a: 255 }, { x: 2, y: 0, width: 1, height: 1, r: 200, g: 0, b: 0, a: 255 }]],
      ['clipped to the image and widened to whole pixels', image(4, 4, (x, y) => [x * 10, y * 10, 0, 255]), { x: 2.5, y: -3, width: 10, height: 4.2 }, 8,
        [{ x: 2, y: 0, width: 2, height: 2, r: 25, g: 5, b: 0, a: 255 }]],
      ['blocks start at the region, not the image', image(4, 1, (x) => [x * 10, 0, 0, 255]), { x: 1, y: 0, width: 3, height: 1 }, 2,
        [{ x: 1, y: 0, width: 2, height: 1, r: 15, g: 0, b: 0, a: 255 }, { x: 3, y: 0, width: 1, height: 1, r: 30, g: 0, b: 0, a: 255 }]],
      ['a region outside the image gives no blocks', image(2, 2, () => [1, 2, 3, 255]), { x: 5, y: 5, width: 3, height: 3 }, 2, []],
      ['an empty region gives no blocks', image(2, 2, () => [1, 2, 3, 255]), { x: 1, y: 1, width: 0, height: 0 }, 2, []],
    ];
    for (const [name, pixels, region, size, expected] of cases) {
      assert.deepEqual(render.pixelateBlocks(pixels, region, size), expected, name);
    }
  });

  it('reads a short pixel buffer as transparent instead of failing', () => {
    const blocks = render.pixelateBlocks({ width: 2, height: 2, data: new Uint8ClampedArray([10, 20, 30, 255]) }, { x: 0, y: 0, width: 2, height: 2 }, 2);
    assert.deepEqual(blocks, [{ x: 0, y: 0, width: 2, height: 2, r: 10, g: 20, b: 30, a: 64 }]);
  });

  it('writes a block colour the canvas reads', () => {
    assert.equal(render.blockColor({ x: 0, y: 0, width: 1, height: 1, r: 1, g: 2, b: 3, a: 128 }), 'rgba(1, 2, 3, 0.502)');
  });
});

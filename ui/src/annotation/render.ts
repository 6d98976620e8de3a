// Draws an annotation document onto a 2D canvas context, in image pixels: the caller sets the
// context's transform (the editor scales to its view; the saved PNG is drawn at the image's size).
// Only the part of the context interface used here is required, so tests can pass a recorder.
import { arrowHeadSize, TEXT_LINE_HEIGHT, textShapeLines, type AnnotationDocument, type AnnotationShape, type LineShape, type PixelateShape } from './document';

export interface Canvas2D {
  save(): void;
  restore(): void;
  beginPath(): void;
  moveTo(x: number, y: number): void;
  lineTo(x: number, y: number): void;
  closePath(): void;
  ellipse(x: number, y: number, radiusX: number, radiusY: number, rotation: number, startAngle: number, endAngle: number): void;
  arc(x: number, y: number, radius: number, startAngle: number, endAngle: number): void;
  stroke(): void;
  fill(): void;
  strokeRect(x: number, y: number, w: number, h: number): void;
  fillRect(x: number, y: number, w: number, h: number): void;
  fillText(text: string, x: number, y: number): void;
  // Needed only to keep a text inside its image.
  measureText?(text: string): { width: number };
  strokeStyle: unknown;
  fillStyle: unknown;
  lineWidth: number;
  lineCap: CanvasLineCap;
  lineJoin: CanvasLineJoin;
  globalAlpha: number;
  font: string;
  textBaseline: CanvasTextBaseline;
}

// Pixels of the source image, row by row, four bytes (RGBA) each, as ImageData holds them.
export interface Pixels {
  width: number;
  height: number;
  data: ArrayLike<number>;
}

export interface Block {
  x: number;
  y: number;
  width: number;
  height: number;
  // 0 to 255 each.
  r: number;
  g: number;
  b: number;
  a: number;
}

// The blocks of a pixelated region: the region (clipped to the image, widened to whole pixels) cut
// into squares of `blockSize` from its top left corner, each with the average colour of its pixels.
// Colours are weighted by their alpha, so transparent pixels do not darken a block.
export function pixelateBlocks(pixels: Pixels, region: { x: number; y: number; width: number; height: number }, blockSize: number): Block[] {
  const size = Math.max(1, Math.floor(blockSize));
  const left = Math.max(0, Math.floor(region.x));
  const top = Math.max(0, Math.floor(region.y));
  const right = Math.min(pixels.width, Math.ceil(region.x + region.width));
  const bottom = Math.min(pixels.height, Math.ceil(region.y + region.height));
  const blocks: Block[] = [];
  if (!(right > left && bottom > top)) return blocks;
  // A short buffer would read as holes, not as garbage: such pixels count as transparent.
  const data = pixels.data;
  for (let by = top; by < bottom; by += size) {
    const blockBottom = Math.min(bottom, by + size);
    for (let bx = left; bx < right; bx += size) {
      const blockRight = Math.min(right, bx + size);
      let r = 0;
      let g = 0;
      let b = 0;
      let alpha = 0;
      let count = 0;
      for (let y = by; y < blockBottom; y += 1) {
        let i = (y * pixels.width + bx) * 4;
        for (let x = bx; x < blockRight; x += 1, i += 4) {
          const a = data[i + 3] ?? 0;
          r += (data[i] ?? 0) * a;
          g += (data[i + 1] ?? 0) * a;
          b += (data[i + 2] ?? 0) * a;
          alpha += a;
          count += 1;
        }
      }
      const block = { x: bx, y: by, width: blockRight - bx, height: blockBottom - by };
      if (alpha === 0) blocks.push({ ...block, r: 0, g: 0, b: 0, a: 0 });
      else blocks.push({ ...block, r: Math.round(r / alpha), g: Math.round(g / alpha), b: Math.round(b / alpha), a: Math.round(alpha / count) });
    }
  }
  return blocks;
}

export function blockColor(block: Block): string {
  return `rgba(${block.r}, ${block.g}, ${block.b}, ${Math.round((block.a / 255) * 1000) / 1000})`;
}

export const TEXT_FONT_FAMILY = 'sans-serif';

export function textFont(fontSize: number): string {
  return `${fontSize}px ${TEXT_FONT_FAMILY}`;
}

function strokeStyle(ctx: Canvas2D, color: string, width: number): void {
  ctx.strokeStyle = color;
  ctx.lineWidth = width;
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
}

function drawArrow(ctx: Canvas2D, shape: LineShape): void {
  const angle = Math.atan2(shape.y2 - shape.y1, shape.x2 - shape.x1);
  const size = arrowHeadSize(shape.strokeWidth);
  // The shaft stops inside the head so its round cap does not show past the point.
  strokeStyle(ctx, shape.color, shape.strokeWidth);
  ctx.beginPath();
  ctx.moveTo(shape.x1, shape.y1);
  ctx.lineTo(shape.x2 - size * 0.8 * Math.cos(angle), shape.y2 - size * 0.8 * Math.sin(angle));
  ctx.stroke();
  ctx.fillStyle = shape.color;
  ctx.beginPath();
  ctx.moveTo(shape.x2, shape.y2);
  ctx.lineTo(shape.x2 - size * Math.cos(angle + 0.45), shape.y2 - size * Math.sin(angle + 0.45));
  ctx.lineTo(shape.x2 - size * Math.cos(angle - 0.45), shape.y2 - size * Math.sin(angle - 0.45));
  ctx.closePath();
  ctx.fill();
}

function drawPixelate(ctx: Canvas2D, shape: PixelateShape, source: Pixels | undefined): void {
  if (source === undefined) {
    // Without the image's pixels nothing could hide what is beneath: cover the region whole.
    ctx.fillStyle = '#808080';
    ctx.fillRect(shape.x, shape.y, shape.width, shape.height);
    return;
  }
  for (const block of pixelateBlocks(source, shape, shape.blockSize)) {
    ctx.fillStyle = blockColor(block);
    ctx.fillRect(block.x, block.y, block.width, block.height);
  }
}

// `imageWidth`: the width of the image drawn on, which a text's lines stay inside.
export function drawShape(ctx: Canvas2D, shape: AnnotationShape, source?: Pixels, imageWidth?: number): void {
  ctx.save();
  try {
    switch (shape.type) {
      case 'rect':
        strokeStyle(ctx, shape.color, shape.strokeWidth);
        ctx.lineJoin = 'miter';
        ctx.strokeRect(shape.x, shape.y, shape.width, shape.height);
        break;
      case 'ellipse':
        strokeStyle(ctx, shape.color, shape.strokeWidth);
        ctx.beginPath();
        ctx.ellipse(shape.x + shape.width / 2, shape.y + shape.height / 2, shape.width / 2, shape.height / 2, 0, 0, Math.PI * 2);
        ctx.stroke();
        break;
      case 'line':
        strokeStyle(ctx, shape.color, shape.strokeWidth);
        ctx.beginPath();
        ctx.moveTo(shape.x1, shape.y1);
        ctx.lineTo(shape.x2, shape.y2);
        ctx.stroke();
        break;
      case 'arrow':
        drawArrow(ctx, shape);
        break;
      case 'pen': {
        const [first, ...rest] = shape.points;
        if (first === undefined) break;
        if (rest.length === 0) {
          // A single point is a dot as wide as the stroke.
          ctx.fillStyle = shape.color;
          ctx.beginPath();
          ctx.arc(first[0], first[1], shape.strokeWidth / 2, 0, Math.PI * 2);
          ctx.fill();
          break;
        }
        strokeStyle(ctx, shape.color, shape.strokeWidth);
        ctx.beginPath();
        ctx.moveTo(first[0], first[1]);
        for (const [x, y] of rest) ctx.lineTo(x, y);
        ctx.stroke();
        break;
      }
      case 'text': {
        ctx.fillStyle = shape.color;
        ctx.font = textFont(shape.fontSize);
        ctx.textBaseline = 'alphabetic';
        // Measured in the font just set; a context that cannot measure draws the lines as typed.
        const measure = ctx.measureText;
        const lines = measure === undefined ? textShapeLines(shape, () => 0)
          : textShapeLines(shape, (line) => measure.call(ctx, line).width, imageWidth);
        lines.forEach((line, i) => {
          if (line !== '') ctx.fillText(line, shape.x, shape.y + i * shape.fontSize * TEXT_LINE_HEIGHT);
        });
        break;
      }
      case 'highlight':
        ctx.globalAlpha = shape.opacity;
        ctx.fillStyle = shape.color;
        ctx.fillRect(shape.x, shape.y, shape.width, shape.height);
        break;
      case 'pixelate':
        drawPixelate(ctx, shape, source);
        break;
    }
  } finally {
    ctx.restore();
  }
}

// Draws every shape in order. `source` is the image's own pixels at the document's image size; a
// pixelated region shows blocks of the image beneath it (covering earlier marks in that region).
export function renderAnnotations(ctx: Canvas2D, document: AnnotationDocument, source?: Pixels): void {
  for (const shape of document.shapes) drawShape(ctx, shape, source, document.image.width);
}

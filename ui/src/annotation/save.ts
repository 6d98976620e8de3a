// Saving and removing an annotation: the rendered PNG first (the document must name a stored
// image), then the document. A document with no marks left removes the annotation instead of
// storing a copy of the plain image.
import type { AnnotationDocument as StoredAnnotationDto } from '../client/drawer';
import type { SaveAnnotationInput, SavedAnnotatedImage } from '../client/annotation';
import { renderAnnotations, type Canvas2D, type Pixels } from './render';
import type { AnnotationDocument } from './document';

export interface AnnotationStore {
  saveAnnotatedImage(png: Uint8Array, fileName?: string): Promise<SavedAnnotatedImage>;
  upsertImageAnnotationDocument(input: SaveAnnotationInput): Promise<StoredAnnotationDto>;
  deleteImageAnnotationDocument(sourceAssetFilePk: number): Promise<boolean>;
}

export interface RenderedPng {
  bytes: Uint8Array;
  width: number;
  height: number;
}

export type SaveOutcome = { kind: 'stored'; stored: StoredAnnotationDto } | { kind: 'removed' };

export async function saveAnnotation(
  store: AnnotationStore,
  sourceAssetFilePk: number,
  document: AnnotationDocument,
  render: () => Promise<RenderedPng>,
  fileName = 'annotation.png',
): Promise<SaveOutcome> {
  if (document.shapes.length === 0) {
    await store.deleteImageAnnotationDocument(sourceAssetFilePk);
    return { kind: 'removed' };
  }
  const png = await render();
  const saved = await store.saveAnnotatedImage(png.bytes, fileName);
  const stored = await store.upsertImageAnnotationDocument({
    sourceAssetFilePk,
    renderedAssetFilePk: saved.assetFilePk,
    document,
    sourceWidth: document.image.width,
    sourceHeight: document.image.height,
    outputWidth: png.width,
    outputHeight: png.height,
  });
  return { kind: 'stored', stored };
}

// The image's own pixels, read once for pixelated regions.
export function readPixels(image: CanvasImageSource, width: number, height: number): Pixels | undefined {
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (ctx === null) return undefined;
  ctx.drawImage(image, 0, 0, width, height);
  return ctx.getImageData(0, 0, width, height);
}

// The image at its own size with the marks burnt in, as PNG bytes.
export async function renderAnnotatedPng(image: CanvasImageSource, document: AnnotationDocument, pixels: Pixels | undefined): Promise<RenderedPng> {
  const { width, height } = document.image;
  const canvas = globalThis.document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (ctx === null) throw new Error('no 2D canvas to draw the annotated image on');
  ctx.drawImage(image, 0, 0, width, height);
  renderAnnotations(ctx as unknown as Canvas2D, document, pixels);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'));
  if (blob === null) throw new Error('the annotated image could not be encoded as PNG');
  return { bytes: new Uint8Array(await blob.arrayBuffer()), width, height };
}

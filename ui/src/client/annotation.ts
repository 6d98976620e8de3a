// The commands of the annotation editor: storing the rendered image with the marks burnt in, then
// the document that names it; and removing both. Reading a document is the drawer's
// `getImageAnnotationDocument`.
import { annotationDocumentValue, parseAnnotationDocument, type AnnotationDocument as Marks, type AnnotationError } from './annotationDocument';
import type { AnnotationDocument } from './drawer';
import { bytesCaller } from './bytes';
import type { Transport } from './transport';

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface SaveAnnotationInput {
  sourceAssetFilePk: number;
  // The asset file of the rendered PNG, as `saveAnnotatedImage` answered.
  renderedAssetFilePk: number;
  document: Marks;
  sourceWidth: number;
  sourceHeight: number;
  outputWidth: number;
  outputHeight: number;
}

export interface SavedAnnotatedImage {
  path: string;
  assetFilePk: number;
}

// What a stored annotation holds for the editor: nothing yet, marks it can edit, or a document it
// cannot read (another version): that one is shown as refused and never written over unasked.
export type StoredAnnotation =
  | { kind: 'none' }
  | { kind: 'marks'; stored: AnnotationDocument; document: Marks }
  | { kind: 'unreadable'; stored: AnnotationDocument; error: AnnotationError };

export function readStoredAnnotation(stored: AnnotationDocument | null): StoredAnnotation {
  if (stored === null) return { kind: 'none' };
  const parsed = parseAnnotationDocument(stored.documentJson);
  return parsed.ok ? { kind: 'marks', stored, document: parsed.document } : { kind: 'unreadable', stored, error: parsed.error };
}

// The native side takes the file name from a header, which carries visible ASCII only; only its stem
// names a staging file, so anything else is replaced.
export function annotatedImageFileName(name: string): string {
  const stem = name.replace(/\.png$/i, '').replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '').slice(0, 80);
  return `${stem === '' ? 'annotation' : stem}.png`;
}

export function annotationCommands(call: Call, transport: Pick<Transport, 'invokeBytes'>) {
  const sendBytes = bytesCaller(transport);
  return {
    // Stores the PNG of the image with the marks burnt in; its asset file is then named by the document.
    saveAnnotatedImage: (png: Uint8Array, fileName = 'annotation.png') =>
      sendBytes<SavedAnnotatedImage>('save_annotated_image_binary', png, { 'x-ocr-filename': annotatedImageFileName(fileName) }),
    upsertImageAnnotationDocument: (input: SaveAnnotationInput) =>
      call<AnnotationDocument>('upsert_image_annotation_document', {
        input: {
          sourceAssetFilePk: input.sourceAssetFilePk,
          renderedAssetFilePk: input.renderedAssetFilePk,
          documentJson: annotationDocumentValue(input.document),
          sourceWidth: input.sourceWidth,
          sourceHeight: input.sourceHeight,
          outputWidth: input.outputWidth,
          outputHeight: input.outputHeight,
        },
      }),
    // True when a document was removed; its rendered image goes with it.
    deleteImageAnnotationDocument: (sourceAssetFilePk: number) =>
      call<boolean>('delete_image_annotation_document', { sourceAssetFilePk }),
  };
}

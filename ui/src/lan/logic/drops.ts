// Files dropped on the LAN drawer that have no native path are streamed into the back end first:
// begun, appended in chunks, finished, and then sent like any local file. This is the stream.

import { LAN_DROP_CHUNK_BYTES } from '../../client/lan';

// Most dropped files the back end keeps at once (streamed and not yet discarded).
export const MAX_PENDING_DROPS = 16;

// One append: the bytes [offset, end) of the file.
export interface DropChunk {
  offset: number;
  end: number;
}

// The appends of a file of `size` bytes, in order; none for an empty file (begin and finish alone,
// as the back end refuses an empty chunk).
export function dropChunks(size: number, chunkBytes: number = LAN_DROP_CHUNK_BYTES): DropChunk[] {
  if (!Number.isSafeInteger(size) || size < 0) throw new RangeError(`not a file size: ${size}`);
  if (!Number.isSafeInteger(chunkBytes) || chunkBytes <= 0) throw new RangeError(`not a chunk size: ${chunkBytes}`);
  const chunks: DropChunk[] = [];
  for (let offset = 0; offset < size; offset += chunkBytes) chunks.push({ offset, end: Math.min(offset + chunkBytes, size) });
  return chunks;
}

// What a stream needs of the client (the four dropped-file commands).
export interface DropStreamApi {
  // Answers the new drop's id.
  beginLanDroppedFile(localPeerId: string, name: string, size: number): Promise<string>;
  appendLanDroppedFile(dropId: string, localPeerId: string, offset: number, chunk: Uint8Array): Promise<unknown>;
  finishLanDroppedFile(localPeerId: string, id: string): Promise<string>;
  discardLanDroppedFile(localPeerId: string, id: string): Promise<unknown>;
}

// A file as a drop hands it over: its name and its bytes, read a slice at a time.
export interface DroppedBlob {
  name: string;
  size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

// The rejection of a stream the person stopped.
export class DropStopped extends Error {
  constructor() {
    super('the stream was stopped');
    this.name = 'DropStopped';
  }
}

// The rejection of a stream whose file could not be read whole (gone, unreadable, or shorter than
// when it was dropped).
export class DropReadFailed extends Error {
  readonly fileName: string;
  constructor(fileName: string) {
    super(`${fileName} could not be read`);
    this.name = 'DropReadFailed';
    this.fileName = fileName;
  }
}

async function readChunk(file: DroppedBlob, chunk: DropChunk): Promise<Uint8Array> {
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.slice(chunk.offset, chunk.end).arrayBuffer());
  } catch {
    throw new DropReadFailed(file.name);
  }
  // A file that shrank since the drop would leave a hole: the back end is never sent one.
  if (bytes.byteLength !== chunk.end - chunk.offset) throw new DropReadFailed(file.name);
  return bytes;
}

// Streams one file: begin, its chunks in order, finish. Answers the drop's id and the path the back
// end wrote it to. `stopped()` is asked before each chunk and before the finish; a stop or a
// failure discards the drop (a failed discard is left to the back end's own clearing) and rejects,
// a stop with `DropStopped`.
export async function streamDroppedFile(
  api: DropStreamApi,
  localPeerId: string,
  file: DroppedBlob,
  onChunk?: (written: number) => void,
  stopped: () => boolean = () => false,
): Promise<{ dropId: string; path: string }> {
  const chunks = dropChunks(file.size);
  if (stopped()) throw new DropStopped();
  const id = await api.beginLanDroppedFile(localPeerId, file.name, file.size);
  try {
    for (const chunk of chunks) {
      if (stopped()) throw new DropStopped();
      const bytes = await readChunk(file, chunk);
      await api.appendLanDroppedFile(id, localPeerId, chunk.offset, bytes);
      onChunk?.(chunk.end);
    }
    if (stopped()) throw new DropStopped();
    const path = await api.finishLanDroppedFile(localPeerId, id);
    return { dropId: id, path };
  } catch (error) {
    await api.discardLanDroppedFile(localPeerId, id).catch(() => undefined);
    throw error;
  }
}

// Files dropped on the LAN drawer: which of them go by their native path and which are streamed
// into the back end first, and the chunks a stream is cut into.

// The back end takes at most this many bytes in one append.
export const DROP_CHUNK_BYTES = 524_288;
// Most dropped files the back end keeps at once (streamed and not yet discarded).
export const MAX_PENDING_DROPS = 16;
// The largest file one drop may declare.
export const MAX_DROP_FILE_BYTES = 8 * 1024 ** 3;

// One append: the bytes [offset, end) of the file.
export interface DropChunk {
  offset: number;
  end: number;
}

// The appends of a file of `size` bytes, in order; none for an empty file (begin and finish alone).
export function dropChunks(size: number, chunkBytes: number = DROP_CHUNK_BYTES): DropChunk[] {
  throw new Error(`not yet: ${size} ${chunkBytes}`);
}

// What a stream needs of the client (the four dropped-file commands).
export interface DropStreamApi {
  beginLanDroppedFile(localPeerId: string, name: string, size: number): Promise<{ id: string }>;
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

// Streams one file: begin, its chunks in order, finish. Answers the drop's id and the path the back
// end wrote it to. `stopped()` is asked before each chunk; a stop or a failure discards the drop
// and rejects (a stop with `DropStopped`).
export async function streamDroppedFile(
  api: DropStreamApi,
  localPeerId: string,
  file: DroppedBlob,
  onChunk?: (written: number) => void,
  stopped?: () => boolean,
): Promise<{ dropId: string; path: string }> {
  throw new Error(`not yet: ${String(api)} ${localPeerId} ${file.name} ${String(onChunk)} ${String(stopped)}`);
}

// The rejection of a stream the person stopped.
export class DropStopped extends Error {
  constructor() {
    super('the stream was stopped');
    this.name = 'DropStopped';
  }
}

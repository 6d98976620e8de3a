// Thumbnails as object URLs: one per image while some row shows it, released when the last row
// showing it goes away, so a long scroll keeps only the visible previews in memory.
import { useEffect, useState } from 'react';
import type { Client } from '../client/client';
import type { Thumbnail } from '../records/sources';

interface Entry {
  users: number;
  url: Promise<string | null>;
  resolved: string | null;
}

export interface UrlFactory {
  create(bytes: Uint8Array): string;
  revoke(url: string): void;
}

const browserUrls: UrlFactory = {
  create: (bytes) => URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/png' })),
  revoke: (url) => URL.revokeObjectURL(url),
};

export class ThumbnailCache {
  readonly #entries = new Map<string, Entry>();
  readonly #read: (thumbnail: Thumbnail) => Promise<Uint8Array>;
  readonly #urls: UrlFactory;

  constructor(read: (thumbnail: Thumbnail) => Promise<Uint8Array>, urls: UrlFactory = browserUrls) {
    this.#read = read;
    this.#urls = urls;
  }

  static forClient(client: Client, urls?: UrlFactory): ThumbnailCache {
    return new ThumbnailCache(async (t) => {
      // An annotated image shows its rendered copy; without one (removed meanwhile) the source.
      if (t.annotated === true && t.assetFilePk !== undefined) {
        const doc = await client.getImageAnnotationDocument(t.assetFilePk).catch(() => null);
        if (doc !== null) return client.readImageThumbnail(doc.renderedPath, doc.renderedAssetFilePk);
      }
      return client.readImageThumbnail(t.path, t.assetFilePk);
    }, urls);
  }

  static key(thumbnail: Thumbnail): string {
    return `${thumbnail.assetFilePk ?? ''}\u0000${thumbnail.path}${thumbnail.annotated === true ? '\u0000annotated' : ''}`;
  }

  // Takes a use of the thumbnail; resolves with its URL, or null when it cannot be read.
  acquire(thumbnail: Thumbnail): Promise<string | null> {
    const key = ThumbnailCache.key(thumbnail);
    let entry = this.#entries.get(key);
    if (entry === undefined) {
      const created: Entry = { users: 0, resolved: null, url: Promise.resolve(null) };
      created.url = this.#read(thumbnail).then(
        (bytes) => {
          // Released while it was read: nothing to keep.
          if (this.#entries.get(key) !== created) return null;
          created.resolved = this.#urls.create(bytes);
          return created.resolved;
        },
        () => null,
      );
      entry = created;
      this.#entries.set(key, entry);
    }
    entry.users += 1;
    return entry.url;
  }

  release(thumbnail: Thumbnail): void {
    const key = ThumbnailCache.key(thumbnail);
    const entry = this.#entries.get(key);
    if (entry === undefined) return;
    entry.users -= 1;
    if (entry.users > 0) return;
    this.#entries.delete(key);
    if (entry.resolved !== null) this.#urls.revoke(entry.resolved);
  }

  get size(): number {
    return this.#entries.size;
  }

  clear(): void {
    for (const entry of this.#entries.values()) if (entry.resolved !== null) this.#urls.revoke(entry.resolved);
    this.#entries.clear();
  }
}

// How long a row stays mounted before its thumbnail is read. The list draws its rows within the
// scroll event; a row that a fast scroll only passes through asks for nothing, and the reads of
// the rows that stay run in a task of their own rather than in that event.
export const THUMBNAIL_DELAY_MS = 60;

// The URL of a row's thumbnail while the row is mounted.
export function useThumbnail(cache: ThumbnailCache, thumbnail: Thumbnail | undefined): string | null {
  const [url, setUrl] = useState<string | null>(null);
  const path = thumbnail?.path;
  const pk = thumbnail?.assetFilePk;
  const annotated = thumbnail?.annotated === true;
  useEffect(() => {
    if (path === undefined) return undefined;
    const own: Thumbnail = { path, ...(pk !== undefined ? { assetFilePk: pk } : {}), ...(annotated ? { annotated: true as const } : {}) };
    let live = true;
    let acquired = false;
    const timer = setTimeout(() => {
      acquired = true;
      void cache.acquire(own).then((value) => {
        if (live) setUrl(value);
      });
    }, THUMBNAIL_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      setUrl(null);
      if (acquired) cache.release(own);
    };
  }, [cache, path, pk, annotated]);
  return url;
}

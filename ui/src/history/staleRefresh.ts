// Lists that stay mounted while hidden read themselves again after records changed elsewhere: at
// once when they are shown, else when they are shown next. The whole loaded part is read again
// (a changed record can leave or enter any page), keeping the rows on screen where they are.
import { useEffect, useRef, type RefObject } from 'react';
import type { EventHub } from '../client/events';
import type { CollectedRecordsPromoted } from '../client/clipboardFlows';
import type { RecordPage } from '../client/types';
import { anchorShift, appendPage, emptyList, type Identified, type PagedList } from './pagedList';
import { RefreshScheduler } from './refresh';

// Remembers a change seen while hidden and runs the refresh when shown.
export class StaleTracker {
  readonly #refresh: () => void;
  #shown: boolean;
  #stale = false;

  constructor(shown: boolean, refresh: () => void) {
    this.#shown = shown;
    this.#refresh = refresh;
  }

  changed(): void {
    if (this.#shown) this.#refresh();
    else this.#stale = true;
  }

  setShown(shown: boolean): void {
    this.#shown = shown;
    if (shown && this.#stale) {
      this.#stale = false;
      this.#refresh();
    }
  }

  get stale(): boolean {
    return this.#stale;
  }
}

// Calls `refresh` after "records-changed" events (a burst folded into one run), deferred while
// `shown` is false. With `holds`, also after clipboard-collected records were kept by the person,
// when the list holds one of them (their marks, and an image record's version, changed).
export function useRecordsChangedRefresh(
  events: EventHub,
  shown: boolean,
  refresh: () => Promise<void>,
  delayMs = 100,
  holds?: (promoted: CollectedRecordsPromoted) => boolean,
): void {
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const holdsRef = useRef(holds);
  holdsRef.current = holds;
  const tracker = useRef<StaleTracker | null>(null);
  useEffect(() => {
    const scheduler = new RefreshScheduler(() => refreshRef.current(), delayMs);
    const own = new StaleTracker(false, () => scheduler.request());
    tracker.current = own;
    const off = events.on('records-changed', () => own.changed());
    const offPromoted = events.on('clipboard-collection-promoted', (promoted) => {
      if (holdsRef.current?.(promoted) === true) own.changed();
    });
    return () => {
      off();
      offPromoted();
      scheduler.stop();
      if (tracker.current === own) tracker.current = null;
    };
  }, [events, delayMs]);
  useEffect(() => {
    tracker.current?.setShown(shown);
  }, [shown, events, delayMs]);
}

// Reads the list again from its first page until it holds at least as many records as `loaded`
// did (or the end). Null when `alive` turned false meanwhile.
export async function reloadLoaded<T extends Identified>(
  fetch: (cursor: string | null) => Promise<RecordPage<T>>,
  loaded: PagedList<T>,
  alive: () => boolean,
): Promise<PagedList<T> | null> {
  let fresh = emptyList<T>();
  do {
    const page = await fetch(fresh.started ? fresh.nextCursor : null);
    if (!alive()) return null;
    fresh = appendPage(fresh, page);
  } while (fresh.nextCursor !== null && fresh.items.length < loaded.items.length);
  return fresh;
}

// Puts a list read again in place of the shown one, with the top row on screen kept there.
export function showReloaded<T extends Identified>(
  scrollRef: RefObject<HTMLElement | null>,
  rowHeight: number,
  before: PagedList<T>,
  after: PagedList<T>,
  apply: (list: PagedList<T>) => void,
): void {
  const element = scrollRef.current;
  const anchorId = element && element.scrollTop > 0 ? before.items[Math.floor(element.scrollTop / rowHeight)]?.id ?? null : null;
  const shift = anchorShift(before.items, after.items, anchorId);
  apply(after);
  if (shift !== 0 && element) {
    // After the rows are drawn at their new places.
    requestAnimationFrame(() => {
      element.scrollTop += shift * rowHeight;
    });
  }
}

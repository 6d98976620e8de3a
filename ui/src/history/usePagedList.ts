// The paging state of a record list, shared by the History list and the Content browser: pages
// appended as the user scrolls, a restart for a new query, a fresh first page merged in and a list
// read again, both with the row on screen kept in place. Every answer belongs to the query it was
// asked for; a restart makes the answers still on their way stale.
import { useCallback, useRef, useState, type RefObject } from 'react';
import type { RecordPage } from '../client/types';
import { ROW_HEIGHT } from './HistoryList';
import { anchorShift, appendPage, emptyList, hasMore, mergeHead, type Identified, type PagedList } from './pagedList';
import { showReloaded } from './staleRefresh';

// `first`: the first page when it is already here; the list starts from it.
export function usePagedList<T extends Identified>(scrollRef: RefObject<HTMLElement | null>, first?: RecordPage<T>) {
  const [list, setList] = useState<PagedList<T>>(() => (first ? appendPage(emptyList<T>(), first) : emptyList<T>()));
  const [loading, setLoading] = useState(false);
  // Counts the restarts; an answer is applied only while it is unchanged since the request.
  const generation = useRef(0);
  const listRef = useRef(list);
  listRef.current = list;
  const loadingRef = useRef(false);

  // Asks for the page after the loaded ones, unless one is on its way or the list is complete.
  // `accept` turns the answer into the page, called only while the answer is still current.
  const loadNext = useCallback(<P>(
    request: (cursor: string | null) => Promise<P>,
    accept: (answer: P) => RecordPage<T>,
    onError: (error: unknown) => void,
  ) => {
    const current = listRef.current;
    if (loadingRef.current || !hasMore(current)) return;
    const own = generation.current;
    loadingRef.current = true;
    setLoading(true);
    request(current.nextCursor).then(
      (answer) => {
        if (own !== generation.current) return;
        const page = accept(answer);
        setList((before) => appendPage(before, page));
      },
      (error: unknown) => {
        if (own === generation.current) onError(error);
      },
    ).finally(() => {
      if (own !== generation.current) return;
      loadingRef.current = false;
      setLoading(false);
    });
  }, []);

  // A new query starts the list over, at the top.
  const restart = useCallback(() => {
    generation.current += 1;
    loadingRef.current = false;
    const empty = emptyList<T>();
    listRef.current = empty;
    setList(empty);
    setLoading(false);
    if (scrollRef.current) scrollRef.current.scrollTop = 0;
  }, [scrollRef]);

  // Merges a fresh first page, keeping the rows on screen where they are.
  const mergeFirstPage = useCallback((page: RecordPage<T>) => {
    const before = listRef.current;
    const merged = mergeHead(before, page);
    const element = scrollRef.current;
    const anchorId = element && element.scrollTop > 0 ? before.items[Math.floor(element.scrollTop / ROW_HEIGHT)]?.id ?? null : null;
    const shift = merged.replaced ? 0 : anchorShift(before.items, merged.list.items, anchorId);
    listRef.current = merged.list;
    setList(merged.list);
    if (merged.replaced && element) element.scrollTop = 0;
    else if (shift !== 0 && element) {
      // After the rows are drawn at their new places.
      requestAnimationFrame(() => {
        element.scrollTop += shift * ROW_HEIGHT;
      });
    }
  }, [scrollRef]);

  // Puts a list read again in place of the shown one.
  const showFresh = useCallback((fresh: PagedList<T>) => {
    showReloaded(scrollRef, ROW_HEIGHT, listRef.current, fresh, (after) => {
      listRef.current = after;
      setList(after);
    });
  }, [scrollRef]);

  return { list, setList, loading, listRef, generation, loadNext, restart, mergeFirstPage, showFresh };
}

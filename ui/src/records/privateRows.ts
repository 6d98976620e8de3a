// How the record lists show private records: in "partial" mode the masked text (every sensitive
// piece replaced), in "full" mode one concealed line; the masked texts are asked for the rows on
// screen only and forgotten when records change (privacy checks included).
import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { maskedText, PRIVATE_TAG } from '../client/privacy';
import type { RowModel } from './sources';

export type PrivacyDisplayMode = 'partial' | 'full';

// Until the settings say otherwise, private records show nothing of their text.
export const PrivacyDisplay = createContext<PrivacyDisplayMode>('full');

export function privacyDisplayModeOf(settings: Readonly<Record<string, unknown>> | null): PrivacyDisplayMode {
  const privacy = settings?.privacy_management;
  return typeof privacy === 'object' && privacy !== null && (privacy as { display_mode?: unknown }).display_mode === 'partial' ? 'partial' : 'full';
}

export const isPrivateRow = (row: Pick<RowModel, 'tagIds'>) => row.tagIds.includes(PRIVATE_TAG);

// The row's text as the list shows it: a key per text, so an edited record is asked again.
const previewKey = (row: RowModel) => `${row.kind}:${row.id}:${row.text}`;

// The masked text of each private row asked for so far: a text, or null where the record has no
// masked view (its check is pending) or the ask failed. Only in "partial" mode.
export function useMaskedPreviews(rows: readonly RowModel[], mode: PrivacyDisplayMode): ReadonlyMap<string, string | null> {
  const client = useClient();
  const [previews, setPreviews] = useState<ReadonlyMap<string, string | null>>(() => new Map());
  const asked = useRef(new Set<string>());
  const generation = useRef(0);

  useEffect(() => {
    if (mode !== 'partial') return undefined;
    // Privacy checks raise it too ("privacy-management-changed"), as do the person's own edits of
    // tags and texts: any of them may change a masked text.
    return client.events.on('records-changed', () => {
      generation.current += 1;
      asked.current = new Set();
      setPreviews(new Map());
    });
  }, [client, mode]);

  useEffect(() => {
    if (mode !== 'partial') return;
    for (const row of rows) {
      if (!isPrivateRow(row)) continue;
      const key = previewKey(row);
      if (asked.current.has(key)) continue;
      asked.current.add(key);
      const at = generation.current;
      const settle = (value: string | null) => {
        if (generation.current !== at) return;
        setPreviews((current) => new Map(current).set(key, value));
      };
      client.privacyTextPreview(row.kind, row.id).then((segments) => settle(segments === null ? null : maskedText(segments)), () => settle(null));
    }
  }, [client, rows, mode, previews]);

  return previews;
}

export function usePrivacyDisplay(): PrivacyDisplayMode {
  return useContext(PrivacyDisplay);
}

// What a private row shows in place of its text; undefined for a row that is not private.
export function privateRowText(row: RowModel, mode: PrivacyDisplayMode, previews: ReadonlyMap<string, string | null>): string | null | undefined {
  if (!isPrivateRow(row)) return undefined;
  if (mode !== 'partial') return null;
  return previews.get(previewKey(row)) ?? null;
}

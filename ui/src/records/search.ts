// The search box's timing. The list commands match a search of 3 characters or more (Unicode scalar
// values) through the full-text index and a shorter one by scanning the texts, so a short search
// waits longer before it is sent: a person typing a longer word does not start a scan per letter.
export const SEARCH_DELAY_MS = 250;
export const SHORT_SEARCH_DELAY_MS = 600;
export const FULL_TEXT_MIN_CHARS = 3;

// The text the commands receive: trimmed, or undefined when nothing is left.
export function normaliseSearch(text: string): string | undefined {
  const trimmed = text.trim();
  return trimmed === '' ? undefined : trimmed;
}

export function searchDelay(text: string): number {
  const search = normaliseSearch(text);
  if (search === undefined) return 0;
  return [...search].length < FULL_TEXT_MIN_CHARS ? SHORT_SEARCH_DELAY_MS : SEARCH_DELAY_MS;
}

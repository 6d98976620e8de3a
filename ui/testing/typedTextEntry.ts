// Test support: the text fields that keep their text to themselves, from one bundle.
export { default as TypedInput, TypedTextArea, TYPED_REPORT_MS } from '../src/views/TypedInput';
export { default as SearchInput } from '../src/history/SearchInput';
export { SEARCH_DELAY_MS, SHORT_SEARCH_DELAY_MS } from '../src/records/search';
export { installKeyOrder, QUIET_MS, RECENT_KEY_MS } from '../src/views/keyOrder';

// Test support: the room section of the LAN sync drawer with the contexts it reads, from one bundle.
export { default as RoomSection } from '../src/lan/RoomSection';
export { default as ScopeEditor } from '../src/lan/ScopeEditor';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

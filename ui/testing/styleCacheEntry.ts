// Test support: the main window's page with the style cache it fills from the build's styles.
export { default as App } from '../src/pages/App';
export { mainStyleCache, resetMainStyleCache } from '../src/styles/styleCache';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';

// Test support: the statistics drawer and its title-bar button with the contexts they read, from one bundle.
export { default as StatsDrawer } from '../src/stats/StatsDrawer';
export { StatsButton } from '../src/stats/StatsButton';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { idlePrefetch } from '../src/views/idlePrefetch';
export { valueTicks } from '../src/stats/StatsBars';
// The chart library the drawer's chart replaced, whose value ticks it keeps.
export { getNiceTickValues } from 'recharts';

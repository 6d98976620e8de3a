// The table of the views' chunks, for a page built after every view: handed to the view loader,
// which may sit in an earlier chunk that the build could not give the table.
import { provideViewTable, type ViewTable } from './viewLoader';

declare const __TOVALINE_VIEWS__: ViewTable | undefined;

provideViewTable(typeof __TOVALINE_VIEWS__ === 'object' && __TOVALINE_VIEWS__ !== null ? __TOVALINE_VIEWS__ : {});

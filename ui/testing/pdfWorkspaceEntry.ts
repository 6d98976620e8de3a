// Test support: the PDF view and the browse modes with the contexts they read, from one bundle so
// the test and the components share the same contexts.
export { default as PdfWorkspace } from '../src/screens/PdfWorkspace';
export { default as BrowseModeSwitch } from '../src/screens/BrowseModeSwitch';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { quitRisks } from '../src/quit/useQuitRisk';
export * as pdfLogic from '../src/pdf/logic';

// Test support: the annotation editor and the contexts it reads, from one bundle so the test and
// the components share the same modules.
export { default as AnnotationEditor } from '../src/annotation/AnnotationEditor';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';

// Test support: the client's error mapping, the hooks the views read it through, and the texts.
export { CommandError, describeCommandError, errorDetail, errorMessage, isLoneCode, nativeText, windowLanguageText } from '../src/client/errors';
export { useErrorDetail, useErrorText } from '../src/views/useErrorText';
export { useNotice, default as InlineNotice } from '../src/views/InlineNotice';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext, textsFor } from '../src/i18n/catalog';
export { TEXTS } from '../src/i18n/texts.js';

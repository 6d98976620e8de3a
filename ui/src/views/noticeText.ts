// What a notice says, kept as how to say it rather than as a finished text: the sentence is put
// together each time the notice is drawn, in the window's language then, so a notice raised before
// a change of language speaks the new one. No component library here: the actions' logic uses it.
import { errorDetail, errorMessage } from '../client/errors';
import type { TextKey, Texts } from '../i18n/catalog';

// What a notice says: a text as it stands (the person's own words, a name), or how to say it in
// the window's language at the time it is drawn.
export type NoticeText = string | ((texts: Texts) => string);
// A value put into a notice's sentence; one in words of the window is said at drawing time too.
export type NoticeValue = string | number | ((texts: Texts) => string);

// The sentence `key` of the text table with `values` filled in, in the language it is drawn in.
export function noticeText(key: TextKey, values?: Readonly<Record<string, NoticeValue>>): (texts: Texts) => string {
  return (texts) => {
    if (values === undefined) return texts.t(key);
    const filled: Record<string, string | number> = {};
    for (const [name, value] of Object.entries(values)) filled[name] = typeof value === 'function' ? value(texts) : value;
    return texts.tf(key, filled);
  };
}

// A command's failure as a sentence of its own, and as the detail inside another sentence.
export const errorNotice = (error: unknown) => (texts: Texts) => errorMessage(error, texts);
export const errorDetailNotice = (error: unknown) => (texts: Texts) => errorDetail(error, texts);

// The text itself, in `texts`' language.
export function shownNotice(text: NoticeText, texts: Texts): string {
  return typeof text === 'function' ? text(texts) : text;
}


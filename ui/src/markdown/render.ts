// Assistant answers from Markdown to HTML. Raw HTML in an answer stays text; math between dollar
// signs is typeset by KaTeX; links are marked for the preview's click handler, which hands the
// web ones to the system browser. Nothing here fetches anything: images are not rendered.
import MarkdownIt from 'markdown-it';
import type { StateBlock, StateInline, Token } from 'markdown-it';
import katex from 'katex';

// The links a click may open; anything else (relative paths, other schemes) stays inert.
const OPENABLE_LINK = /^(?:https?:\/\/|mailto:)/i;

export function isOpenableLink(href: string | null | undefined): href is string {
  return typeof href === 'string' && OPENABLE_LINK.test(href.trim());
}

function typeset(source: string, displayMode: boolean): string {
  try {
    // A formula that does not parse is shown as its source in the error colour, not thrown.
    return katex.renderToString(source, { displayMode, throwOnError: false, trust: false, strict: 'ignore', output: 'htmlAndMathml' });
  } catch {
    return `<code class="markdown-math-failed">${escapeHtml(source)}</code>`;
  }
}

function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const DOLLAR = 0x24;
const BACKSLASH = 0x5c;
const isSpace = (code: number) => code === 0x20 || code === 0x09 || code === 0x0a;
const isDigit = (code: number) => code >= 0x30 && code <= 0x39;

// `$…$` inside a line. As in common Markdown dialects, the opening dollar is followed and the
// closing one preceded by a non-space, and the closing one is not followed by a digit, so that
// prices ("$5 and $10") stay text. `$$…$$` within a line is a display formula in its paragraph.
function inlineMath(state: StateInline, silent: boolean): boolean {
  const { src, pos, posMax } = state;
  if (src.charCodeAt(pos) !== DOLLAR) return false;
  if (src.charCodeAt(pos + 1) === DOLLAR) {
    const close = src.indexOf('$$', pos + 2);
    if (close < 0 || close + 2 > posMax || src.slice(pos + 2, close).trim() === '') return false;
    if (!silent) {
      const token = state.push('math_inline', 'math', 0);
      token.markup = '$$';
      token.content = src.slice(pos + 2, close).trim();
    }
    state.pos = close + 2;
    return true;
  }
  if (pos + 1 >= posMax || isSpace(src.charCodeAt(pos + 1))) return false;
  let end = pos + 1;
  for (;;) {
    end = src.indexOf('$', end);
    if (end < 0 || end >= posMax) return false;
    if (src.charCodeAt(end - 1) !== BACKSLASH) break;
    end += 1;
  }
  if (end === pos + 1 || isSpace(src.charCodeAt(end - 1)) || isDigit(src.charCodeAt(end + 1))) return false;
  if (!silent) {
    const token = state.push('math_inline', 'math', 0);
    token.markup = '$';
    token.content = src.slice(pos + 1, end);
  }
  state.pos = end + 1;
  return true;
}

// `$$` at the start of a line opens a display formula that ends with the first line ending in
// `$$` (the same line for `$$ x $$`). An unclosed one runs to the end of its container.
function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  let start = state.bMarks[startLine]! + state.tShift[startLine]!;
  const lineEnd = state.eMarks[startLine]!;
  if (state.sCount[startLine]! - state.blkIndent >= 4) return false;
  if (start + 2 > lineEnd || state.src.slice(start, start + 2) !== '$$') return false;
  if (silent) return true;
  start += 2;
  let first = state.src.slice(start, lineEnd);
  const lines: string[] = [];
  let line = startLine;
  let closed = false;
  if (first.trimEnd().endsWith('$$')) {
    first = first.trimEnd().slice(0, -2);
    closed = true;
  }
  if (first.trim() !== '') lines.push(first);
  while (!closed) {
    line += 1;
    if (line >= endLine) break;
    const from = state.bMarks[line]! + state.tShift[line]!;
    const to = state.eMarks[line]!;
    // A less indented line ends the container (a list item, a quotation) and the formula with it.
    if (from < to && state.sCount[line]! < state.blkIndent) break;
    const text = state.src.slice(from, to).trimEnd();
    if (text.endsWith('$$')) {
      lines.push(text.slice(0, -2));
      closed = true;
    } else {
      lines.push(state.src.slice(from, to));
    }
  }
  state.line = closed ? line + 1 : line;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.markup = '$$';
  token.content = lines.join('\n').trim();
  token.map = [startLine, state.line];
  return true;
}

function createRenderer(): MarkdownIt {
  const md = new MarkdownIt({ html: false, linkify: true, typographer: false });
  // An image would be fetched from wherever the answer points; its alt text is a link instead.
  md.disable('image');
  md.inline.ruler.after('escape', 'math_inline', inlineMath);
  md.block.ruler.before('fence', 'math_block', blockMath, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.renderer.rules.math_inline = (tokens: Token[], idx: number) => typeset(tokens[idx]!.content, tokens[idx]!.markup === '$$');
  md.renderer.rules.math_block = (tokens: Token[], idx: number) => `<div class="markdown-math-block">${typeset(tokens[idx]!.content, true)}</div>\n`;
  const defaultLinkOpen = md.renderer.rules.link_open;
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx]!;
    if (isOpenableLink(token.attrGet('href'))) {
      token.attrSet('target', '_blank');
      token.attrSet('rel', 'noopener noreferrer');
    } else {
      // No address, so the link can neither be followed nor opened.
      token.attrs = (token.attrs ?? []).filter(([name]) => name !== 'href');
      token.attrJoin('class', 'markdown-link-inert');
    }
    return defaultLinkOpen ? defaultLinkOpen(tokens, idx, options, env, self) : self.renderToken(tokens, idx, options);
  };
  return md;
}

let renderer: MarkdownIt | null = null;

export function renderMarkdown(source: string): string {
  renderer ??= createRenderer();
  return renderer.render(source);
}

// Global shortcut texts: the stored accelerator ("Super+Alt+C", "control+alt+KeyC") read the way
// the native parser reads it and shown as Linux key caps, and a key press turned into the text the
// native side stores. The parser's rules: tokens joined by "+", case-insensitive, blanks around a
// token ignored; each modifier at most once; exactly one key, named by a letter, a digit, F1–F24, a
// W3C UI Events code name or one of the aliases Esc, Return, Up, Down, Left, Right, Print.

export type Modifier = 'ctrl' | 'super' | 'alt' | 'shift';

// The order of modifiers in stored texts and on screen.
export const MODIFIER_ORDER: readonly Modifier[] = Object.freeze(['ctrl', 'super', 'alt', 'shift']);

const MODIFIER_CAPS: Readonly<Record<Modifier, string>> = Object.freeze({ ctrl: 'Ctrl', super: 'Super', alt: 'Alt', shift: 'Shift' });

const MODIFIER_TOKENS: ReadonlyMap<string, Modifier> = new Map<string, Modifier>([
  ['shift', 'shift'],
  ['control', 'ctrl'],
  ['ctrl', 'ctrl'],
  // Cross-platform accelerator spellings: Ctrl on Linux.
  ['commandorcontrol', 'ctrl'],
  ['cmdorctrl', 'ctrl'],
  ['alt', 'alt'],
  ['option', 'alt'],
  ['super', 'super'],
  ['cmd', 'super'],
  ['command', 'super'],
  ['meta', 'super'],
]);

// Every key the native side can bind, by code name, with its cap.
const NAMED_KEYS: ReadonlyArray<readonly [string, string]> = [
  ['Backquote', '`'], ['Backslash', '\\'], ['BracketLeft', '['], ['BracketRight', ']'], ['Comma', ','],
  ['Equal', '='], ['Minus', '-'], ['Period', '.'], ['Quote', "'"], ['Semicolon', ';'], ['Slash', '/'],
  ['IntlBackslash', '\\'], ['Backspace', 'Backspace'], ['Enter', 'Enter'], ['Space', 'Space'], ['Tab', 'Tab'],
  ['Delete', 'Delete'], ['End', 'End'], ['Home', 'Home'], ['Insert', 'Insert'], ['PageDown', 'Page Down'],
  ['PageUp', 'Page Up'], ['ArrowDown', '↓'], ['ArrowLeft', '←'], ['ArrowRight', '→'], ['ArrowUp', '↑'],
  ['Escape', 'Esc'], ['PrintScreen', 'Print Screen'], ['ScrollLock', 'Scroll Lock'], ['Pause', 'Pause'],
  ['ContextMenu', 'Menu'], ['NumpadAdd', 'Num +'], ['NumpadDecimal', 'Num .'], ['NumpadDivide', 'Num /'],
  ['NumpadEnter', 'Num Enter'], ['NumpadEqual', 'Num ='], ['NumpadMultiply', 'Num *'], ['NumpadSubtract', 'Num -'],
  ['AudioVolumeDown', 'Volume Down'], ['AudioVolumeMute', 'Mute'], ['AudioVolumeUp', 'Volume Up'],
  ['MediaPlayPause', 'Play/Pause'], ['MediaStop', 'Stop'], ['MediaTrackNext', 'Next Track'],
  ['MediaTrackPrevious', 'Previous Track'],
];

// Lower-cased code name → [code name, cap].
const KEYS: ReadonlyMap<string, readonly [string, string]> = (() => {
  const out = new Map<string, readonly [string, string]>();
  const add = (code: string, cap: string) => out.set(code.toLowerCase(), [code, cap]);
  for (let c = 65; c <= 90; c++) add(`Key${String.fromCharCode(c)}`, String.fromCharCode(c));
  for (let d = 0; d <= 9; d++) add(`Digit${d}`, String(d));
  for (let n = 1; n <= 24; n++) add(`F${n}`, `F${n}`);
  for (let d = 0; d <= 9; d++) add(`Numpad${d}`, `Num ${d}`);
  for (const [code, cap] of NAMED_KEYS) add(code, cap);
  return out;
})();

const KEY_ALIASES: ReadonlyMap<string, string> = new Map([
  ['esc', 'escape'], ['return', 'enter'], ['up', 'arrowup'], ['down', 'arrowdown'], ['left', 'arrowleft'],
  ['right', 'arrowright'], ['print', 'printscreen'],
]);

export interface ParsedShortcut {
  modifiers: ReadonlySet<Modifier>;
  // The key's W3C code name: "KeyC", "Digit0", "PrintScreen".
  code: string;
}

export type ParseResult = { ok: true; shortcut: ParsedShortcut } | { ok: false; error: string };

function keyOf(token: string): readonly [string, string] | undefined {
  let name = token;
  if (/^[a-z]$/.test(token)) name = `key${token}`;
  else if (/^[0-9]$/.test(token)) name = `digit${token}`;
  else name = KEY_ALIASES.get(token) ?? token;
  return KEYS.get(name);
}

export function parseShortcut(text: string): ParseResult {
  const modifiers = new Set<Modifier>();
  let code: string | null = null;
  for (const raw of text.split('+')) {
    const token = raw.trim();
    if (token === '') return { ok: false, error: `empty token in shortcut "${text}"` };
    const folded = token.toLowerCase();
    const modifier = MODIFIER_TOKENS.get(folded);
    if (modifier !== undefined) {
      if (modifiers.has(modifier)) return { ok: false, error: `modifier "${token}" repeated in shortcut "${text}"` };
      modifiers.add(modifier);
      continue;
    }
    const key = keyOf(folded);
    if (key === undefined) return { ok: false, error: `unknown key "${token}" in shortcut "${text}"` };
    if (code !== null) return { ok: false, error: `second key "${token}" in shortcut "${text}"` };
    code = key[0];
  }
  if (code === null) return { ok: false, error: `no key in shortcut "${text}"` };
  return { ok: true, shortcut: { modifiers, code } };
}

function capOf(code: string): string {
  return KEYS.get(code.toLowerCase())?.[1] ?? code;
}

function keyText(code: string): string {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return code;
}

// The caps of a shortcut, modifiers first in their fixed order; null when the text does not parse.
export function shortcutCaps(text: string): string[] | null {
  const parsed = parseShortcut(text);
  if (!parsed.ok) return null;
  return [...MODIFIER_ORDER.filter((m) => parsed.shortcut.modifiers.has(m)).map((m) => MODIFIER_CAPS[m]), capOf(parsed.shortcut.code)];
}

// One line for a shortcut: "Super + Alt + C"; a text that does not parse is shown as it is.
export function shortcutDisplay(text: string): string {
  return shortcutCaps(text)?.join(' + ') ?? text;
}

// The text the native side stores: "Ctrl+Super+Alt+Shift+C", "Super+PrintScreen".
export function acceleratorOf(shortcut: ParsedShortcut): string {
  return [...MODIFIER_ORDER.filter((m) => shortcut.modifiers.has(m)).map((m) => MODIFIER_CAPS[m]), keyText(shortcut.code)].join('+');
}

// Keys that type or move through text: bound alone (or with Shift alone) they would take that key
// from every program, so the recorder asks for Ctrl, Alt or Super with them.
function typesText(code: string): boolean {
  return /^(Key[A-Z]|Digit[0-9]|Numpad.*)$/.test(code)
    || ['Backquote', 'Backslash', 'BracketLeft', 'BracketRight', 'Comma', 'Equal', 'Minus', 'Period', 'Quote', 'Semicolon',
      'Slash', 'IntlBackslash', 'Backspace', 'Enter', 'Space', 'Tab', 'Delete', 'End', 'Home', 'PageDown', 'PageUp',
      'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'Escape'].includes(code);
}

// What a key press during a recording amounts to.
export type RecordedKey =
  // Only modifiers are down so far: the caps held, waiting for a key.
  | { kind: 'modifiers'; caps: string[] }
  | { kind: 'refused'; reason: 'needs-modifier' | 'unknown-key'; caps: string[] }
  | { kind: 'shortcut'; accelerator: string; caps: string[] };

// The part of a KeyboardEvent the recorder reads.
export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS', 'CapsLock', 'NumLock', 'Fn', 'FnLock']);
const MODIFIER_CODES = /^(Control|Shift|Alt|Meta|OS|Super|Hyper)(Left|Right)?$|^(AltGraph|CapsLock|NumLock|Fn|FnLock)$/;

// The key's code name from the press: its physical code, or failing that its meaning.
function codeOfPress(press: KeyPress): string | null {
  if (press.code && KEYS.has(press.code.toLowerCase())) return KEYS.get(press.code.toLowerCase())![0];
  const key = press.key;
  if (key === ' ') return 'Space';
  if (key.length === 1) return keyOf(key.toLowerCase())?.[0] ?? null;
  return KEYS.get(key.toLowerCase())?.[0] ?? null;
}

function heldModifiers(press: KeyPress): Set<Modifier> {
  const held = new Set<Modifier>();
  if (press.ctrlKey) held.add('ctrl');
  if (press.metaKey) held.add('super');
  if (press.altKey) held.add('alt');
  if (press.shiftKey) held.add('shift');
  return held;
}

function modifierCaps(held: ReadonlySet<Modifier>): string[] {
  return MODIFIER_ORDER.filter((m) => held.has(m)).map((m) => MODIFIER_CAPS[m]);
}

// A shortcut the recorder accepts, or why not.
export function checkRecorded(shortcut: ParsedShortcut): RecordedKey {
  const caps = [...modifierCaps(shortcut.modifiers), capOf(shortcut.code)];
  const strong = shortcut.modifiers.has('ctrl') || shortcut.modifiers.has('alt') || shortcut.modifiers.has('super');
  if (!strong && typesText(shortcut.code)) return { kind: 'refused', reason: 'needs-modifier', caps };
  return { kind: 'shortcut', accelerator: acceleratorOf(shortcut), caps };
}

export function recordKeyPress(press: KeyPress): RecordedKey {
  const held = heldModifiers(press);
  // The modifier being pressed may not be in the event's own flags yet.
  if (MODIFIER_KEYS.has(press.key) || MODIFIER_CODES.test(press.code)) {
    const name = press.code.replace(/(Left|Right)$/, '') || press.key;
    if (name === 'Control') held.add('ctrl');
    else if (name === 'Shift') held.add('shift');
    else if (name === 'Alt') held.add('alt');
    else if (name === 'Meta' || name === 'OS' || name === 'Super') held.add('super');
    return { kind: 'modifiers', caps: modifierCaps(held) };
  }
  const code = codeOfPress(press);
  if (code === null) return { kind: 'refused', reason: 'unknown-key', caps: [...modifierCaps(held), press.key || press.code] };
  return checkRecorded({ modifiers: held, code });
}

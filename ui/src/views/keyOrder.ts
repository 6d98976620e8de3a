// Keys typed before a click stay where they were typed. The web engine hands the page one key at a
// time, each once the page has dealt with the one before, and the pointer's presses apart from the
// keys: while the page is behind the typing (a long frame, a busy machine) a click right after the
// last keys reaches the page before them. The focus then moved first and those keys went to the
// field clicked, or the button clicked acted on the text without them. So a press that comes soon
// after a key typed into a text field is held back: the focus stays in that field, the keys typed
// before the press (their time stamps, taken when they were typed, say so) land there, and once no
// more of them come the press is given to what was pressed, focus and click as the engine gives
// them.

// A press this soon (by the events' own time stamps) after a key typed into a text field is held.
export const RECENT_KEY_MS = 400;
// No key typed before the press came for this long: they have all landed.
export const QUIET_MS = 100;
// Never longer than this.
export const MAX_HOLD_MS = 1000;

const TEXT_TYPES = new Set(['text', 'search', 'url', 'email', 'password', 'tel', 'number', '']);

export function isTextField(el: Element | null): el is HTMLElement {
  if (el === null) return false;
  if (el.tagName === 'TEXTAREA') return true;
  if (el.tagName === 'INPUT') return TEXT_TYPES.has(((el as HTMLInputElement).getAttribute('type') ?? '').toLowerCase());
  return (el as HTMLElement).isContentEditable === true;
}

const FOCUSABLE = 'input, textarea, select, button, a[href], [tabindex], [contenteditable=""], [contenteditable="true"]';

interface HeldPress {
  target: Element;
  time: number;
  init: MouseEventInit;
  // The release of the press came while it was held.
  released: boolean;
  quiet: ReturnType<typeof setTimeout> | null;
  limit: ReturnType<typeof setTimeout>;
}

function initOf(e: MouseEvent): MouseEventInit {
  return {
    bubbles: true, cancelable: true, composed: true, view: e.view, detail: e.detail,
    screenX: e.screenX, screenY: e.screenY, clientX: e.clientX, clientY: e.clientY,
    ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey, button: e.button, buttons: e.buttons,
  };
}

// Installs the hold on `win`; returns its removal.
export function installKeyOrder(win: Window): () => void {
  const doc = win.document;
  // The last key typed into a text field: its time stamp and the field.
  let lastKey: { time: number; field: Element } | null = null;
  let held: HeldPress | null = null;

  const stop = (e: Event) => {
    e.preventDefault();
    e.stopImmediatePropagation();
  };

  // What a press gives once it is let go: the press itself, the focus where the engine puts it
  // (the caret at the end of a text field), the release and the click.
  const release = () => {
    const press = held;
    if (press === null) return;
    held = null;
    if (press.quiet !== null) clearTimeout(press.quiet);
    clearTimeout(press.limit);
    if (!press.target.isConnected) return;
    const PointerCtor = (win as unknown as { PointerEvent?: typeof PointerEvent }).PointerEvent;
    const pointer = (type: string) => {
      if (PointerCtor !== undefined) press.target.dispatchEvent(new PointerCtor(type, { ...press.init, pointerId: 1, pointerType: 'mouse', isPrimary: true }));
    };
    pointer('pointerdown');
    const pressed = press.target.dispatchEvent(new MouseEvent('mousedown', press.init));
    if (pressed) {
      const focusable = press.target.closest(FOCUSABLE) as HTMLElement | null;
      if (focusable !== null && !(focusable as HTMLButtonElement).disabled) {
        focusable.focus();
        if (isTextField(focusable) && 'setSelectionRange' in focusable) {
          const field = focusable as HTMLInputElement;
          const end = field.value.length;
          try { field.setSelectionRange(end, end); } catch { /* a field type without a caret */ }
        }
      } else {
        (doc.activeElement as HTMLElement | null)?.blur?.();
      }
    }
    if (!press.released) return;
    // The release in a task of its own: what the focus change set off (a field handing its text
    // to its form on blur) is drawn first, so the click acts on the whole text.
    setTimeout(() => {
      if (!press.target.isConnected) return;
      pointer('pointerup');
      press.target.dispatchEvent(new MouseEvent('mouseup', press.init));
      // click() also runs what the engine's own click does (a submit button sends its form).
      if (typeof (press.target as HTMLElement).click === 'function') (press.target as HTMLElement).click();
      else press.target.dispatchEvent(new MouseEvent('click', press.init));
    }, 0);
  };

  const waitQuiet = () => {
    if (held === null) return;
    if (held.quiet !== null) clearTimeout(held.quiet);
    held.quiet = setTimeout(release, QUIET_MS);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (!e.isTrusted) return;
    if (held !== null) {
      // A key typed after the press belongs where the press puts the focus.
      if (e.timeStamp >= held.time) release();
      else waitQuiet();
    }
    const target = doc.activeElement;
    lastKey = isTextField(target) ? { time: e.timeStamp, field: target } : null;
  };

  const onPress = (e: MouseEvent) => {
    if (!e.isTrusted || e.button !== 0) return;
    if (held !== null) {
      // The compatibility mousedown of the held pointerdown.
      if (e.type === 'mousedown') stop(e);
      return;
    }
    if (e.type !== 'pointerdown') return;
    const field = doc.activeElement;
    const target = e.target as Element | null;
    if (lastKey === null || target === null || !isTextField(field) || lastKey.field !== field) return;
    if (e.timeStamp - lastKey.time > RECENT_KEY_MS || e.timeStamp < lastKey.time) return;
    // A press inside the field itself only moves its caret: the keys stay in the field anyway.
    if (field.contains(target)) return;
    // Kept from the page; its compatibility mousedown, whose default moves the focus, is stopped
    // and cancelled above.
    e.stopImmediatePropagation();
    held = { target, time: e.timeStamp, init: initOf(e), released: false, quiet: null, limit: setTimeout(release, MAX_HOLD_MS) };
    waitQuiet();
  };

  const onRelease = (e: MouseEvent) => {
    if (held === null || !e.isTrusted || e.button !== 0) return;
    if (e.type === 'pointerup' || e.type === 'mouseup') held.released = true;
    stop(e);
  };

  win.addEventListener('keydown', onKeyDown, true);
  win.addEventListener('pointerdown', onPress as EventListener, true);
  win.addEventListener('mousedown', onPress, true);
  for (const type of ['pointerup', 'mouseup', 'click'] as const) win.addEventListener(type, onRelease as EventListener, true);
  return () => {
    if (held !== null) {
      if (held.quiet !== null) clearTimeout(held.quiet);
      clearTimeout(held.limit);
      held = null;
    }
    win.removeEventListener('keydown', onKeyDown, true);
    win.removeEventListener('pointerdown', onPress as EventListener, true);
    win.removeEventListener('mousedown', onPress, true);
    for (const type of ['pointerup', 'mouseup', 'click'] as const) win.removeEventListener(type, onRelease as EventListener, true);
  };
}

// The main window's own keys, over whichever view is shown: Ctrl+F and "/" put the focus in the
// view's search field, Escape leaves it for the list below it, and Ctrl+Z undoes the last action
// while its notice with Undo shows. A dialog or drawer open over the view keeps its keys: these are
// left to it.

export type WindowKeyAction = 'focus-search' | 'leave-search' | 'undo';

export interface KeyFacts {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  isComposing?: boolean;
}

export interface KeyPlace {
  // The key went to a text field, a text area or an editable element (they keep their own keys).
  editable: boolean;
  // The key went to a view's search field.
  search: boolean;
  // A dialog or drawer is open over the views.
  overlay: boolean;
}

// What a key press asks of the window, or null when it is not one of its keys here.
export function windowKeyAction(event: KeyFacts, place: KeyPlace): WindowKeyAction | null {
  if (event.isComposing === true || event.altKey) return null;
  const command = event.ctrlKey || event.metaKey;
  const letter = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (place.search && !command && !event.shiftKey && event.key === 'Escape') return 'leave-search';
  if (place.overlay) return null;
  if (command && !event.shiftKey && letter === 'f') return 'focus-search';
  if (!command && event.key === '/' && !place.editable) return 'focus-search';
  if (command && !event.shiftKey && letter === 'z' && !place.editable) return 'undo';
  return null;
}

// The undo actions of the notices on screen, latest last. A notice offers its undo while it is
// shown; the window runs the latest one that is visible (a notice of a hidden list is not).
interface OfferedUndo {
  run(): void;
  visible(): boolean;
}
const offered: OfferedUndo[] = [];

export function offerUndo(run: () => void, visible: () => boolean): () => void {
  const entry: OfferedUndo = { run, visible };
  offered.push(entry);
  return () => {
    const at = offered.indexOf(entry);
    if (at >= 0) offered.splice(at, 1);
  };
}

export function runLatestUndo(): boolean {
  for (let i = offered.length - 1; i >= 0; i -= 1) {
    const entry = offered[i]!;
    if (entry.visible()) {
      entry.run();
      return true;
    }
  }
  return false;
}

// Whether `element` is on screen as far as the page decides it: in the document and not inside a
// hidden view or list.
export function shownInPage(element: Element | null): boolean {
  return element !== null && element.isConnected && element.closest('[hidden]') === null;
}

const EDITABLE_ROLES = new Set(['textbox', 'searchbox', 'combobox', 'spinbutton']);

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName === 'INPUT') {
    const type = (target as HTMLInputElement).type;
    return !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file', 'image'].includes(type);
  }
  return EDITABLE_ROLES.has(target.getAttribute('role') ?? '');
}

const SEARCH_FIELDS = 'input.record-search, .record-search input';

// A dialog (its wrap shown) or a drawer (open) over the views.
export function overlayOpen(doc: Document): boolean {
  if (doc.querySelector('.ant-drawer-open') !== null) return true;
  return [...doc.querySelectorAll<HTMLElement>('.ant-modal-wrap')].some((wrap) => wrap.style.display !== 'none' && shownInPage(wrap));
}

// The search field of the view on screen.
function visibleSearch(doc: Document): HTMLInputElement | null {
  const fields = [...doc.querySelectorAll<HTMLInputElement>(SEARCH_FIELDS)];
  return fields.find((field) => shownInPage(field) && field.closest('.ant-drawer, .ant-modal') === null) ?? null;
}

// Installs the keys on `win`; returns their removal.
export function installWindowKeys(win: Window): () => void {
  const doc = win.document;
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    const target = event.target as Element | null;
    const search = target instanceof Element && target.matches(SEARCH_FIELDS);
    const action = windowKeyAction(event, { editable: isEditable(target), search, overlay: overlayOpen(doc) });
    switch (action) {
      case 'focus-search': {
        const field = visibleSearch(doc);
        if (field === null) return;
        event.preventDefault();
        field.focus();
        field.select();
        return;
      }
      case 'leave-search': {
        event.preventDefault();
        // To the list the search filters, so the arrow keys move through its rows.
        const pane = (target as Element).closest('section.record-pane, .content-browser');
        const list = pane?.querySelector<HTMLElement>('[role=listbox]') ?? null;
        if (list !== null) list.focus();
        else (target as HTMLElement).blur();
        return;
      }
      case 'undo':
        if (runLatestUndo()) event.preventDefault();
        return;
      case null:
        return;
    }
  };
  win.addEventListener('keydown', onKeyDown);
  return () => win.removeEventListener('keydown', onKeyDown);
}

// The window's tooltips are the web engine's own (the `title` of the element under the pointer).
// The engine shows one again after a click while the pointer rests, over what the click opened (the
// settings dialog, a menu, a new list's buttons), and shows those of the elements around an open
// menu or popover over it. This guard takes the title off an element while it must not show: from a
// press until the pointer leaves the element, and while the pointer is over an element outside the
// open menu or popover. The title comes back when the pointer leaves; the element's accessible
// name never changes (the buttons carry theirs in aria-label).

// The floating popups a tooltip must not cover, while they are open.
const OPEN_POPUPS = [
  '.ant-dropdown:not(.ant-dropdown-hidden)',
  '.ant-popover:not(.ant-popover-hidden)',
  '.ant-select-dropdown:not(.ant-select-dropdown-hidden)',
  '.ant-picker-dropdown:not(.ant-picker-dropdown-hidden)',
  '.ant-cascader-dropdown:not(.ant-select-dropdown-hidden)',
].join(', ');

const HELD = 'data-held-title';

export function openPopups(doc: Document): Element[] {
  return [...doc.querySelectorAll(OPEN_POPUPS)].filter((popup) => popup.isConnected && (popup as HTMLElement).style?.display !== 'none');
}

export interface TooltipGuard {
  // Whether the element's title is held back now.
  holds(element: Element): boolean;
  remove(): void;
}

export function installTooltipGuard(doc: Document): TooltipGuard {
  // Elements whose title is held, each until the pointer leaves it.
  const held = new Set<Element>();
  // A title set again while held (a label that changed with the click) is held back as well.
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      const element = record.target as Element;
      if (held.has(element) && element.hasAttribute('title')) hold(element);
    }
  });
  const hold = (element: Element) => {
    const title = element.getAttribute('title');
    if (title === null) return;
    element.setAttribute(HELD, title);
    element.removeAttribute('title');
    if (!held.has(element)) {
      held.add(element);
      observer.observe(element, { attributes: true, attributeFilter: ['title'] });
    }
  };
  const release = (element: Element) => {
    if (!held.delete(element)) return;
    const title = element.getAttribute(HELD);
    element.removeAttribute(HELD);
    // A title the page set meanwhile wins over the one held.
    if (title !== null && !element.hasAttribute('title')) element.setAttribute('title', title);
    if (held.size === 0) observer.disconnect();
    else {
      // MutationObserver cannot stop watching one element: watch the others again.
      observer.disconnect();
      for (const other of held) observer.observe(other, { attributes: true, attributeFilter: ['title'] });
    }
  };
  // The element with a title at the pointer and those around it with one.
  const titled = (target: EventTarget | null): Element[] => {
    const found: Element[] = [];
    for (let at = target instanceof Element ? target : null; at !== null; at = at.parentElement) {
      if (at.hasAttribute('title') || held.has(at)) found.push(at);
    }
    return found;
  };

  const onPress = (event: Event) => {
    for (const element of titled(event.target)) hold(element);
  };
  const onOver = (event: Event) => {
    const popups = openPopups(doc);
    if (popups.length === 0) return;
    for (const element of titled(event.target)) {
      if (!popups.some((popup) => popup.contains(element))) hold(element);
    }
  };
  const onOut = (event: Event) => {
    const to = (event as MouseEvent).relatedTarget as Node | null;
    for (const element of [...held]) {
      if (!element.isConnected) {
        held.delete(element);
        continue;
      }
      if (to === null || !element.contains(to)) release(element);
    }
  };
  doc.addEventListener('pointerdown', onPress, true);
  doc.addEventListener('mousedown', onPress, true);
  doc.addEventListener('mouseover', onOver, true);
  doc.addEventListener('mouseout', onOut, true);
  return {
    holds: (element) => held.has(element),
    remove: () => {
      doc.removeEventListener('pointerdown', onPress, true);
      doc.removeEventListener('mousedown', onPress, true);
      doc.removeEventListener('mouseover', onOver, true);
      doc.removeEventListener('mouseout', onOut, true);
      for (const element of [...held]) release(element);
      observer.disconnect();
    },
  };
}

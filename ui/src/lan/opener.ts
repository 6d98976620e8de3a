// The one way to open the LAN sync drawer from anywhere in the main window (the title-bar button,
// an assistant's button, a tip). A tiny module of the main bundle: the button listens here, so
// callers need neither the button nor the drawer's chunk.
type OpenListener = () => void;

const listeners = new Set<OpenListener>();
// An opening asked for while no button listens (the title bar not drawn yet) is kept for the
// first listener.
let pending = false;

// Opens the LAN sync drawer (loading its chunk on first use).
export function openLanSyncDrawer(): void {
  if (listeners.size === 0) {
    pending = true;
    return;
  }
  for (const listener of [...listeners]) listener();
}

// Called on every `openLanSyncDrawer()`; returns the function that stops listening.
export function onLanSyncDrawerOpen(listener: OpenListener): () => void {
  listeners.add(listener);
  if (pending) {
    pending = false;
    listener();
  }
  return () => {
    listeners.delete(listener);
  };
}

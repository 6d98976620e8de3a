// Keeps the web view's developer shortcuts from opening its tools; the page still sees the keys.

export function isDeveloperKey(event) {
  if (event.isComposing) return false;
  const code = typeof event.code === 'string' && event.code !== '' ? event.code : event.key;
  if (typeof code !== 'string') return false;
  const key = code.replace(/^Key/, '').toLowerCase();
  if (key === 'f12') return true;
  if (key !== 'i' && key !== 'j' && key !== 'c') return false;
  const { ctrlKey: ctrl, shiftKey: shift, altKey: alt, metaKey: meta } = event;
  return (ctrl && shift && !alt && !meta) || (meta && alt && !ctrl && !shift);
}

export function blockDeveloperKeys(doc = globalThis.document) {
  const onKeyDown = (event) => {
    if (isDeveloperKey(event)) event.preventDefault();
  };
  doc.addEventListener('keydown', onKeyDown, { capture: true });
  return () => doc.removeEventListener('keydown', onKeyDown, { capture: true });
}

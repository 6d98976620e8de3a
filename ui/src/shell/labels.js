// Window labels as the pages see them: the scroll-capture constants and the label tests that choose a
// window's page and mark its root element.

export const MAIN_WINDOW_LABEL = 'main';
export const RECORDING_HUD_LABEL = 'screenshot-recording';
export const FROZEN_CAPTURE_LABEL_PREFIX = 'frozen-capture-';
export const SCROLL_CAPTURE_SELECTOR_LABEL = 'scroll-capture-selector';
export const SCROLL_CAPTURE_HUD_LABEL = 'scroll-capture-hud';
export const SCROLL_CAPTURE_FRAME_PREFIX = 'scroll-capture-frame-';
export const SCROLL_CAPTURE_STATE_EVENT = 'scroll-capture-state-changed';
export const SCROLL_CAPTURE_COMMANDS = Object.freeze({
  windowContext: 'get_scroll_capture_window_context',
  selectorPreview: 'read_scroll_capture_selector_preview_binary',
  selectorReady: 'scroll_capture_selector_ready',
  hudReady: 'scroll_capture_hud_ready',
  confirmRegion: 'scroll_capture_confirm_region',
  pause: 'scroll_capture_pause',
  resume: 'scroll_capture_resume',
  finish: 'scroll_capture_finish',
  cancel: 'scroll_capture_cancel',
  moveRegion: 'scroll_capture_move_region',
});

// One of "recording", "frozen", "selector", "hud", "frame", "application".
export function windowKind(label) {
  if (label === RECORDING_HUD_LABEL) return 'recording';
  if (label.startsWith(FROZEN_CAPTURE_LABEL_PREFIX)) return 'frozen';
  if (label === SCROLL_CAPTURE_SELECTOR_LABEL || label.startsWith(`${SCROLL_CAPTURE_SELECTOR_LABEL}-scroll-`)) return 'selector';
  if (label === SCROLL_CAPTURE_HUD_LABEL || label.startsWith(`${SCROLL_CAPTURE_HUD_LABEL}-scroll-`)) return 'hud';
  if (label.startsWith(SCROLL_CAPTURE_FRAME_PREFIX)) return 'frame';
  return 'application';
}

// The scroll-capture role of a label: "selector", "hud", "frame" or null.
export function scrollCaptureRole(label) {
  const kind = windowKind(label);
  return kind === 'selector' || kind === 'hud' || kind === 'frame' ? kind : null;
}

// The root-element attributes the entry module sets for a label, as [name, value] pairs.
export function rootAttributesFor(label) {
  const kind = windowKind(label);
  const attributes = [];
  if (kind === 'frozen' || kind === 'selector') attributes.push(['data-scroll-capture-prewarm', 'selector']);
  if (kind === 'recording') attributes.push(['data-screenshot-recording-window', 'true']);
  if (kind === 'frozen' || kind === 'selector' || kind === 'hud') attributes.push(['data-theme', 'dark']);
  if (kind === 'frozen' || kind === 'selector' || kind === 'hud' || kind === 'frame') {
    attributes.push(['data-scroll-capture-window', label]);
  }
  return attributes;
}

export function applyRootAttributes(root, label) {
  for (const [name, value] of rootAttributesFor(label)) root.setAttribute(name, value);
}

// The region selector's logic: from a drag in CSS pixels to a region in display pixels, the keys it
// answers to and the wait for its first paint. Kept free of the DOM so that it can be checked alone.

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);

function requirePositive(name, value, whole) {
  const ok = typeof value === 'number' && Number.isFinite(value) && value > 0 && (!whole || Number.isInteger(value));
  if (!ok) throw new RangeError(`The selector needs a positive ${whole ? 'whole ' : ''}${name}, got ${String(value)}`);
}

// The display the selector covers: its size in pixels and its pixels per CSS pixel.
export function checkSelectorDisplay({ width, height, scaleFactor }) {
  requirePositive('display width', width, true);
  requirePositive('display height', height, true);
  requirePositive('scale factor', scaleFactor, false);
  return { width, height, scaleFactor };
}

// The region between two pointer positions (CSS pixels of the page, in either order), in pixels of
// the display: each edge is rounded to the nearest pixel and kept inside the display.
export function regionFromPoints(start, end, display) {
  const { width, height, scaleFactor } = checkSelectorDisplay(display);
  const edge = (css, limit) => clamp(Math.round(css * scaleFactor), 0, limit);
  const left = edge(Math.min(start.x, end.x), width);
  const right = edge(Math.max(start.x, end.x), width);
  const top = edge(Math.min(start.y, end.y), height);
  const bottom = edge(Math.max(start.y, end.y), height);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// Whether a region may be confirmed: at least the minimum size in both directions.
export function isConfirmableRegion(region, minimum = { width: 1, height: 1 }) {
  return region !== null && region !== undefined
    && region.width >= Math.max(1, minimum.width) && region.height >= Math.max(1, minimum.height);
}

// The region drawn back in CSS pixels, so that the frame shows exactly the pixels that will be taken.
export function regionToCss(region, scaleFactor) {
  return {
    left: region.x / scaleFactor,
    top: region.y / scaleFactor,
    width: region.width / scaleFactor,
    height: region.height / scaleFactor,
  };
}

// "confirm" for Enter, "cancel" for Escape, otherwise null; keys typed during text composition
// belong to the input method.
export function selectorKeyAction(event) {
  if (event.isComposing === true) return null;
  if (event.key === 'Enter' || event.code === 'Enter' || event.code === 'NumpadEnter') return 'confirm';
  if (event.key === 'Escape' || event.key === 'Esc' || event.code === 'Escape') return 'cancel';
  return null;
}

// The size label of a region: its pixels across and down.
export const regionSizeLabel = (region) => `${region.width} × ${region.height}`;

// Calls `callback` once the page has painted: at the second animation frame from now (the first
// runs before the paint of the current render). Answers a function that stops the wait.
export function afterFirstPaint(requestFrame, cancelFrame, callback) {
  let frame = requestFrame(() => {
    frame = requestFrame(() => {
      frame = null;
      callback();
    });
  });
  return () => {
    if (frame !== null) cancelFrame(frame);
    frame = null;
  };
}

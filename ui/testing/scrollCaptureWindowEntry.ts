// Test support: the scroll-capture page and the window session behind it, from one bundle.
export { default as ScrollCaptureWindow, HUD_READY_FALLBACK_MS } from '../src/pages/ScrollCaptureWindow';
export {
  createScrollCaptureWindow, hudActions, parseWindowContext, EARLY_STATE_LIMIT,
} from '../src/capture/scrollCaptureWindow';

// The frozen-capture selector window's side of a capture: its context, its readiness and its end
// (a confirmed region or a cancel), through a bridge that the native commands fill by default.
import { invoke } from '../shell/core.js';
import { checkSelectorDisplay } from './regionSelection.js';

export const FROZEN_CAPTURE_COMMANDS = Object.freeze({
  context: 'get_frozen_capture_context',
  preview: 'read_frozen_capture_preview',
  ready: 'frozen_capture_selector_ready',
  confirm: 'confirm_frozen_capture',
  cancel: 'cancel_frozen_capture',
});

export const INVALID_CONTEXT_TEXT = 'The backend returned an invalid frozen capture context';
export const EMPTY_PREVIEW_TEXT = 'Empty frozen preview';

// The bridge of a selector window: context(), preview(), ready(), confirm(region), cancel(failed).
export function nativeFrozenCaptureBridge(call = invoke) {
  return {
    context: () => call(FROZEN_CAPTURE_COMMANDS.context, {}),
    preview: () => call(FROZEN_CAPTURE_COMMANDS.preview, {}),
    ready: () => call(FROZEN_CAPTURE_COMMANDS.ready, {}),
    confirm: (region) => call(FROZEN_CAPTURE_COMMANDS.confirm, { region }),
    cancel: (failed) => call(FROZEN_CAPTURE_COMMANDS.cancel, { failed }),
  };
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The context as the selector needs it; anything it cannot work with fails the start.
export function parseFrozenCaptureContext(value) {
  if (!isObject(value) || typeof value.captureId !== 'string' || !isObject(value.display)) {
    throw new Error(INVALID_CONTEXT_TEXT);
  }
  const { display } = value;
  try {
    checkSelectorDisplay(display);
  } catch {
    throw new Error(INVALID_CONTEXT_TEXT);
  }
  if (value.language !== undefined && typeof value.language !== 'string') throw new Error(INVALID_CONTEXT_TEXT);
  return {
    captureId: value.captureId,
    display: {
      id: display.id,
      originX: display.originX,
      originY: display.originY,
      width: display.width,
      height: display.height,
      scaleFactor: display.scaleFactor,
      name: display.name,
      primary: display.primary === true,
    },
    language: value.language,
    nativePreview: value.nativePreview === true,
  };
}

// One selector window's capture. `applyLanguage(name)` applies the context's language;
// `createPreviewUrl(bytes)` and `revokePreviewUrl(url)` make and release the address of a preview
// image (only used when the context does not say that the picture is drawn natively).
export function createFrozenCaptureSession(bridge, { applyLanguage, createPreviewUrl, revokePreviewUrl }) {
  let gone = false;
  let previewUrl = null;
  let readyReported = null;
  // "open" until a confirm is under way or the capture has been cancelled.
  let phase = 'open';

  const cancelAfterFailure = () => {
    phase = 'cancelled';
    return Promise.resolve()
      .then(() => bridge.cancel(true))
      .catch(() => {});
  };

  return {
    // Resolves with {context, previewUrl}, or with null when the start failed (the capture is then
    // cancelled as failed) or the window was taken down meanwhile.
    async start() {
      try {
        const context = parseFrozenCaptureContext(await bridge.context());
        if (gone) return null;
        if (!context.nativePreview) {
          const bytes = await bridge.preview();
          if (gone) return null;
          if (!bytes || !(bytes.byteLength > 0)) throw new Error(EMPTY_PREVIEW_TEXT);
          previewUrl = createPreviewUrl(bytes);
        }
        applyLanguage(context.language);
        return { context, previewUrl };
      } catch {
        if (gone) return null;
        await cancelAfterFailure();
        return null;
      }
    },

    // Tells the native side, once, that the selector has been painted. Resolves with null, or with
    // the failure after cancelling the capture as failed.
    ready() {
      if (readyReported === null) {
        readyReported = Promise.resolve()
          .then(() => bridge.ready())
          .then(
            () => null,
            async (error) => {
              if (!gone) await cancelAfterFailure();
              return error;
            },
          );
      }
      return readyReported;
    },

    // Sends the region, after the ready report if that is under way; false when there is nothing to
    // send (an empty region, a confirm already under way, a cancelled or failed capture). A refused
    // confirm reopens the selection and rejects.
    async confirm(region) {
      if (gone || phase !== 'open' || !region || !(region.width > 0) || !(region.height > 0)) return false;
      phase = 'confirming';
      // The native side takes a confirm only from a selector that has reported ready.
      if (readyReported !== null && (await readyReported) !== null) return false;
      if (gone) return false;
      try {
        await bridge.confirm({ x: region.x, y: region.y, width: region.width, height: region.height });
      } catch (error) {
        if (phase === 'confirming') phase = 'open';
        throw error;
      }
      return true;
    },

    // The user gives up; false when a confirm is under way or the capture is already cancelled. A
    // refused cancel leaves the selection open and rejects.
    async cancel() {
      if (gone || phase !== 'open') return false;
      phase = 'cancelled';
      try {
        await bridge.cancel(false);
      } catch (error) {
        phase = 'open';
        throw error;
      }
      return true;
    },

    dispose() {
      gone = true;
      if (previewUrl !== null) {
        revokePreviewUrl(previewUrl);
        previewUrl = null;
      }
    },
  };
}

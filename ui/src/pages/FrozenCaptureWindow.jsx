// The frozen-capture page: the region selector of one display's selector window. It shows nothing
// until its start has finished; a start that fails cancels the capture as failed.
import { useEffect, useMemo, useState } from 'react';
import { applyDocumentLanguage } from '../i18n/languages.js';
import { reportAppDiagnostic } from '../shell/reporter.js';
import { createFrozenCaptureSession, nativeFrozenCaptureBridge } from '../capture/frozenCapture.js';
import ScrollCaptureSelector from '../capture/ScrollCaptureSelector.jsx';

const pageServices = {
  applyLanguage: (language) => applyDocumentLanguage(language),
  createPreviewUrl: (bytes) => URL.createObjectURL(new Blob([bytes], { type: 'image/png' })),
  revokePreviewUrl: (url) => URL.revokeObjectURL(url),
};

const MINIMUM_REGION = Object.freeze({ width: 1, height: 1 });

// bridge: {context, preview, ready, confirm, cancel}; the native commands by default.
export default function FrozenCaptureWindow({ bridge }) {
  const activeBridge = useMemo(() => bridge ?? nativeFrozenCaptureBridge(), [bridge]);
  const [view, setView] = useState(null);

  useEffect(() => {
    const session = createFrozenCaptureSession(activeBridge, pageServices);
    let gone = false;
    session.start().then((started) => {
      if (!gone && started !== null) setView({ session, ...started });
    });
    return () => {
      gone = true;
      session.dispose();
      setView(null);
    };
  }, [activeBridge]);

  if (view === null) return null;
  const { session, context, previewUrl } = view;
  const report = (error) => {
    reportAppDiagnostic('frontend_error', error);
    throw error;
  };
  return (
    <ScrollCaptureSelector
      kind="frozen"
      displayWidth={context.display.width}
      displayHeight={context.display.height}
      scaleFactor={context.display.scaleFactor}
      minRegion={MINIMUM_REGION}
      previewUrl={previewUrl}
      onReady={() => session.ready()}
      onConfirm={(region) => session.confirm(region).catch(report)}
      onCancel={() => session.cancel().catch(report)}
    />
  );
}

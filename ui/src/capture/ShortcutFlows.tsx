// The main page's answer to the two clipboard shortcuts: each press runs its action with the key
// press it came with (so the selection of the application in front is copied first), and the
// outcome is shown as a notice over the window, with the notification sound and the desktop
// notification when it kept something.
// A screenshot recording with that source on takes what each press kept into its list, and an
// image kept as an image record has its text recognised when the settings ask for it.
// Mounted once by the application page.
import { useEffect, useRef } from 'react';
import type { ShortcutContext } from '../client/clipboardFlows';
import { useClient } from '../client/context';
import { useTexts, type Texts } from '../i18n/catalog';
import { useFeatureOutcome } from '../settings/featureSound';
import InlineNotice, { useNotice } from '../views/InlineNotice';
import { FLOW_SOUND, pathReferenceOutcome, shortcutFailure, textPasteOutcome, type ShortcutFlow } from './shortcutOutcome';
import { useRecordingSession } from './RecordingSessionProvider';
import { useRecognitionQueue } from './RecognitionQueueProvider';
import { shortcutImageIds } from './recognitionQueue';
import './shortcutNotice.css';

export default function ShortcutFlows() {
  const client = useClient();
  const texts = useTexts();
  const { play, notify } = useFeatureOutcome();
  const { notice, show, closeNotice } = useNotice();
  // The outcome is worded in the language the window has when it arrives.
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const session = useRecordingSession();
  const sessionRef = useRef(session);
  sessionRef.current = session;
  const recognition = useRecognitionQueue();
  const recognitionRef = useRef(recognition);
  recognitionRef.current = recognition;

  useEffect(() => {
    let live = true;
    const run = (flow: ShortcutFlow, context: ShortcutContext | null) => {
      let failed: (error: unknown) => void = () => {};
      // What the outcome says, worded each time it is shown (the notice follows the window's language).
      let outcome: Promise<{ say: (texts: Texts) => string; count: number }>;
      if (flow === 'textPaste') {
        const join = sessionRef.current?.joinPaste() ?? null;
        if (join !== null) failed = join.failed;
        outcome = client.handleTextPasteShortcut(context).then((result) => {
          join?.answered(result);
          recognitionRef.current?.collected(shortcutImageIds(result));
          return { say: (shown: Texts) => textPasteOutcome(result, shown), count: result.count };
        });
      } else {
        const join = sessionRef.current?.joinPathReference() ?? null;
        if (join !== null) failed = join.failed;
        outcome = client.handlePathReferenceShortcut(context).then((result) => {
          join?.answered(result);
          return { say: (shown: Texts) => pathReferenceOutcome(result, shown), count: result.count };
        });
      }
      // The recording hears a refusal even when the page has gone.
      outcome.catch(failed);
      outcome.then(({ say, count }) => {
        if (!live) return;
        show('info', say);
        if (count > 0) {
          play(FLOW_SOUND[flow]);
          notify(FLOW_SOUND[flow], say(textsRef.current));
        }
      }, (error: unknown) => {
        if (live) show('error', (shown: Texts) => shortcutFailure(flow, error, shown));
      });
    };
    const offText = client.events.on('text-paste-shortcut-triggered', (context) => run('textPaste', context));
    const offPath = client.events.on('path-reference-shortcut-triggered', (context) => run('pathReference', context));
    return () => {
      live = false;
      offText();
      offPath();
    };
  }, [client, show, play, notify]);

  if (notice === null) return null;
  return (
    <div className="shortcut-notice">
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

// The main page's answer to the two clipboard shortcuts: each press runs its action with the key
// press it came with (so the selection of the application in front is copied first), and the
// outcome is shown as a notice over the window, with the notification sound when it kept something.
// Mounted once by the application page.
import { useEffect, useRef } from 'react';
import type { ShortcutContext } from '../client/clipboardFlows';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { useFeatureSound } from '../settings/featureSound';
import InlineNotice, { useNotice } from '../views/InlineNotice';
import { FLOW_SOUND, pathReferenceOutcome, shortcutFailure, textPasteOutcome, type ShortcutFlow } from './shortcutOutcome';
import './shortcutNotice.css';

export default function ShortcutFlows() {
  const client = useClient();
  const texts = useTexts();
  const play = useFeatureSound();
  const { notice, show, closeNotice } = useNotice();
  // The outcome is worded in the language the window has when it arrives.
  const textsRef = useRef(texts);
  textsRef.current = texts;

  useEffect(() => {
    let live = true;
    const run = (flow: ShortcutFlow, context: ShortcutContext | null) => {
      const outcome = flow === 'textPaste'
        ? client.handleTextPasteShortcut(context).then((result) => ({ text: textPasteOutcome(result, textsRef.current), count: result.count }))
        : client.handlePathReferenceShortcut(context).then((result) => ({ text: pathReferenceOutcome(result, textsRef.current), count: result.count }));
      outcome.then(({ text, count }) => {
        if (!live) return;
        show('info', text);
        if (count > 0) play(FLOW_SOUND[flow]);
      }, (error: unknown) => {
        if (live) show('error', shortcutFailure(flow, error, textsRef.current));
      });
    };
    const offText = client.events.on('text-paste-shortcut-triggered', (context) => run('textPaste', context));
    const offPath = client.events.on('path-reference-shortcut-triggered', (context) => run('pathReference', context));
    return () => {
      live = false;
      offText();
      offPath();
    };
  }, [client, show, play]);

  if (notice === null) return null;
  return (
    <div className="shortcut-notice">
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

// A title-bar button that opens a drawer or dialog. What it opens (and the stylesheets and reads
// that come with it) is made the first time it is asked for, not with the window, and then kept.
import Button from 'antd/es/button';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { quitRisks } from '../quit/useQuitRisk';
import { useMainWindowRestoring } from './mainWindowRestoring';

export interface OpenOnFirstUseProps {
  icon: ReactNode;
  label: string;
  size?: 'small' | 'middle';
  // Each new value opens it as a click would, for a flow outside the title bar.
  openRequest?: number;
  // Read before each opening; what opens is drawn once it has settled, however it ended (the
  // dialog then shows its record at once, or why it has none), or after READ_WAIT_MS if it has not.
  beforeOpen?(): Promise<unknown>;
  // What opens: drawn from the first click on, shown while `open`; `requested` when the last
  // opening came from `openRequest`.
  children(open: boolean, close: () => void, requested: boolean): ReactNode;
}

// A read that takes longer does not hold the opening up: what opens shows its own wait instead.
const READ_WAIT_MS = 150;

export default function OpenOnFirstUse({ icon, label, size = 'small', openRequest, beforeOpen, children }: OpenOnFirstUseProps) {
  const [open, setOpen] = useState(false);
  const [used, setUsed] = useState(false);
  const [requested, setRequested] = useState(false);
  const ahead = useRef(beforeOpen);
  ahead.current = beforeOpen;
  // The latest opening asked for; an earlier one still waiting for its read is dropped.
  const openings = useRef(0);
  const openNow = useCallback((fromRequest: boolean) => {
    const serial = ++openings.current;
    let shown = false;
    const show = () => {
      if (shown || serial !== openings.current) return;
      shown = true;
      setUsed(true);
      setOpen(true);
      setRequested(fromRequest);
    };
    const read = ahead.current;
    if (read === undefined) {
      show();
      return;
    }
    read().then(show, show);
    setTimeout(show, READ_WAIT_MS);
  }, []);
  useEffect(() => {
    if (openRequest === undefined) return;
    openNow(true);
  }, [openRequest, openNow]);
  // The window comes back without what was left open, unless closing it would drop unsaved work.
  useMainWindowRestoring(() => {
    if (!quitRisks.busy()) setOpen(false);
  });
  return (
    <>
      <Button
        size={size}
        type="text"
        icon={icon}
        aria-label={label}
        title={label}
        aria-haspopup="dialog"
        data-drag-region="false"
        onClick={() => openNow(false)}
      />
      {used ? children(open, () => setOpen(false), requested) : null}
    </>
  );
}

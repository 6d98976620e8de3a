// A title-bar button that opens a drawer or dialog. What it opens (and the stylesheets and reads
// that come with it) is made the first time it is asked for, not with the window, and then kept.
import Button from 'antd/es/button';
import { useEffect, useState, type ReactNode } from 'react';
import { quitRisks } from '../quit/useQuitRisk';
import { useMainWindowRestoring } from './mainWindowRestoring';

export interface OpenOnFirstUseProps {
  icon: ReactNode;
  label: string;
  size?: 'small' | 'middle';
  // Each new value opens it as a click would, for a flow outside the title bar.
  openRequest?: number;
  // What opens: drawn from the first click on, shown while `open`; `requested` when the last
  // opening came from `openRequest`.
  children(open: boolean, close: () => void, requested: boolean): ReactNode;
}

export default function OpenOnFirstUse({ icon, label, size = 'small', openRequest, children }: OpenOnFirstUseProps) {
  const [open, setOpen] = useState(false);
  const [used, setUsed] = useState(false);
  const [requested, setRequested] = useState(false);
  useEffect(() => {
    if (openRequest === undefined) return;
    setUsed(true);
    setOpen(true);
    setRequested(true);
  }, [openRequest]);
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
        onClick={() => {
          setUsed(true);
          setOpen(true);
          setRequested(false);
        }}
      />
      {used ? children(open, () => setOpen(false), requested) : null}
    </>
  );
}

// A small button of the devices and pairing lists that runs one command: it spins while its own
// command runs and stays disabled while another one does, so two commands never overlap.
import Button from 'antd/es/button';
import type { ReactNode } from 'react';

export interface ActionButtonProps {
  // This button's command key, e.g. "invite:<device id>"; `working` is the key of the one running.
  action: string;
  working: string | null;
  // The accessible name: the visible text with what it acts on.
  label: string;
  primary?: boolean;
  title?: string;
  onClick(): void;
  children: ReactNode;
}

export default function ActionButton({ action, working, label, primary = false, title, onClick, children }: ActionButtonProps) {
  return (
    <Button
      size="small"
      type={primary ? 'primary' : 'default'}
      aria-label={label}
      title={title}
      loading={working === action}
      disabled={working !== null && working !== action}
      onClick={onClick}
    >
      {children}
    </Button>
  );
}

// A setting's title with a small help button beside it: the short help shows on hover, on keyboard
// focus and on a click, and the button is named after the setting it explains.
//
// The button is drawn on its own first and gets its tooltip in a task after the next frame: a
// tooltip costs a few milliseconds to set up, and those of a group's rows were about a quarter of
// the settings dialog's first render. A help is shown only once the pointer or the focus is on its
// button, so nothing on screen differs meanwhile.
import Button from 'antd/es/button';
import Tooltip from 'antd/es/tooltip';
import QuestionCircleOutlined from '@ant-design/icons/es/icons/QuestionCircleOutlined';
import { useEffect, useId, useLayoutEffect, useRef, useState } from 'react';
import { useTexts } from '../i18n/catalog';

export interface SettingTitleWithHelpProps {
  title: string;
  help: string;
  // The id the title's label carries, so the control can name itself by it (aria-labelledby).
  id?: string;
  // The control the title labels, when it is a native input.
  htmlFor?: string;
}

// The buttons drawn in one frame get their tooltips together, in one render.
const waiting = new Set<() => void>();

function afterNextFrame(arm: () => void): () => void {
  if (waiting.size === 0) {
    requestAnimationFrame(() => setTimeout(() => {
      const due = [...waiting];
      waiting.clear();
      for (const each of due) each();
    }, 0));
  }
  waiting.add(arm);
  return () => {
    waiting.delete(arm);
  };
}

export default function SettingTitleWithHelp({ title, help, id, htmlFor }: SettingTitleWithHelpProps) {
  const { tf } = useTexts();
  const helpId = useId();
  const [withTooltip, setWithTooltip] = useState(false);
  const button = useRef<HTMLButtonElement | null>(null);
  // The button is drawn anew inside its tooltip: one that had the focus gives it to the new one.
  const refocus = useRef(false);
  useEffect(() => {
    if (withTooltip) return undefined;
    return afterNextFrame(() => {
      refocus.current = button.current !== null && button.current === document.activeElement;
      setWithTooltip(true);
    });
  }, [withTooltip]);
  useLayoutEffect(() => {
    if (!withTooltip || !refocus.current) return;
    refocus.current = false;
    button.current?.focus();
  }, [withTooltip]);
  const helpButton = (
    <Button
      ref={button}
      type="text"
      size="small"
      className="setting-help"
      aria-label={tf('settings_help_button', { name: title })}
      aria-describedby={helpId}
      icon={<QuestionCircleOutlined aria-hidden="true" />}
    />
  );
  return (
    <span className="setting-title" style={{ display: 'inline-flex', alignItems: 'center', gap: 2 }}>
      <label id={id} htmlFor={htmlFor}>{title}</label>
      {withTooltip ? (
        <Tooltip title={help} trigger={['hover', 'focus', 'click']} placement="top">
          {helpButton}
        </Tooltip>
      ) : helpButton}
      {/* Read out with the button, whether or not the tooltip is showing. */}
      <span id={helpId} hidden>{help}</span>
    </span>
  );
}

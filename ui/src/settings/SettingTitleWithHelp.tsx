// A setting's title with a small help button beside it: the short help shows on hover, on keyboard
// focus and on a click, and the button is named after the setting it explains.
import Button from 'antd/es/button';
import Tooltip from 'antd/es/tooltip';
import QuestionCircleOutlined from '@ant-design/icons/es/icons/QuestionCircleOutlined';
import { useId } from 'react';
import { useTexts } from '../i18n/catalog';

export interface SettingTitleWithHelpProps {
  title: string;
  help: string;
  // The id the title's label carries, so the control can name itself by it (aria-labelledby).
  id?: string;
  // The control the title labels, when it is a native input.
  htmlFor?: string;
}

export default function SettingTitleWithHelp({ title, help, id, htmlFor }: SettingTitleWithHelpProps) {
  const { tf } = useTexts();
  const helpId = useId();
  return (
    <span className="setting-title" style={{ display: 'inline-flex', alignItems: 'center', gap: 2 }}>
      <label id={id} htmlFor={htmlFor}>{title}</label>
      <Tooltip title={help} trigger={['hover', 'focus', 'click']} placement="top">
        <Button
          type="text"
          size="small"
          className="setting-help"
          aria-label={tf('settings_help_button', { name: title })}
          aria-describedby={helpId}
          icon={<QuestionCircleOutlined aria-hidden="true" />}
        />
      </Tooltip>
      {/* Read out with the button, whether or not the tooltip is showing. */}
      <span id={helpId} hidden>{help}</span>
    </span>
  );
}

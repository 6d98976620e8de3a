// A one-line notice above a list: the result of an action with an optional undo, or an error.
import Button from 'antd/es/button';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import { useEffect } from 'react';
import { useTexts } from '../i18n/catalog';

export interface NoticeModel {
  // Changes with every new notice, so an equal text shown again restarts its timer.
  serial: number;
  tone: 'info' | 'error';
  text: string;
  action?: { label: string; run(): void };
}

export interface InlineNoticeProps {
  notice: NoticeModel | null;
  onClose(): void;
  // How long an info notice stays; errors stay until closed.
  timeoutMs?: number;
}

export default function InlineNotice({ notice, onClose, timeoutMs = 8000 }: InlineNoticeProps) {
  const { t } = useTexts();
  useEffect(() => {
    if (notice === null || notice.tone === 'error') return undefined;
    const timer = setTimeout(onClose, timeoutMs);
    return () => clearTimeout(timer);
  }, [notice, onClose, timeoutMs]);
  if (notice === null) return null;
  return (
    <div className={`inline-notice inline-notice-${notice.tone}`} role={notice.tone === 'error' ? 'alert' : 'status'}>
      <span className="inline-notice-text">{notice.text}</span>
      {notice.action ? (
        <Button size="small" type="link" onClick={notice.action.run}>
          {notice.action.label}
        </Button>
      ) : null}
      <Button size="small" type="text" aria-label={t('notice_close')} title={t('notice_close')} icon={<CloseOutlined />} onClick={onClose} />
    </div>
  );
}

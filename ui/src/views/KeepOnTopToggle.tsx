// The title bar's "keep on top" toggle. The window starts below others (so does the tray's check
// item); a press asks the shell, and the tray's item, which can change it too, is followed through
// its event. A refusal is shown beside the toggle, which keeps the state the window has.
import Button from 'antd/es/button';
import PushpinFilled from '@ant-design/icons/es/icons/PushpinFilled';
import PushpinOutlined from '@ant-design/icons/es/icons/PushpinOutlined';
import { useEffect, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { useErrorDetail } from './useErrorText';
import { useTexts } from '../i18n/catalog';

export default function KeepOnTopToggle() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorDetail();
  const [topmost, setTopmost] = useState(false);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    const off = client.events.on('topmost-changed', (value) => {
      if (typeof value !== 'boolean') return;
      setTopmost(value);
      setProblem(null);
    });
    return () => {
      live.current = false;
      off();
    };
  }, [client]);

  const toggle = () => {
    if (busy) return;
    const next = !topmost;
    setBusy(true);
    setProblem(null);
    client.setTopmost(next).then(() => {
      if (live.current) setTopmost(next);
    }, (error: unknown) => {
      if (live.current) setProblem(tf('window_keep_on_top_failed', { error: errorText(error) }));
    }).finally(() => {
      if (live.current) setBusy(false);
    });
  };

  const label = t(topmost ? 'window_keep_on_top_off' : 'window_keep_on_top');
  return (
    <>
      <Button
        size="small"
        color={topmost ? 'primary' : 'default'}
        variant="text"
        className="keep-on-top"
        icon={topmost ? <PushpinFilled aria-hidden="true" /> : <PushpinOutlined aria-hidden="true" />}
        aria-label={t('window_keep_on_top')}
        aria-pressed={topmost}
        title={label}
        loading={busy}
        data-drag-region="false"
        onClick={toggle}
      />
      {problem !== null ? <span className="capture-problem" role="alert" title={problem}>{problem}</span> : null}
    </>
  );
}

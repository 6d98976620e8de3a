// A one-line notice: the result of an action with an optional undo, or an error. It goes by its ✕
// or its timeout, never by a click elsewhere. Its time runs only while the window is on screen: a
// notice raised in a hidden window (a recording finished from its HUD or a shortcut) is still
// there, with all its time, when the window comes back. What it says is put together each time it
// is drawn, so a notice raised before the window's language changed speaks the new language.
import Button from 'antd/es/button';
import CloseOutlined from '@ant-design/icons/es/icons/CloseOutlined';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTexts } from '../i18n/catalog';
import { errorNotice, shownNotice, type NoticeText } from './noticeText';
import { offerUndo, shownInPage } from './windowKeys';

export { errorDetailNotice, errorNotice, noticeText, shownNotice, type NoticeText, type NoticeValue } from './noticeText';

export interface NoticeModel {
  // Changes with every new notice, so an equal text shown again restarts its timer.
  serial: number;
  tone: 'info' | 'error';
  text: NoticeText;
  // `undo`: the action takes back what the notice reports; Ctrl+Z runs it while the notice shows.
  action?: { label: NoticeText; run(): void; undo?: boolean };
}

// The notice state of a view: `show` puts up a new notice (an equal text again restarts its timer),
// `showError` a command's failure as the client describes it.
export function useNotice() {
  const [notice, setNotice] = useState<NoticeModel | null>(null);
  const serial = useRef(0);
  const show = useCallback((tone: NoticeModel['tone'], text: NoticeText, action?: NoticeModel['action']) => {
    serial.current += 1;
    setNotice({ serial: serial.current, tone, text, ...(action ? { action } : {}) });
  }, []);
  const showError = useCallback((error: unknown) => show('error', errorNotice(error)), [show]);
  const closeNotice = useCallback(() => setNotice(null), []);
  return { notice, setNotice, show, showError, closeNotice };
}

export interface InlineNoticeProps {
  notice: NoticeModel | null;
  onClose(): void;
  // How long an info notice stays on screen; errors stay until closed. The time starts again when
  // the pointer or the focus leaves the notice, or the window is shown again: an undo being reached
  // for does not vanish under it.
  timeoutMs?: number;
  // Held by the caller as well: its time does not run while this is true.
  hold?: boolean;
  // Over a list: the notice floats at the foot of the view (its nearest positioned box) instead of
  // taking a line above the rows, so its coming and going moves nothing under the pointer.
  floating?: boolean;
  // Kept to one line by its place (a title bar): the whole text is also its text's title.
  oneLine?: boolean;
}

// Whether the page is on screen: false while its window is hidden (closed to the tray).
function usePageShown(): boolean {
  const [shown, setShown] = useState(() => typeof document === 'undefined' || document.visibilityState !== 'hidden');
  useEffect(() => {
    if (typeof document === 'undefined') return undefined;
    const read = () => setShown(document.visibilityState !== 'hidden');
    read();
    document.addEventListener('visibilitychange', read);
    return () => document.removeEventListener('visibilitychange', read);
  }, []);
  return shown;
}

export default function InlineNotice({ notice, onClose, timeoutMs = 8000, hold = false, floating = false, oneLine = false }: InlineNoticeProps) {
  const texts = useTexts();
  const { t } = texts;
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const shown = usePageShown();
  const held = hovered || focused || !shown || hold;
  useEffect(() => {
    if (notice === null || notice.tone === 'error' || held) return undefined;
    const timer = setTimeout(onClose, timeoutMs);
    return () => clearTimeout(timer);
  }, [notice, onClose, timeoutMs, held]);
  const box = useRef<HTMLDivElement | null>(null);
  const action = notice?.action;
  useEffect(() => {
    if (action?.undo !== true) return undefined;
    return offerUndo(() => action.run(), () => shownInPage(box.current));
  }, [action]);
  if (notice === null) return null;
  const text = shownNotice(notice.text, texts);
  return (
    <div
      ref={box}
      className={`inline-notice inline-notice-${notice.tone}${floating ? ' inline-notice-floating' : ''}`}
      role={notice.tone === 'error' ? 'alert' : 'status'}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      onFocus={() => setFocused(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(false);
      }}
    >
      <span className="inline-notice-text" title={oneLine ? text : undefined}>{text}</span>
      {notice.action ? (
        <Button size="small" type="link" onClick={notice.action.run}>
          {shownNotice(notice.action.label, texts)}
        </Button>
      ) : null}
      <Button size="small" type="text" aria-label={t('notice_close')} title={t('notice_close')} icon={<CloseOutlined />} onClick={onClose} />
    </div>
  );
}

// A text field whose text lives in the field itself. A key draws the field alone; the owner hears
// of the change a few times a second, in a transition, which React draws in slices between the
// next keys. A form drawn again whole on every key took longer than the gap between a fast
// typist's keys: the web engine fell behind the typing, and a click (which the engine queues apart
// from the keys) then landed before the last keys, sending them to the next field or losing them.
// The owner hears the text at once when the field loses the focus or Enter is pressed, so a save
// clicked right after typing reads every key.
import Input, { type InputProps } from 'antd/es/input';
import type { TextAreaProps } from 'antd/es/input/TextArea';
import { startTransition, useEffect, useLayoutEffect, useRef, useState, type ChangeEvent, type FocusEvent, type KeyboardEvent } from 'react';

interface Reporting {
  // The text the owner holds.
  value: string;
  // The text as typed: in a transition while typing, at once on blur and Enter.
  onValue(text: string): void;
}

// How often at most a field tells its owner while the person types: the owner (a whole form) is
// drawn again at most this often, however fast the keys come.
export const TYPED_REPORT_MS = 150;

// The field's own text and the reports to its owner: the first key of a spell of typing at once,
// then at most every TYPED_REPORT_MS while the typing goes on, then the text as it ends, each in a
// transition; at once (synchronously) on `flush`. `value` from the owner is taken over when it is
// not the echo of what the field reported (an owner that resets or fills the field); while a report
// is on its way an older echo is not taken for the owner's own change.
export function useTypedText({ value, onValue }: Reporting) {
  const [text, setText] = useState(value);
  const latest = useRef(value);
  const sent = useRef(value);
  const waiting = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const report = useRef(onValue);
  report.current = onValue;
  useLayoutEffect(() => {
    if (value === latest.current) {
      waiting.current = false;
      return;
    }
    if (waiting.current) return;
    latest.current = value;
    sent.current = value;
    setText(value);
  }, [value]);
  const send = () => {
    const next = latest.current;
    sent.current = next;
    startTransition(() => report.current(next));
  };
  const tick = () => {
    if (sent.current === latest.current) {
      timer.current = null;
      return;
    }
    send();
    timer.current = setTimeout(tick, TYPED_REPORT_MS);
  };
  const change = (next: string) => {
    latest.current = next;
    waiting.current = true;
    setText(next);
    if (timer.current !== null) return;
    send();
    timer.current = setTimeout(tick, TYPED_REPORT_MS);
  };
  // The owner is brought up to date now, not at the next report.
  const flush = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    if (!waiting.current) return;
    waiting.current = false;
    sent.current = latest.current;
    report.current(latest.current);
  };
  const flushRef = useRef(flush);
  flushRef.current = flush;
  // A field taken away while a report waits still hands its text over.
  useEffect(() => () => flushRef.current(), []);
  return { text, change, flush };
}

export type TypedInputProps = Omit<InputProps, 'value' | 'onChange' | 'defaultValue'> & Reporting;

export default function TypedInput({ value, onValue, onBlur, onPressEnter, ...rest }: TypedInputProps) {
  const { text, change, flush } = useTypedText({ value, onValue });
  return (
    <Input
      {...rest}
      value={text}
      onChange={(event: ChangeEvent<HTMLInputElement>) => change(event.target.value)}
      onBlur={(event: FocusEvent<HTMLInputElement>) => {
        flush();
        onBlur?.(event);
      }}
      onPressEnter={(event: KeyboardEvent<HTMLInputElement>) => {
        flush();
        onPressEnter?.(event);
      }}
    />
  );
}

export type TypedTextAreaProps = Omit<TextAreaProps, 'value' | 'onChange' | 'defaultValue'> & Reporting;

export function TypedTextArea({ value, onValue, onBlur, ...rest }: TypedTextAreaProps) {
  const { text, change, flush } = useTypedText({ value, onValue });
  return (
    <Input.TextArea
      {...rest}
      value={text}
      onChange={(event) => change(event.target.value)}
      onBlur={(event) => {
        flush();
        onBlur?.(event);
      }}
    />
  );
}

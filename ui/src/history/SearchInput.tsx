// A list's search box. The text typed lives in the box alone, so a key draws the box and not the
// list and filters around it: their redraw per key took longer than the gap between a fast typist's
// keys, the web engine fell behind the typing, and a click right after it landed before the last
// keys, which then went to the field clicked. The list hears the text once the person pauses, after
// the delay its length calls for.
import Input from 'antd/es/input';
import { useEffect, useRef, useState } from 'react';
import { searchDelay } from '../records/search';

export interface SearchInputProps {
  className?: string;
  placeholder: string;
  ariaLabel: string;
  // The text as typed, after the pause (at once when the box is emptied).
  onSearch(text: string): void;
}

export default function SearchInput({ className = 'record-search', placeholder, ariaLabel, onSearch }: SearchInputProps) {
  const [text, setText] = useState('');
  const told = useRef('');
  const report = useRef(onSearch);
  report.current = onSearch;
  useEffect(() => {
    if (text === told.current) return undefined;
    const timer = setTimeout(() => {
      told.current = text;
      report.current(text);
    }, searchDelay(text));
    return () => clearTimeout(timer);
  }, [text]);
  return (
    <Input
      allowClear
      className={className}
      value={text}
      placeholder={placeholder}
      aria-label={ariaLabel}
      onChange={(event) => setText(event.target.value)}
    />
  );
}

// An assistant answer as formatted text. The Markdown renderer and its math fonts are a chunk of
// their own, fetched the first time an answer is shown; until then, and when it cannot be fetched,
// the answer is shown as the plain text it is.
import { useEffect, useState, type ComponentType } from 'react';
import { loadView } from '../views/viewLoader';

export interface MarkdownPreviewProps {
  source: string;
}

export type MarkdownPreviewModule = { default: ComponentType<MarkdownPreviewProps> };

const loadPreview = () => loadView('MarkdownPreview') as unknown as Promise<MarkdownPreviewModule>;
// One fetch for every answer of the page; a failed one is tried again by the next answer shown.
let fetchedPreview: Promise<MarkdownPreviewModule> | null = null;

export function PlainAnswer({ source }: MarkdownPreviewProps) {
  return <div className="assistant-markdown-plain" style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>{source}</div>;
}

export function AssistantMarkdown({ source, load = loadPreview }: { source: string; load?: () => Promise<MarkdownPreviewModule> }) {
  const [Preview, setPreview] = useState<ComponentType<MarkdownPreviewProps> | null>(null);

  useEffect(() => {
    if (Preview !== null) return undefined;
    let current = true;
    const shared = load === loadPreview;
    const next = (shared ? fetchedPreview : null) ?? load();
    if (shared) fetchedPreview = next;
    next.then((module) => {
      if (current) setPreview(() => module.default);
    }, () => {
      if (shared && fetchedPreview === next) fetchedPreview = null;
    });
    return () => {
      current = false;
    };
  }, [Preview, load]);

  if (Preview === null) return <PlainAnswer source={source} />;
  return <Preview source={source} />;
}

export default AssistantMarkdown;

// News of changes to the tag catalogue (a tag created, renamed or deleted) within the page, so every
// list that shows tag names reads them again.
import { useEffect, useState } from 'react';

type Listener = () => void;
const listeners = new Set<Listener>();

export function announceTagCatalogueChanged(): void {
  for (const listener of [...listeners]) listener();
}

export function onTagCatalogueChanged(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

// A number that changes whenever the catalogue changed; an effect that lists tags depends on it.
export function useTagCatalogueRevision(): number {
  const [revision, setRevision] = useState(0);
  useEffect(() => onTagCatalogueChanged(() => setRevision((n) => n + 1)), []);
  return revision;
}

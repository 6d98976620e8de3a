// News of changes to the tag catalogue (a tag created, renamed or deleted) within the page, so every
// list that shows tag names reads them again.
import { useEffect, useState } from 'react';
import type { EventHub } from '../client/events';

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

// The commands after which the tags the records of a scope carry may differ although the catalogue
// did not change: a tag applied or taken off, a record deleted, archived or brought back.
const CARRIED_TAG_COMMANDS: ReadonlySet<string> = new Set([
  'mutate_records_tags',
  'delete_history_records',
  'delete_paste_snippet',
  'delete_path_reference',
  'delete_records_with_files',
  'mutate_history_archive',
  'set_content_archive',
  'move_archived_history_to_active',
  'archive_old_history',
]);

// The catalogue revision, moved on also by those commands: a tag filter offering "the tags the
// records carry" reads them again after a tag was applied, even when the tag was made just before.
export function useCarriedTagsRevision(events: EventHub): number {
  const catalogue = useTagCatalogueRevision();
  const [carried, setCarried] = useState(0);
  useEffect(() => events.on('records-changed', (changed) => {
    if (CARRIED_TAG_COMMANDS.has(changed.command)) setCarried((n) => n + 1);
  }), [events]);
  return catalogue + carried;
}

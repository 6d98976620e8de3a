// How a record list asks for a record to be opened: the view that hosts the drawer provides the
// opener; a list outside such a view has none and opens nothing.
import { createContext, useContext } from 'react';
import type { RecordKind } from '../client/types';
import type { ListRecord } from './sources';

export interface OpenRecordRequest {
  kind: RecordKind;
  // The list's records in its order, and the one to open.
  records: readonly ListRecord[];
  index: number;
  // The record the drawer shows changed (the list selects it).
  onIndexChange?(index: number, record: ListRecord): void;
  // Deletes a record as the list does; absent where the list cannot delete.
  onDelete?(record: ListRecord): void;
  // A record changed in the drawer (its text was saved).
  onRecordChanged?(record: ListRecord): void;
  // Opens an image record straight in the annotation editor (a capture taken to be annotated).
  annotate?: boolean;
}

export type RecordOpener = (request: OpenRecordRequest) => void;

export const RecordOpenerContext = createContext<RecordOpener | null>(null);

export function useRecordOpener(): RecordOpener | null {
  return useContext(RecordOpenerContext);
}

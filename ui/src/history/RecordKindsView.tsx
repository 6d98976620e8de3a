// Images, snippets and files of one list scope (the history or the favourites), each a list of its
// own that keeps its place.
import Segmented from 'antd/es/segmented';
import { useState, type ReactNode } from 'react';
import type { RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import RecordListPane from './RecordListPane';
import { selectionTagActions } from './SelectionTagActions';
import type { ListScope } from '../records/sources';
import { ShownWhen } from '../views/visibility';
import { ImportFilesButton } from '../pathRefs/importFiles';
import { setLeftPaneMode } from '../capture/viewFacts';

const PANE_MODES = { ocr: 'image', paste: 'paste', path_ref: 'path' } as const;

const KINDS: ReadonlyArray<{ kind: RecordKind; label: TextKey }> = [
  { kind: 'ocr', label: 'kind_images' },
  { kind: 'paste', label: 'kind_snippets' },
  { kind: 'path_ref', label: 'kind_paths' },
];

// The history's Files list also imports files, beside its selection's tag actions.
const fileToolbarExtra = (context: Parameters<typeof selectionTagActions>[0]): ReactNode => (
  <>
    {selectionTagActions(context)}
    {context.scope === 'active' ? <ImportFilesButton /> : null}
  </>
);

export interface RecordKindsViewProps {
  scope: ListScope;
  // Shown beside each kind's name (e.g. its count).
  kindBadges?: Partial<Record<RecordKind, string>>;
  onRecordsChanged?(): void;
}

export default function RecordKindsView({ scope, kindBadges, onRecordsChanged }: RecordKindsViewProps) {
  const { t } = useTexts();
  const [kind, setKind] = useState<RecordKind>('ocr');
  // Lists opened once stay mounted (hidden) so their scroll position and filters survive.
  const [opened, setOpened] = useState<ReadonlySet<RecordKind>>(new Set(['ocr']));
  const choose = (next: RecordKind) => {
    setKind(next);
    // The capture log notes which history list was on screen.
    if (scope === 'active') setLeftPaneMode(PANE_MODES[next]);
    setOpened((before) => (before.has(next) ? before : new Set([...before, next])));
  };
  return (
    <div className="history-view">
      <Segmented<RecordKind>
        className="history-kinds"
        aria-label={t('history_kind')}
        value={kind}
        options={KINDS.map((k) => ({ value: k.kind, label: kindBadges?.[k.kind] ?? t(k.label) }))}
        onChange={choose}
      />
      {KINDS.filter((k) => opened.has(k.kind)).map((k) => (
        <div key={k.kind} className="history-pane" hidden={k.kind !== kind}>
          <ShownWhen visible={k.kind === kind}>
            <RecordListPane scope={scope} kind={k.kind} label={t(k.label)} toolbarExtra={k.kind === 'path_ref' ? fileToolbarExtra : selectionTagActions} {...(onRecordsChanged ? { onRecordsChanged } : {})} />
          </ShownWhen>
        </div>
      ))}
    </div>
  );
}

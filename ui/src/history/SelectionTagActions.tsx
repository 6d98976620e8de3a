// The tag and group buttons of a record list's selection toolbar.
import type { ReactNode } from 'react';
import type { ToolbarExtraContext } from './useStableHistoryToolbar';
import { GroupActionsButton } from '../groups/GroupActions';
import { TagPickerButton } from '../tags/TagPicker';

export function SelectionTagActions({ context }: { context: ToolbarExtraContext }) {
  const { kind, scope, rows, busy, refresh, applyTagIds, pins, reloadPins, notify } = context;
  const notice = notify !== undefined ? { onNotice: notify } : {};
  return (
    <>
      {/* The picker's own checkboxes and the rows show a tag change; a notice would move the list
          under the open picker. */}
      <TagPickerButton kind={kind} records={rows} disabled={busy} onChanged={applyTagIds ?? refresh} />
      <GroupActionsButton
        kind={kind}
        recordIds={rows.map((row) => row.id)}
        pinScope={scope === 'active' ? 'history' : scope}
        {...(pins !== undefined ? { pinnedIds: pins } : {})}
        {...notice}
        disabled={busy}
        onChanged={(result) => {
          if (result.pins !== undefined) reloadPins?.();
          refresh();
        }}
      />
    </>
  );
}

// For a list's `toolbarExtra`.
export const selectionTagActions = (context: ToolbarExtraContext): ReactNode => <SelectionTagActions context={context} />;

// The toolbar of a record list's selection. Its buttons depend only on the list (kind, scope,
// settings), never on the selection, and each button is as wide as the longest of its labels, so
// nothing moves when rows are selected or the selection changes from favourites to others.
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Modal from 'antd/es/modal';
import StarOutlined from '@ant-design/icons/es/icons/StarOutlined';
import PushpinOutlined from '@ant-design/icons/es/icons/PushpinOutlined';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import InboxOutlined from '@ant-design/icons/es/icons/InboxOutlined';
import RollbackOutlined from '@ant-design/icons/es/icons/RollbackOutlined';
import ClearOutlined from '@ant-design/icons/es/icons/ClearOutlined';
import CloseCircleOutlined from '@ant-design/icons/es/icons/CloseCircleOutlined';
import { memo, useMemo, useState, type ReactNode } from 'react';
import type { RecordKind } from '../client/types';
import { PRIVATE_TAG } from '../client/privacy';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { archiveTarget, favoriteTarget, pinTarget, type RecordAction } from './recordActions';
import { rowTime } from './rowText';
import type { ListScope, RowModel } from '../records/sources';
import { OnboardingTip } from '../onboarding/onboarding';
import type { NoticeText } from '../views/noticeText';

type Slot = 'favorite' | 'pin' | 'archive' | 'restore' | 'delete' | 'deleteWithFiles';

const SLOT_ACTIONS: Readonly<Record<Slot, readonly RecordAction[]>> = {
  favorite: ['favorite', 'unfavorite'],
  pin: ['pin', 'unpin'],
  archive: ['archive', 'unarchive'],
  restore: ['restore'],
  delete: ['delete'],
  deleteWithFiles: ['deleteWithFiles'],
};

export const ACTION_LABELS: Readonly<Record<RecordAction, TextKey>> = {
  favorite: 'action_favorite',
  unfavorite: 'action_unfavorite',
  pin: 'action_pin',
  unpin: 'action_unpin',
  archive: 'action_archive',
  unarchive: 'action_unarchive',
  restore: 'action_return_to_history',
  delete: 'action_delete',
  deleteWithFiles: 'action_delete_with_files',
};

const SLOT_ICONS: Readonly<Record<Slot, ReactNode>> = {
  favorite: <StarOutlined />,
  pin: <PushpinOutlined />,
  archive: <InboxOutlined />,
  restore: <RollbackOutlined />,
  delete: <DeleteOutlined />,
  deleteWithFiles: <ClearOutlined />,
};

export interface ToolbarButton {
  slot: Slot;
  // What a press does now, and every label the button may show (its width is the widest).
  action: RecordAction;
  labels: readonly RecordAction[];
  enabled: boolean;
  danger: boolean;
}

export interface ToolbarModel {
  count: number;
  buttons: readonly ToolbarButton[];
}

export interface ToolbarInput {
  kind: RecordKind;
  scope: ListScope;
  // The selected rows, in list order.
  rows: readonly RowModel[];
  pins: ReadonlySet<string>;
  // Whether the kind's setting to delete files at once is on.
  deleteWithFiles: boolean;
  // An action is running: every button waits.
  busy: boolean;
}

// The slots a list offers; fixed for the list, whatever is selected.
export function toolbarSlots(scope: ListScope, deleteWithFiles: boolean): Slot[] {
  const slots: Slot[] = ['favorite', 'pin'];
  if (scope === 'active') slots.push('archive');
  if (scope === 'archive') slots.push('restore');
  // Favourites are kept: they are deleted from the history or the archive, not from here.
  if (scope !== 'favorites') {
    slots.push('delete');
    if (deleteWithFiles) slots.push('deleteWithFiles');
  }
  return slots;
}

export function toolbarModel(input: ToolbarInput): ToolbarModel {
  const { rows, pins } = input;
  const enabled = rows.length > 0 && !input.busy;
  const buttons = toolbarSlots(input.scope, input.deleteWithFiles).map((slot): ToolbarButton => {
    let action: RecordAction;
    switch (slot) {
      case 'favorite':
        action = favoriteTarget(rows) ? 'favorite' : 'unfavorite';
        break;
      case 'pin':
        action = pinTarget(rows, pins) ? 'pin' : 'unpin';
        break;
      case 'archive':
        action = archiveTarget(rows) ? 'archive' : 'unarchive';
        break;
      default:
        action = SLOT_ACTIONS[slot][0]!;
    }
    return { slot, action, labels: SLOT_ACTIONS[slot], enabled, danger: slot === 'delete' || slot === 'deleteWithFiles' };
  });
  return { count: rows.length, buttons };
}

// The toolbar's model, recomputed only when something it shows changes.
export function useStableHistoryToolbar(input: ToolbarInput): ToolbarModel {
  const { kind, scope, rows, pins, deleteWithFiles, busy } = input;
  return useMemo(() => toolbarModel({ kind, scope, rows, pins, deleteWithFiles, busy }), [kind, scope, rows, pins, deleteWithFiles, busy]);
}

// What the slot for further buttons (tags, groups) receives.
export interface ToolbarExtraContext {
  kind: RecordKind;
  scope: ListScope;
  rows: readonly RowModel[];
  busy: boolean;
  // Puts the changed records in the list (re-read from the top).
  refresh(): void;
  // Gives the listed records the tag ids a tag change answered, in place.
  applyTagIds?(results: ReadonlyArray<{ id: string; tagIds: string[] }>): void;
  // The list's pinned records, and a way to read them again after a group was pinned.
  pins?: ReadonlySet<string>;
  reloadPins?(): void;
  // Shows the outcome of an action in the list's notice.
  notify?(tone: 'info' | 'error', text: NoticeText): void;
}

export interface HistoryToolbarProps {
  model: ToolbarModel;
  onAction(action: RecordAction): void;
  onClear(): void;
  // Further buttons, after the record actions.
  extra?: ReactNode;
  // The onboarding tip about organising records, under the toolbar while the tips show it.
  organizeTip?: boolean;
}

// Drawn again only when its model, handlers or extra buttons change, not with every list update.
export const HistoryToolbar = memo(function HistoryToolbar({ model, onAction, onClear, extra, organizeTip = false }: HistoryToolbarProps) {
  const { t, tf } = useTexts();
  return (
    <>
    <div className="history-toolbar" role="toolbar" aria-label={t('selection_actions')}>
      <span className="history-toolbar-count" aria-live="polite">
        {model.count > 0 ? tf('selection_count', { count: model.count }) : t('selection_none')}
      </span>
      <Button size="small" type="text" icon={<CloseCircleOutlined />} disabled={model.count === 0}
        aria-label={t('selection_clear')} title={t('selection_clear')} onClick={onClear} />
      {model.buttons.map((button) => {
        const label = t(ACTION_LABELS[button.action]);
        return (
          <Button
            key={button.slot}
            size="small"
            danger={button.danger}
            icon={SLOT_ICONS[button.slot]}
            disabled={!button.enabled}
            aria-label={label}
            title={label}
            onClick={() => onAction(button.action)}
          >
            <span className="stable-label">
              {button.labels.map((action) => (
                <span key={action} aria-hidden="true" className={action === button.action ? undefined : 'stable-label-ghost'}>
                  {t(ACTION_LABELS[action])}
                </span>
              ))}
            </span>
          </Button>
        );
      })}
      {extra !== undefined ? <div className="history-toolbar-extra">{extra}</div> : null}
    </div>
    {organizeTip ? <OnboardingTip id="organize" /> : null}
    </>
  );
});

// The question before an action that cannot be undone.
export interface PendingConfirm {
  action: RecordAction;
  rows: readonly RowModel[];
}

export interface ConfirmDeleteProps {
  pending: PendingConfirm | null;
  kind: RecordKind;
  onCancel(): void;
  onConfirm(pending: PendingConfirm, options: { deleteBackup: boolean }): void;
}

// How the question names one record: by the first line of its words, shortened; a private record,
// or one without words, by its time, so that the question shows nothing the list hides.
const NAME_CHARS = 40;
export function recordName(row: RowModel, texts: Texts): string {
  const line = row.text.split(/\r\n|\r|\n/).map((part) => part.trim()).find((part) => part !== '') ?? '';
  if (line === '' || row.tagIds.includes(PRIVATE_TAG)) return texts.tf('confirm_delete_record_at', { time: rowTime(row.timestamp).text });
  const chars = [...line];
  const text = chars.length > NAME_CHARS ? `${chars.slice(0, NAME_CHARS).join('').trimEnd()}…` : line;
  return texts.tf('confirm_delete_record_name', { text });
}

// The question names what goes: the one record it is about (a row's own delete button acts on that
// row alone, whatever else is selected), or the selection by its count.
export const ConfirmDelete = memo(function ConfirmDelete({ pending, kind, onCancel, onConfirm }: ConfirmDeleteProps) {
  const texts = useTexts();
  const { t, tf } = texts;
  const [deleteBackup, setDeleteBackup] = useState(false);
  // The dialog (and its stylesheet) is made the first time it is needed, not with every list; it
  // then stays so that it closes with its animation.
  const [needed, setNeeded] = useState(false);
  if (pending !== null && !needed) setNeeded(true);
  const withFiles = pending?.action === 'deleteWithFiles';
  const count = pending?.rows.length ?? 0;
  const one = pending?.rows.length === 1 ? pending.rows[0] : undefined;
  if (!needed && pending === null) return null;
  return (
    <Modal
      open={pending !== null}
      title={t(withFiles ? 'confirm_delete_with_files_title' : 'confirm_delete_title')}
      okText={t(withFiles ? 'action_delete_with_files' : 'action_delete')}
      okButtonProps={{ danger: true }}
      cancelText={t('action_cancel')}
      onCancel={onCancel}
      afterClose={() => setDeleteBackup(false)}
      onOk={() => {
        if (pending !== null) onConfirm(pending, { deleteBackup });
      }}
      destroyOnHidden
    >
      <p>
        {one !== undefined
          ? tf(withFiles ? 'confirm_delete_one_with_files' : 'confirm_delete_one', { name: recordName(one, texts) })
          : tf(withFiles ? 'confirm_delete_with_files' : 'confirm_delete_no_undo', { count })}
      </p>
      {!withFiles && kind === 'path_ref' ? (
        <Checkbox checked={deleteBackup} onChange={(event) => setDeleteBackup(event.target.checked)}>
          {t('confirm_delete_backup')}
        </Checkbox>
      ) : null}
    </Modal>
  );
});

export default useStableHistoryToolbar;

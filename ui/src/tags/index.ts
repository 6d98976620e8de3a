// The `tag` chunk: tag names, the tag picker, the tag manager's button (the manager is a chunk of its
// own) and the group actions.
export * from '../history/tags';
export * from './logic';
export * from './catalogue';
export { TagPickerButton, TagPickerPanel, RecordTagList, useTagDisplayName, type TagPickerButtonProps, type RecordTagListProps, type NoticeTone } from './TagPicker';
export { GroupActionsButton, mutateGroup, queryGroups, type GroupActionsButtonProps, type GroupActionsResult } from '../groups/GroupActions';
export * from '../groups/logic';
export { SelectionTagActions, selectionTagActions } from './SelectionTagActions';
export { TagManagerButton } from './TagManagerButton';

// The `tag` chunk: tag names, the tag picker, the tag manager's button (the manager is a chunk of its
// own) and the group actions.
export * from '../records/tags';
export * from '../tags/logic';
export * from '../tags/catalogue';
export { TagPickerButton, TagPickerPanel, RecordTagList, useTagDisplayName, type TagPickerButtonProps, type RecordTagListProps, type NoticeTone } from '../tags/TagPicker';
export { GroupActionsButton, mutateGroup, queryGroups, type GroupActionsButtonProps, type GroupActionsResult } from '../groups/GroupActions';
export * from '../groups/logic';
export { SelectionTagActions, selectionTagActions } from '../history/SelectionTagActions';
export { TagManagerButton } from '../tags/TagManagerButton';

// Test support: the tag picker, the tag manager and the group actions with the contexts they read,
// from one bundle so the test and the components share the same contexts.
export { TagPickerPanel, TagPickerButton, RecordTagList } from '../src/tags/TagPicker';
export { TagManagerPanel, default as TagManagerDrawer } from '../src/tags/TagManager';
export { TagManagerButton } from '../src/tags/TagManagerButton';
export { GroupActionsButton } from '../src/groups/GroupActions';
export { ClientContext } from '../src/client/context';
export { createClient } from '../src/client/client';
export { LanguageContext } from '../src/i18n/catalog';
export { RecordOpenerContext } from '../src/records/opener';
export { groupTagMutation } from '../src/groups/logic';
export { textsFor } from '../src/i18n/catalog';
export { shownNotice } from '../src/views/noticeText';
export { idlePrefetch } from '../src/views/idlePrefetch';

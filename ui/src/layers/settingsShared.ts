// What the window itself shares with the settings dialog's chunk, so the window does not load that
// chunk for it: the unsaved-edits draft (the window opens the dialog again with it after a reload),
// the update check of the start that the About group shows, and the folder icon of the export and
// of the folder settings.
export * from '../settings/settingsDraft';
export * from '../settings/updateCheck';
export { default as FolderOpenOutlined } from '@ant-design/icons/es/icons/FolderOpenOutlined';

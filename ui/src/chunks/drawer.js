// The component library's drawer and the reload icon, shared by the main window's page and the
// drawers it opens on demand (each of which would otherwise own them first).
export { default as Drawer } from 'antd/es/drawer';
export { default as ReloadOutlined } from '@ant-design/icons/es/icons/ReloadOutlined';

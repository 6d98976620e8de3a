// The component library's theme module.
export { default } from 'antd/es/theme';

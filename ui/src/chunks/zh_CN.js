// The component library's Chinese locale.
export { default } from 'antd/es/locale/zh_CN';

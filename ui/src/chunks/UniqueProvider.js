// The component library's configuration provider.
export { default } from 'antd/es/config-provider';

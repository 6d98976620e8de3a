// The component library's components used by more than one page.
export { default as Alert } from 'antd/es/alert';
export { default as Button } from 'antd/es/button';
export { default as Flex } from 'antd/es/flex';

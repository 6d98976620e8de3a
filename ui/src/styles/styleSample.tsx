// Every component of the component library that the main window uses, each once and with its
// popups open, so that rendering the sample makes every style those components generate (the
// build's style cache, ui/styleCache.mjs).
import type { ReactElement } from 'react';
import Alert from 'antd/es/alert';
import Badge from 'antd/es/badge';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import ConfigProvider from 'antd/es/config-provider';
import DatePicker from 'antd/es/date-picker';
import Drawer from 'antd/es/drawer';
import Dropdown from 'antd/es/dropdown';
import Flex from 'antd/es/flex';
import Input from 'antd/es/input';
import InputNumber from 'antd/es/input-number';
import Menu from 'antd/es/menu';
import Modal from 'antd/es/modal';
import Popconfirm from 'antd/es/popconfirm';
import Popover from 'antd/es/popover';
import Progress from 'antd/es/progress';
import Radio from 'antd/es/radio';
import Segmented from 'antd/es/segmented';
import Select from 'antd/es/select';
import Spin from 'antd/es/spin';
import Switch from 'antd/es/switch';
import Tabs from 'antd/es/tabs';
import Tag from 'antd/es/tag';
import Tooltip from 'antd/es/tooltip';
import Typography from 'antd/es/typography';
import zhCN from 'antd/es/locale/zh_CN';

export default function StyleSample({ theme }: { theme: object }): ReactElement {
  const items = [{ key: 'a', label: 'a' }, { key: 'b', label: 'b' }];
  return (
    <ConfigProvider theme={theme} locale={zhCN}>
      <Flex gap={4} vertical>
        <Alert type="info" message="a" showIcon closable />
        <Badge count={1} size="small"><span /></Badge>
        <Button type="primary" icon={<span />} loading>a</Button>
        <Button type="text" size="small">a</Button>
        <Checkbox checked>a</Checkbox>
        <Checkbox.Group options={['a']} />
        <DatePicker open />
        <DatePicker.RangePicker />
        <Dropdown menu={{ items }} open><Button>a</Button></Dropdown>
        <Input allowClear prefix="a" />
        <Input.TextArea autoSize />
        <Input.Search />
        <Input.Password />
        <InputNumber />
        <Menu items={items} />
        <Modal open title="a" footer={null}>a</Modal>
        <Drawer open title="a">a</Drawer>
        <Popconfirm title="a" open><Button>a</Button></Popconfirm>
        <Popover content="a" open><Button>a</Button></Popover>
        <Progress percent={50} />
        <Radio.Group options={['a']} optionType="button" />
        <Radio>a</Radio>
        <Segmented options={['a', 'b']} />
        <Select open options={[{ value: 'a' }]} mode="multiple" />
        <Select options={[{ value: 'a' }]} />
        <Spin />
        <Switch checked />
        <Tabs items={[{ key: 'a', label: 'a', children: 'a' }]} />
        <Tag closable>a</Tag>
        <Tooltip title="a" open><span>a</span></Tooltip>
        <Typography.Text>a</Typography.Text>
        <Typography.Title>a</Typography.Title>
        <Typography.Paragraph>a</Typography.Paragraph>
      </Flex>
    </ConfigProvider>
  );
}

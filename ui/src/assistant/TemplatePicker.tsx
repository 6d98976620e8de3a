// The composer's prompt templates: a menu of the user's templates (choosing one inserts its
// prompt) and the way into the template drawer, a chunk of its own fetched when first opened.
import Button from 'antd/es/button';
import Dropdown from 'antd/es/dropdown';
import FileTextOutlined from '@ant-design/icons/es/icons/FileTextOutlined';
import { useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useTexts } from '../i18n/catalog';
import { useSettings } from '../settings/useSettings';
import { loadView } from '../views/viewLoader';
import { templatesOf } from './promptTemplates';
import type { PromptTemplateDrawerProps } from './PromptTemplateDrawer';

export type PromptTemplateDrawerModule = { default: ComponentType<PromptTemplateDrawerProps> };

const loadPromptTemplateDrawer = () => loadView('PromptTemplateDrawer') as unknown as Promise<PromptTemplateDrawerModule>;

// Menu keys: the templates' own under a prefix, so no stored id can be taken for the drawer's entry.
const MANAGE = 'manage';
const templateKey = (id: string) => `template:${id}`;

export interface TemplatePickerProps {
  onInsert(prompt: string): void;
  disabled?: boolean;
  // Fetches the drawer's chunk; the build's own by default.
  loadDrawer?: () => Promise<PromptTemplateDrawerModule>;
}

export function TemplatePicker({ onInsert, disabled = false, loadDrawer = loadPromptTemplateDrawer }: TemplatePickerProps) {
  const { t } = useTexts();
  const { settings } = useSettings();
  const templates = templatesOf(settings);
  const [Drawer, setDrawer] = useState<ComponentType<PromptTemplateDrawerProps> | null>(null);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const [failed, setFailed] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const openDrawer = useCallback(() => {
    setFailed(false);
    if (Drawer !== null) {
      setDrawerOpen(true);
      return;
    }
    loadDrawer().then(
      (module) => {
        if (!live.current) return;
        setDrawer(() => module.default);
        setDrawerOpen(true);
      },
      () => {
        if (live.current) setFailed(true);
      },
    );
  }, [Drawer, loadDrawer]);

  const items = [
    ...(templates.length === 0
      ? [{ key: 'none', label: t('templates_none'), disabled: true }]
      : templates.map((tpl) => ({ key: templateKey(tpl.id), label: tpl.name, title: tpl.prompt }))),
    { type: 'divider' as const },
    { key: MANAGE, label: t('templates_manage') },
  ];

  return (
    <span className="template-picker">
      <Dropdown
        disabled={disabled}
        trigger={['click']}
        menu={{
          items,
          // A long list scrolls rather than running off the window.
          style: { maxHeight: 360, overflowY: 'auto' },
          onClick: ({ key }) => {
            if (key === MANAGE) {
              openDrawer();
              return;
            }
            const chosen = templates.find((tpl) => templateKey(tpl.id) === key);
            if (chosen) onInsert(chosen.prompt);
          },
        }}
      >
        <Button size="small" type="text" disabled={disabled} icon={<FileTextOutlined aria-hidden="true" />} aria-label={t('templates_open')} title={t('templates_open')} />
      </Dropdown>
      {failed ? <span className="capture-problem" role="alert">{t('view_load_failed')}</span> : null}
      {Drawer !== null ? <Drawer open={drawerOpen} onClose={() => setDrawerOpen(false)} /> : null}
    </span>
  );
}

export default TemplatePicker;

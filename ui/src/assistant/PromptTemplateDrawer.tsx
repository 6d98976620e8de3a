// The drawer where the user keeps their prompt templates: add, edit, delete and order them, then
// save. A save writes the settings record as the window last read it with the templates replaced,
// as the settings window saves, and refuses templates with a blank name or prompt. Edits stay
// when the drawer closes; until they are saved or discarded a quit is answered busy.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Input from 'antd/es/input';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import ArrowDownOutlined from '@ant-design/icons/es/icons/ArrowDownOutlined';
import ArrowUpOutlined from '@ant-design/icons/es/icons/ArrowUpOutlined';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import PlusOutlined from '@ant-design/icons/es/icons/PlusOutlined';
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import { shareSettings, useSettings } from '../settings/useSettings';
import InlineNotice, { errorNotice, noticeText, useNotice } from '../views/InlineNotice';
import { useErrorDetail } from '../views/useErrorText';
import {
  moveTemplate,
  newTemplateId,
  recordWithTemplates,
  sameTemplates,
  templateProblems,
  templatesOf,
  type PromptTemplate,
  type TemplateField,
} from './promptTemplates';

export interface PromptTemplateDrawerProps {
  open: boolean;
  onClose(): void;
}

interface TemplateRowProps {
  template: PromptTemplate;
  index: number;
  count: number;
  blank: readonly TemplateField[];
  disabled: boolean;
  focusName: boolean;
  onChange(id: string, field: TemplateField, value: string): void;
  onMove(index: number, delta: number): void;
  onDelete(id: string): void;
}

function TemplateRow({ template, index, count, blank, disabled, focusName, onChange, onMove, onDelete }: TemplateRowProps) {
  const { tf, t } = useTexts();
  const { token } = theme.useToken();
  const ids = useId();
  const n = index + 1;
  const nameError = blank.includes('name');
  const promptError = blank.includes('prompt');
  return (
    <li
      className="prompt-template"
      data-template-id={template.id}
      style={{ listStyle: 'none', border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingSM, background: token.colorFillQuaternary }}
    >
      <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
        <Input
          size="small"
          value={template.name}
          disabled={disabled}
          autoFocus={focusName}
          status={nameError ? 'error' : undefined}
          placeholder={t('templates_name')}
          aria-label={tf('templates_name_of', { n })}
          aria-invalid={nameError || undefined}
          aria-describedby={nameError ? `${ids}-name` : undefined}
          onChange={(event) => onChange(template.id, 'name', event.target.value)}
        />
        <Button size="small" type="text" icon={<ArrowUpOutlined aria-hidden="true" />} disabled={disabled || index === 0} aria-label={tf('templates_move_up', { n })} title={tf('templates_move_up', { n })} onClick={() => onMove(index, -1)} />
        <Button size="small" type="text" icon={<ArrowDownOutlined aria-hidden="true" />} disabled={disabled || index === count - 1} aria-label={tf('templates_move_down', { n })} title={tf('templates_move_down', { n })} onClick={() => onMove(index, 1)} />
        <Button size="small" type="text" danger icon={<DeleteOutlined aria-hidden="true" />} disabled={disabled} aria-label={tf('templates_delete', { n })} title={tf('templates_delete', { n })} onClick={() => onDelete(template.id)} />
      </div>
      {nameError ? <Typography.Text type="danger" id={`${ids}-name`} style={{ display: 'block', fontSize: token.fontSizeSM }}>{t('templates_blank_name')}</Typography.Text> : null}
      <Input.TextArea
        value={template.prompt}
        disabled={disabled}
        status={promptError ? 'error' : undefined}
        placeholder={t('templates_prompt')}
        aria-label={tf('templates_prompt_of', { n })}
        aria-invalid={promptError || undefined}
        aria-describedby={promptError ? `${ids}-prompt` : undefined}
        autoSize={{ minRows: 2, maxRows: 8 }}
        style={{ marginTop: token.marginXS }}
        onChange={(event) => onChange(template.id, 'prompt', event.target.value)}
      />
      {promptError ? <Typography.Text type="danger" id={`${ids}-prompt`} style={{ display: 'block', fontSize: token.fontSizeSM }}>{t('templates_blank_prompt')}</Typography.Text> : null}
    </li>
  );
}

export default function PromptTemplateDrawer({ open, onClose }: PromptTemplateDrawerProps) {
  const client = useClient();
  const { t } = useTexts();
  const { token } = theme.useToken();
  const errorDetail = useErrorDetail();
  const { settings, loaded, error: loadError } = useSettings();
  const saved = useMemo(() => templatesOf(settings), [settings]);
  // Null while nothing is edited: the drawer then shows the stored templates as they change.
  const [draft, setDraft] = useState<PromptTemplate[] | null>(null);
  const [saving, setSaving] = useState(false);
  // Blank fields are marked once a save was refused for them, and then as they are edited.
  const [checking, setChecking] = useState(false);
  const [added, setAdded] = useState<string | null>(null);
  const { notice, show, closeNotice } = useNotice();
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const list = draft ?? saved;
  const dirty = draft !== null && !sameTemplates(draft, saved);
  useQuitRisk(dirty, 'unsaved-settings');
  const problems = useMemo(() => (checking ? templateProblems(list) : {}), [checking, list]);

  const edit = (next: PromptTemplate[]) => {
    setDraft(next);
    closeNotice();
  };
  const change = (id: string, field: TemplateField, value: string) => edit(list.map((tpl) => (tpl.id === id ? { ...tpl, [field]: value } : tpl)));
  const move = (index: number, delta: number) => edit(moveTemplate(list, index, delta));
  const remove = (id: string) => edit(list.filter((tpl) => tpl.id !== id));
  const add = () => {
    const id = newTemplateId(list.map((tpl) => tpl.id));
    setAdded(id);
    edit([...list, { id, name: '', prompt: '' }]);
  };
  const discard = () => {
    setDraft(null);
    setChecking(false);
    closeNotice();
  };

  const save = async () => {
    if (settings === null || saving || !dirty) return;
    if (Object.keys(templateProblems(list)).length > 0) {
      setChecking(true);
      show('error', noticeText('templates_blank_refused'));
      return;
    }
    const record = recordWithTemplates(settings, list);
    setSaving(true);
    closeNotice();
    try {
      await client.saveSettings(record);
    } catch (error) {
      if (live.current) {
        show('error', errorNotice(error));
        setSaving(false);
      }
      return;
    }
    // The stored record can differ from the one sent (keys only their own commands change): the
    // window goes on from what is read back.
    let stored = record;
    try {
      stored = await client.loadSettings();
    } catch {
      // Saved all the same; the record sent is the best knowledge of what is stored.
    }
    if (!live.current) return;
    setDraft(null);
    setChecking(false);
    setSaving(false);
    shareSettings(client, stored);
    show('info', noticeText('templates_saved'));
  };

  let body;
  if (settings === null && loadError !== null && loaded) {
    body = <Alert type="error" showIcon title={t('templates_load_failed')} description={errorDetail(loadError)} />;
  } else if (settings === null) {
    body = <div className="prompt-templates-loading" aria-busy="true">{t('templates_loading')}</div>;
  } else {
    body = (
      <>
        {list.length === 0 ? <Typography.Text type="secondary" style={{ display: 'block' }}>{t('templates_empty')}</Typography.Text> : null}
        <ol className="prompt-template-list" aria-label={t('templates_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM, padding: 0, margin: 0 }}>
          {list.map((tpl, index) => (
            <TemplateRow
              key={tpl.id}
              template={tpl}
              index={index}
              count={list.length}
              blank={problems[tpl.id] ?? []}
              disabled={saving}
              focusName={tpl.id === added}
              onChange={change}
              onMove={move}
              onDelete={remove}
            />
          ))}
        </ol>
        <Button className="prompt-template-add" icon={<PlusOutlined aria-hidden="true" />} disabled={saving} onClick={add} style={{ marginTop: token.marginSM }}>
          {t('templates_add')}
        </Button>
      </>
    );
  }

  const footer = (
    <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
      <span style={{ marginInlineEnd: 'auto', color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>
        {dirty ? t('templates_unsaved') : null}
      </span>
      <Button className="prompt-templates-discard" disabled={!dirty || saving} onClick={discard}>{t('templates_discard')}</Button>
      <Button className="prompt-templates-save" type="primary" loading={saving} disabled={!dirty || settings === null} onClick={() => void save()}>
        {t('templates_save')}
      </Button>
    </div>
  );

  return (
    <Drawer title={t('templates_title')} placement="right" size={460} open={open} onClose={onClose} footer={footer}>
      <div className="prompt-templates" style={{ display: 'flex', flexDirection: 'column' }}>
        <div style={{ marginBottom: token.marginSM }}>
          <InlineNotice notice={notice} onClose={closeNotice} />
        </div>
        {body}
      </div>
    </Drawer>
  );
}

// Writing a new text snippet from the Snippets list: a button that opens a dialog with a text field.
// Closing the dialog keeps what was typed for the next opening (and the window's quit guard knows
// of it); only Discard, after a question, drops it. The saved snippet comes into the list with the
// list's own refresh after the native side reports new content.
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Modal from 'antd/es/modal';
import Popconfirm from 'antd/es/popconfirm';
import PlusOutlined from '@ant-design/icons/es/icons/PlusOutlined';
import { useState } from 'react';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';
import { useErrorText } from '../views/useErrorText';
import { useQuitRisk } from '../quit/useQuitRisk';

export interface NewSnippetButtonProps {
  // The snippet was stored; `path` is its file.
  onSaved?(path: string): void;
}

export default function NewSnippetButton({ onSaved }: NewSnippetButtonProps) {
  const client = useClient();
  const { t } = useTexts();
  const errorText = useErrorText();
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const typed = text.trim() !== '';
  useQuitRisk(typed || saving, 'unsaved-snippet');

  const save = () => {
    if (!typed || saving) return;
    setSaving(true);
    setProblem(null);
    client.saveTextSnippet(text).then((path) => {
      setText('');
      setOpen(false);
      onSaved?.(path);
    }, (error: unknown) => setProblem(errorText(error))).finally(() => setSaving(false));
  };

  return (
    <>
      <Button size="small" icon={<PlusOutlined />} onClick={() => setOpen(true)}>{t('snippet_new')}</Button>
      <Modal
        open={open}
        title={t('snippet_new_title')}
        onCancel={() => setOpen(false)}
        destroyOnHidden={false}
        footer={[
          <Popconfirm key="discard" title={t('snippet_discard_confirm')} okText={t('drawer_discard')} cancelText={t('drawer_cancel')} disabled={!typed} onConfirm={() => {
            setText('');
            setProblem(null);
            setOpen(false);
          }}>
            <Button disabled={!typed || saving}>{t('drawer_discard')}</Button>
          </Popconfirm>,
          <Button key="save" type="primary" loading={saving} disabled={!typed} onClick={save}>{t('snippet_save_new')}</Button>,
        ]}
      >
        <Input.TextArea
          value={text}
          aria-label={t('snippet_new_text')}
          placeholder={t('snippet_new_placeholder')}
          autoSize={{ minRows: 8, maxRows: 20 }}
          autoFocus
          onChange={(event) => {
            setText(event.target.value);
            setProblem(null);
          }}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
              event.preventDefault();
              save();
            }
          }}
        />
        {problem !== null ? <div className="drawer-problem" role="alert">{problem}</div> : null}
      </Modal>
    </>
  );
}

// The tag manager: every tag with its use per kind of record, renamed and deleted in place. The
// catalogue's answers (a name taken, a tag changed meanwhile, a system tag refused) are shown as
// they are.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Drawer from 'antd/es/drawer';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Tag from 'antd/es/tag';
import theme from 'antd/es/theme';
import DeleteOutlined from '@ant-design/icons/es/icons/DeleteOutlined';
import EditOutlined from '@ant-design/icons/es/icons/EditOutlined';
import ReloadOutlined from '@ant-design/icons/es/icons/ReloadOutlined';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useClient } from '../client/context';
import type { TagUsageSummary } from '../client/tags';
import type { TagUsage } from '../client/types';
import { useTexts } from '../i18n/catalog';
import { announceTagCatalogueChanged, useTagCatalogueRevision } from './catalogue';
import { replaceTag, tagManagerRows, type TagManagerRow } from './logic';
import { errorText, useTagDisplayName } from './TagPicker';

export function TagManagerPanel() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const displayName = useTagDisplayName();
  const revision = useTagCatalogueRevision();
  const [tags, setTags] = useState<TagUsage[] | null>(null);
  const [summary, setSummary] = useState<TagUsageSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let live = true;
    Promise.all([client.listTags(), client.getTagUsageSummary()]).then(([list, counts]) => {
      if (!live) return;
      setTags(list);
      setSummary(counts);
    }, (e: unknown) => {
      if (live) setError(errorText(e, texts));
    });
    return () => {
      live = false;
    };
  }, [client, revision, reloads, texts]);

  const rows = useMemo(() => (tags === null ? [] : tagManagerRows(tags, summary)), [tags, summary]);
  const reload = useCallback(() => {
    setError(null);
    setReloads((n) => n + 1);
  }, []);

  const saveRename = (row: TagManagerRow) => {
    if (renaming === null || busy || tags === null) return;
    setBusy(true);
    setError(null);
    client.renameTag(row.id, row.rowVersion, renaming.name).then((renamed) => {
      setTags(replaceTag(tags, renamed));
      setRenaming(null);
      setDone(tf('tags_renamed', { name: renamed.name }));
      announceTagCatalogueChanged();
    }, (e: unknown) => setError(errorText(e, texts))).finally(() => setBusy(false));
  };

  const remove = (row: TagManagerRow) => {
    if (busy || tags === null) return;
    setBusy(true);
    setError(null);
    return client.deleteTag(row.id, row.rowVersion).then(() => {
      setTags(replaceTag(tags, null, row.id));
      setDone(tf('tags_deleted', { name: row.name }));
      announceTagCatalogueChanged();
    }, (e: unknown) => setError(errorText(e, texts))).finally(() => setBusy(false));
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  return (
    <div className="tag-manager" style={{ display: 'flex', flexDirection: 'column', gap: token.marginSM }}>
      <div style={{ display: 'flex', justifyContent: 'flex-end' }}>
        <Button size="small" icon={<ReloadOutlined aria-hidden="true" />} onClick={reload}>{t('tags_reload')}</Button>
      </div>
      {error !== null ? <Alert type="error" showIcon title={error} closable={{ onClose: () => setError(null), 'aria-label': t('notice_close') }} /> : null}
      {done !== null && error === null ? <Alert type="success" showIcon title={done} closable={{ onClose: () => setDone(null), 'aria-label': t('notice_close') }} /> : null}
      {tags === null && error === null ? <div role="status" style={muted}>{t('tags_loading')}</div> : null}
      <ul aria-label={t('tags_manager_title')} style={{ listStyle: 'none', margin: 0, padding: 0 }}>
        {rows.map((row) => {
          const name = displayName(row);
          const counts = row.counts;
          return (
            <li
              key={row.id}
              data-tag-id={row.id}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: token.marginXS,
                padding: `${token.paddingXS}px 0`,
                borderBottom: `1px solid ${token.colorBorderSecondary}`,
              }}
            >
              {renaming !== null && renaming.id === row.id ? (
                <div style={{ display: 'flex', gap: token.marginXXS, flex: 1 }}>
                  <Input
                    size="small"
                    autoFocus
                    value={renaming.name}
                    aria-label={tf('tags_rename_label', { name })}
                    onChange={(event) => setRenaming({ id: row.id, name: event.target.value })}
                    onKeyDown={(event) => {
                      if (event.key === 'Enter') {
                        event.preventDefault();
                        saveRename(row);
                      } else if (event.key === 'Escape') {
                        event.stopPropagation();
                        setRenaming(null);
                      }
                    }}
                  />
                  <Button size="small" type="primary" disabled={busy} onClick={() => saveRename(row)}>{t('tags_save')}</Button>
                  <Button size="small" onClick={() => setRenaming(null)}>{t('tags_cancel')}</Button>
                </div>
              ) : (
                <>
                  <div style={{ flex: 1, minWidth: 0 }}>
                    <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXXS }}>
                      <span style={{ overflowWrap: 'anywhere' }}>{name}</span>
                      {row.system ? <Tag variant="filled">{t('tags_system')}</Tag> : null}
                    </div>
                    <div style={muted}>
                      {counts !== undefined
                        ? tf('tags_usage', { ocr: counts.ocr, paste: counts.paste, path: counts.path_ref })
                        : tf('tags_usage_total', { count: row.usageCount })}
                    </div>
                  </div>
                  {row.editable ? (
                    <>
                      <Button
                        size="small"
                        type="text"
                        icon={<EditOutlined aria-hidden="true" />}
                        disabled={busy}
                        aria-label={tf('tags_rename_label', { name })}
                        title={tf('tags_rename_label', { name })}
                        onClick={() => setRenaming({ id: row.id, name: row.name })}
                      />
                      <Popconfirm
                        title={tf('tags_delete_label', { name })}
                        description={tf('tags_delete_confirm', { name, count: row.usageCount })}
                        okText={t('tags_delete_ok')}
                        cancelText={t('tags_cancel')}
                        okButtonProps={{ danger: true }}
                        onConfirm={() => remove(row)}
                      >
                        <Button
                          size="small"
                          type="text"
                          danger
                          icon={<DeleteOutlined aria-hidden="true" />}
                          disabled={busy}
                          aria-label={tf('tags_delete_label', { name })}
                          title={tf('tags_delete_label', { name })}
                        />
                      </Popconfirm>
                    </>
                  ) : null}
                </>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The tag manager's drawer: a chunk of its own, which the title bar's button fetches.
export default function TagManagerDrawer({ open, onClose }: { open: boolean; onClose(): void }) {
  const { t } = useTexts();
  return (
    <Drawer title={t('tags_manager_title')} placement="right" size={440} open={open} onClose={onClose} destroyOnHidden>
      {open ? <TagManagerPanel /> : null}
    </Drawer>
  );
}

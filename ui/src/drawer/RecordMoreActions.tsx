// The further actions on an open record: recognise the text of an image that has none, copy its
// text or image, show its folder, save a copy of its text, send it to the devices of a LAN room,
// delete it.
import Button from 'antd/es/button';
import Dropdown from 'antd/es/dropdown';
import MoreOutlined from '@ant-design/icons/es/icons/MoreOutlined';
import { useState } from 'react';
import { useClient } from '../client/context';
import { describeCommandError } from '../client/errors';
import { useRecordRecognition } from '../capture/RecognitionQueueProvider';
import { useTexts } from '../i18n/catalog';
import { copyFileName } from './logic';
import type { RecordFacts } from './facts';
import SendToDevices from '../lan/SendToDevices';
import { useLanRoomStatus } from '../lan/roomStatus';
import { roomRunning } from '../lan/logic/progress';
import { useOnboarding } from '../onboarding/onboarding';
import { errorNotice, noticeText, type NoticeText } from '../views/noticeText';

export interface RecordMoreActionsProps {
  facts: RecordFacts;
  // The record's whole text, when the drawer has read it (else its list text); a file's path.
  text: string;
  // Present when the record can be deleted from where it was opened.
  onDelete?(): void;
  // The result of an action, for the drawer to show (worded when it is drawn), with what the
  // person can do about it.
  onDone(text: NoticeText, tone: 'info' | 'error', action?: { label: NoticeText; run(): void }): void;
}

type ActionKey = 'recognise' | 'copy-text' | 'copy-image' | 'open-folder' | 'save-copy' | 'send-lan' | 'delete';

export default function RecordMoreActions({ facts, text, onDelete, onDone }: RecordMoreActionsProps) {
  const client = useClient();
  const { t } = useTexts();
  const recognition = useRecordRecognition(facts.id);
  const fail = (error: unknown) => onDone(errorNotice(error), 'error');
  const lan = useLanRoomStatus().status;
  const [sendingToDevices, setSendingToDevices] = useState(false);
  // Each copy counts towards the copy tip.
  const onboarding = useOnboarding();
  const copied = (message: NoticeText) => {
    onDone(message, 'info');
    onboarding?.noteCopy();
  };

  const run = (key: ActionKey) => {
    switch (key) {
      case 'recognise':
        // Its progress, and its end when nothing is stored, show in the drawer's text section.
        recognition?.start();
        return;
      case 'copy-text':
        client.writeClipboardText(text).then(() => copied(noticeText(facts.kind === 'path_ref' ? 'drawer_copied_path' : 'drawer_copied_text')), fail);
        return;
      case 'copy-image':
        if (facts.image) client.copyImageToClipboard(facts.image.path, facts.image.assetFilePk).then(() => copied(noticeText('drawer_copied_image')), fail);
        return;
      case 'open-folder': {
        const path = facts.path;
        if (path === undefined) return;
        client.openFolder(path).then(() => undefined, (error: unknown) => {
          // Without a program to open folders the path itself is what the person can take along.
          const shown = describeCommandError(error);
          if (shown.kind !== 'key' || shown.key !== 'error_opener_missing') return fail(error);
          onDone(noticeText('error_opener_missing'), 'error', {
            label: noticeText('error_opener_copy_path'),
            run: () => void client.writeClipboardText(path).then(() => onDone(noticeText('error_opener_path_copied'), 'info'), fail),
          });
        });
        return;
      }
      case 'save-copy':
        client.chooseSavePath({
          title: t('drawer_save_copy'),
          defaultPath: copyFileName(text, facts.id),
          filters: [{ name: t('drawer_text_files'), extensions: ['txt', 'md'] }],
        }).then(async (path) => {
          if (path === null) return;
          await client.writeFile(path, text);
          onDone(noticeText('drawer_saved_copy'), 'info');
        }).catch(fail);
        return;
      case 'send-lan':
        setSendingToDevices(true);
        return;
      case 'delete':
        onDelete?.();
    }
  };

  const hasText = text.trim() !== '';
  // A file reference's text is its path; a copy of the file itself is not something this menu saves.
  const isFile = facts.kind === 'path_ref';
  // An image without text (the drawer's own record) can have it recognised; not twice at once.
  const recognisable = facts.kind === 'ocr' && facts.image !== undefined && !hasText && recognition !== null;
  const items = [
    ...(recognisable ? [{ key: 'recognise', label: t('record_recognise'), disabled: recognition.phase !== null }] : []),
    { key: 'copy-text', label: t(isFile ? 'drawer_copy_path' : 'drawer_copy_text'), disabled: !hasText },
    ...(facts.image ? [{ key: 'copy-image', label: t('drawer_copy_image') }] : []),
    ...(facts.path !== undefined ? [{ key: 'open-folder', label: t('drawer_open_folder') }] : []),
    ...(isFile ? [] : [{ key: 'save-copy', label: t('drawer_save_copy'), disabled: !hasText }]),
    ...(lan !== null && roomRunning(lan) ? [{ key: 'send-lan', label: t('lan_transfers_send_to_devices') }] : []),
    ...(onDelete ? [{ type: 'divider' as const }, { key: 'delete', label: t('action_delete'), danger: true }] : []),
  ];
  return (
    <>
      <Dropdown menu={{ items, onClick: ({ key }) => run(key as ActionKey) }} trigger={['click']}>
        <Button size="small" icon={<MoreOutlined />} aria-label={t('drawer_more_actions')} title={t('drawer_more_actions')} />
      </Dropdown>
      {sendingToDevices ? (
        <SendToDevices record={{ kind: facts.kind, id: facts.id, title: facts.text }} status={lan} open
          onClose={() => setSendingToDevices(false)} onDone={onDone} />
      ) : null}
    </>
  );
}

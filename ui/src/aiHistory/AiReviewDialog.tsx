// The question the AI review prompt puts before the person: a chunk of its own, fetched the first
// time a manual edit runs into pending AI changes (AiReviewPrompt.tsx).
import Modal from 'antd/es/modal';
import type { AiEditConflict } from '../client/aiHistory';
import { useTexts } from '../i18n/catalog';

export interface AiReviewDialogProps {
  open: boolean;
  changes: readonly AiEditConflict[];
  onSettle(approved: boolean): void;
}

export default function AiReviewDialog({ open, changes, onSettle }: AiReviewDialogProps) {
  const { t, tf } = useTexts();
  return (
    <Modal
      open={open}
      title={t('ai_review_title')}
      okText={t('ai_review_approve')}
      cancelText={t('ai_review_cancel')}
      okButtonProps={{ className: 'ai-review-approve', danger: true }}
      cancelButtonProps={{ className: 'ai-review-cancel' }}
      onOk={() => onSettle(true)}
      onCancel={() => onSettle(false)}
      destroyOnHidden
    >
      <p>{t('ai_review_intro')}</p>
      <ul className="ai-review-changes">
        {changes.map((change) => (
          <li key={change.id} className="ai-review-change" data-change={change.id}>{tf('ai_review_change', { label: change.label, field: change.field })}</li>
        ))}
      </ul>
    </Modal>
  );
}

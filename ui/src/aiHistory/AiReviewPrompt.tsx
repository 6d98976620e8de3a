// Puts pending AI changes before the person when a manual edit runs into them: the client asks
// here (see the manual review of client/aiHistory.ts), and the edit is repeated with their ids
// only once the person approved.
import Modal from 'antd/es/modal';
import { useEffect, useState } from 'react';
import type { AiEditConflict } from '../client/aiHistory';
import { useClient } from '../client/context';
import { useTexts } from '../i18n/catalog';

interface Question {
  changes: AiEditConflict[];
  answer(approved: boolean): void;
}

export default function AiReviewPrompt() {
  const client = useClient();
  const { t, tf } = useTexts();
  const [question, setQuestion] = useState<Question | null>(null);
  useEffect(() => {
    client.setAiReviewApprover((_command, changes) => new Promise<boolean>((resolve) => {
      setQuestion((earlier) => {
        // A newer edit's question replaces an unanswered one, which counts as declined.
        earlier?.answer(false);
        return { changes, answer: resolve };
      });
    }));
    return () => client.setAiReviewApprover(null);
  }, [client]);
  const settle = (approved: boolean) => {
    question?.answer(approved);
    setQuestion(null);
  };
  return (
    <Modal
      open={question !== null}
      title={t('ai_review_title')}
      okText={t('ai_review_approve')}
      cancelText={t('ai_review_cancel')}
      okButtonProps={{ className: 'ai-review-approve', danger: true }}
      cancelButtonProps={{ className: 'ai-review-cancel' }}
      onOk={() => settle(true)}
      onCancel={() => settle(false)}
      destroyOnHidden
    >
      <p>{t('ai_review_intro')}</p>
      <ul className="ai-review-changes">
        {(question?.changes ?? []).map((change) => (
          <li key={change.id} className="ai-review-change" data-change={change.id}>{tf('ai_review_change', { label: change.label, field: change.field })}</li>
        ))}
      </ul>
    </Modal>
  );
}

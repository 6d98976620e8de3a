// The drawer's "Recognise text" for an image record without text: the button, then the run's
// progress with a way to cancel it, then, when nothing was stored, why.
import Button from 'antd/es/button';
import LoadingOutlined from '@ant-design/icons/es/icons/LoadingOutlined';
import { useState } from 'react';
import { useRecordRecognition } from '../capture/RecognitionQueueProvider';
import { useTexts, type TextKey } from '../i18n/catalog';
import type { RecognitionPhase } from '../capture/recognitionQueue';
import { useErrorDetail, useErrorText } from './useErrorText';

const PHASE_TEXT: Readonly<Record<RecognitionPhase, TextKey>> = {
  queued: 'record_recognise_waiting',
  running: 'record_recognise_running',
  cancelling: 'record_recognise_cancelling',
};

export default function RecogniseText({ recordId }: { recordId: string }) {
  const recognition = useRecordRecognition(recordId);
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const errorDetail = useErrorDetail();
  // A cancel the engine refused.
  const [problem, setProblem] = useState<string | null>(null);
  if (recognition === null) return null;
  const { phase, outcome } = recognition;

  const start = () => {
    setProblem(null);
    recognition.start();
  };
  const cancel = () => {
    setProblem(null);
    recognition.cancel().catch((error: unknown) => setProblem(errorText(error)));
  };

  const said = phase !== null || outcome === null ? null
    : outcome.kind === 'failed' ? { alert: true, text: tf('record_recognise_failed', { error: errorDetail(outcome.error) }) }
    : { alert: false, text: t('record_recognise_empty') };

  return (
    <div className="drawer-recognise" data-phase={phase ?? 'idle'}>
      <div className="drawer-row">
        {phase === null ? (
          <Button size="small" onClick={start}>{t('record_recognise')}</Button>
        ) : (
          <>
            <span className="drawer-recognise-progress" role="status" aria-busy="true">
              <LoadingOutlined spin aria-hidden="true" />
              <span>{t(PHASE_TEXT[phase])}</span>
            </span>
            <Button size="small" disabled={phase === 'cancelling'} onClick={cancel}>{t('drawer_cancel')}</Button>
          </>
        )}
      </div>
      {said !== null ? (
        said.alert ? <div className="drawer-problem" role="alert">{said.text}</div> : <div className="drawer-hint" role="status">{said.text}</div>
      ) : null}
      {problem !== null ? <div className="drawer-problem" role="alert">{problem}</div> : null}
    </div>
  );
}

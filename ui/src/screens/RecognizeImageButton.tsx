// Recognises the text of an image file the person picks, with the engine the settings name: the
// open dialog, then the run with its state and a way to cancel it, then the text in a small dialog
// to copy from, or the reason it failed. With the local engine the run is shown in the title bar,
// and a cold engine is loaded first (the title bar shows the load, which the run waits for). With
// a model server the file's bytes are staged and the dialog shows the text as the model produces
// it, with the cancel beside it. A cancelled run says so and shows nothing else.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Modal from 'antd/es/modal';
import Typography from 'antd/es/typography';
import CopyOutlined from '@ant-design/icons/es/icons/CopyOutlined';
import FileSearchOutlined from '@ant-design/icons/es/icons/FileSearchOutlined';
import FileAddOutlined from '@ant-design/icons/es/icons/FileAddOutlined';
import { useCallback, useEffect, useRef, useState } from 'react';
import { OCR_CANCELLED } from '../client/capture';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import { useTexts } from '../i18n/catalog';
import { useCaptureRoad } from '../capture/CaptureRoadProvider';
import { useLocalEngine } from '../capture/LocalEngineProvider';
import { modelOcrConfig, recogniseWithModel } from '../capture/modelRecognition';
import { settingsEngine } from '../capture/recognitionQueue';
import type { OcrEngine } from '../client/captureRoad';

interface Run {
  id: string;
  name: string;
  // The run waits for the engine to load; the title bar shows the load meanwhile.
  starting: boolean;
  // The cancel was asked for and is not answered yet.
  cancelling: boolean;
  // A model server's run: the text so far, shown as it arrives. Null for the local engine.
  text: string | null;
}

type Outcome =
  | { kind: 'done'; name: string; path: string; text: string; model: string; engine: OcrEngine }
  // `name` is null when the dialog itself failed.
  | { kind: 'failed'; name: string | null; text: string };

type CopyState = { kind: 'copied' } | { kind: 'failed'; text: string } | null;

// Keeping the recognised image as a record: under way, kept, or the reason it was not.
type KeepState = { kind: 'keeping' } | { kind: 'kept' } | { kind: 'failed'; text: string } | null;

// The file's name, for the texts: the last part of the path on either kind of separator.
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

const isCancelled = (error: unknown) => error instanceof CommandError && error.value === OCR_CANCELLED;

export default function RecognizeImageButton() {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorText = useErrorText();
  const errorDetailText = useErrorDetail();
  const { engine } = useLocalEngine();
  const [picking, setPicking] = useState(false);
  const [run, setRun] = useState<Run | null>(null);
  const [cancelled, setCancelled] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [copy, setCopy] = useState<CopyState>(null);
  const [keep, setKeep] = useState<KeepState>(null);
  const { road } = useCaptureRoad();
  const live = useRef(true);
  // The runs the person cancelled: whatever they still answer is not shown.
  const dropped = useRef(new Set<string>());
  const current = useRef<Run | null>(null);
  current.current = run;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      // Nobody is left to read the text: the engine is freed for other work.
      const running = current.current;
      if (running && !dropped.current.has(running.id)) {
        dropped.current.add(running.id);
        client.cancelOcr(running.id).catch(() => {});
      }
    };
  }, [client]);

  const pick = useCallback(async () => {
    setCancelled(false);
    setProblem(null);
    setPicking(true);
    let path: string | null;
    try {
      path = await client.chooseImageFile(t('ocr_file_dialog'), t('ocr_file_filter'));
    } catch (error) {
      if (live.current) setOutcome({ kind: 'failed', name: null, text: errorText(error) });
      return;
    } finally {
      if (live.current) setPicking(false);
    }
    if (path === null || !live.current) return;
    const id = crypto.randomUUID();
    const name = fileNameOf(path);
    setRun({ id, name, starting: true, cancelling: false, text: null });
    const wanted = () => live.current && !dropped.current.has(id);
    try {
      // The engine the page's settings name (the local one outside the page's capture road).
      const settings = road?.settings() ?? null;
      const chosen = settingsEngine(settings);
      let result: { text: string; model: string };
      if (chosen === 'local') {
        if (engine === null) throw new Error('no local engine on this page');
        await engine.ensureReady();
        // Cancelled while the engine loaded: the run is not started at all.
        if (!wanted()) return;
        setRun((shown) => (shown?.id === id ? { ...shown, starting: false } : shown));
        result = await client.recognizeLocalOcrFile(path, id);
      } else {
        const config = modelOcrConfig(settings, chosen);
        setRun((shown) => (shown?.id === id ? { ...shown, starting: false, text: '' } : shown));
        const bytes = await client.readImageFile(path);
        if (!wanted()) return;
        const text = await recogniseWithModel(client, bytes, id, config, (piece) => {
          if (wanted()) setRun((shown) => (shown?.id === id && shown.text !== null ? { ...shown, text: shown.text + piece } : shown));
        });
        result = { text, model: config.model };
      }
      if (wanted()) {
        setCopy(null);
        setKeep(null);
        setOutcome({ kind: 'done', name, path, text: result.text, model: result.model, engine: chosen });
      }
    } catch (error) {
      if (live.current && !dropped.current.has(id)) {
        // Cancelled from elsewhere (the application quitting): still no failure.
        if (isCancelled(error)) setCancelled(true);
        else setOutcome({ kind: 'failed', name, text: errorText(error) });
      }
    } finally {
      dropped.current.delete(id);
      client.finishOcrRequest(id).catch(() => {});
      if (live.current) setRun((shown) => (shown?.id === id ? null : shown));
    }
  }, [client, engine, road, t, errorText]);

  const cancel = () => {
    if (run === null || run.cancelling) return;
    const { id } = run;
    setRun({ ...run, cancelling: true });
    setProblem(null);
    dropped.current.add(id);
    client.cancelOcr(id).then(() => {
      if (!live.current) return;
      // Said at once: the run may take a moment to stop, and its answer is no longer wanted.
      setRun((shown) => (shown?.id === id ? null : shown));
      setCancelled(true);
    }, (error: unknown) => {
      // Not cancelled: the run goes on and its answer is shown after all.
      dropped.current.delete(id);
      if (!live.current) return;
      setRun((shown) => (shown?.id === id ? { ...shown, cancelling: false } : shown));
      setProblem(errorText(error));
    });
  };

  const copyText = (text: string) => {
    setCopy(null);
    client.writeClipboardText(text).then(() => {
      if (live.current) setCopy({ kind: 'copied' });
    }, (error: unknown) => {
      if (live.current) setCopy({ kind: 'failed', text: tf('ocr_file_copy_failed', { error: errorDetailText(error) }) });
    });
  };

  // The picked file's bytes are stored as a PNG and recorded with the text already recognised.
  const keepImage = (done: Extract<Outcome, { kind: 'done' }>) => {
    if (road === null) return;
    setKeep({ kind: 'keeping' });
    client.readImageFile(done.path)
      .then((bytes) => road.keepImage(bytes, done.name, { text: done.text, model: done.model, engine: done.engine }))
      .then(() => {
        if (live.current) setKeep({ kind: 'kept' });
      }, (error: unknown) => {
        if (live.current) setKeep({ kind: 'failed', text: tf('ocr_file_keep_failed', { error: errorDetailText(error) }) });
      });
  };

  const close = () => {
    setOutcome(null);
    setCopy(null);
    setKeep(null);
  };

  const label = t('ocr_file_pick');
  const running = run !== null && !run.starting ? tf('ocr_file_running', { name: run.name }) : null;
  const found = outcome?.kind === 'done' && outcome.text.trim() !== '' ? outcome.text : null;
  // A model server's run in progress: the dialog shows its text as it arrives.
  const streaming = run !== null && run.text !== null ? run : null;
  const cancelButton = (
    <Button key="cancel" size="small" type="link" aria-label={t('ocr_file_cancel')} disabled={run?.cancelling} onClick={cancel}>
      {t('ocr_file_cancel_short')}
    </Button>
  );
  return (
    <>
      <Button
        size="small"
        type="text"
        icon={<FileSearchOutlined aria-hidden="true" />}
        aria-label={label}
        title={label}
        loading={picking}
        disabled={run !== null}
        onClick={() => void pick()}
      />
      {run !== null ? (
        <>
          {running !== null ? <span className="capture-status" role="status" aria-busy="true" title={running}>{running}</span> : null}
          {streaming === null ? cancelButton : null}
        </>
      ) : cancelled ? (
        <span className="capture-status" role="status">{t('ocr_file_cancelled')}</span>
      ) : null}
      {problem !== null && streaming === null ? <span className="capture-problem" role="alert" title={problem}>{problem}</span> : null}
      <Modal
        open={streaming !== null && outcome === null}
        title={streaming === null ? null : tf('ocr_file_running', { name: streaming.name })}
        onCancel={cancel}
        destroyOnHidden
        footer={[cancelButton]}
      >
        {streaming !== null ? (
          <>
            {streaming.text === '' ? (
              <Typography.Paragraph type="secondary" role="status" aria-busy="true">{t('ocr_file_waiting')}</Typography.Paragraph>
            ) : (
              <Input.TextArea value={streaming.text ?? ''} readOnly aria-label={t('ocr_file_text')} aria-busy="true" autoSize={{ minRows: 3, maxRows: 14 }} />
            )}
            {problem !== null ? <Typography.Text type="danger" role="alert">{problem}</Typography.Text> : null}
          </>
        ) : null}
      </Modal>
      <Modal
        open={outcome !== null}
        title={outcome === null ? null
          : outcome.kind === 'done' ? tf('ocr_file_title', { name: outcome.name })
          : outcome.name !== null ? tf('ocr_file_failed_title', { name: outcome.name }) : label}
        onCancel={close}
        destroyOnHidden
        footer={[
          outcome?.kind === 'done' ? (
            <Button key="copy" icon={<CopyOutlined aria-hidden="true" />} disabled={found === null} onClick={() => found !== null && copyText(found)}>
              {t('ocr_file_copy')}
            </Button>
          ) : null,
          outcome?.kind === 'done' && road !== null ? (
            <Button key="keep" icon={<FileAddOutlined aria-hidden="true" />} loading={keep?.kind === 'keeping'} disabled={keep?.kind === 'kept'} onClick={() => keepImage(outcome)}>
              {t('ocr_file_keep')}
            </Button>
          ) : null,
          <Button key="close" type="primary" onClick={close}>{t('ocr_file_close')}</Button>,
        ]}
      >
        {outcome?.kind === 'failed' ? <Alert type="error" showIcon role="alert" title={outcome.text} /> : null}
        {outcome?.kind === 'done' ? (
          found !== null ? (
            <Input.TextArea value={found} readOnly aria-label={t('ocr_file_text')} autoSize={{ minRows: 3, maxRows: 14 }} />
          ) : (
            <Typography.Paragraph type="secondary">{t('ocr_file_empty')}</Typography.Paragraph>
          )
        ) : null}
        {copy?.kind === 'copied' ? <Typography.Text type="success" role="status">{t('ocr_file_copied')}</Typography.Text> : null}
        {copy?.kind === 'failed' ? <Typography.Text type="danger" role="alert">{copy.text}</Typography.Text> : null}
        {keep?.kind === 'kept' ? <Typography.Text type="success" role="status">{t('ocr_file_kept')}</Typography.Text> : null}
        {keep?.kind === 'failed' ? <Typography.Text type="danger" role="alert">{keep.text}</Typography.Text> : null}
      </Modal>
    </>
  );
}

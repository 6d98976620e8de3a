// The model server on this computer, for a loopback host of the selected engine: its start, a
// look shortly after it at whether it is still running (a server that ends at once still had its
// start answered with a process id), and its stop. For llama.cpp the server program and model
// preset its start uses are chosen here and saved together. Nothing shows for another host.
import { useCallback, useEffect, useRef, useState } from 'react';
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Typography from 'antd/es/typography';
import { useClient } from '../client/context';
import { folderOf, isLoopbackServiceHost, type ModelEngine, type ServiceStartFailure } from '../client/modelOcr';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';

// How long after a start to look whether the server ended, and once more while it does not answer.
export const SERVICE_CHECK_DELAYS: readonly number[] = Object.freeze([3000, 3000]);

type Busy = 'start' | 'stop' | 'program' | 'preset' | 'save' | 'folder' | null;

// What the last start or stop came to, for the server it was about.
type Outcome =
  | { kind: 'watching' | 'running' | 'not_answering'; pid: number }
  | { kind: 'ended'; failure: ServiceStartFailure }
  | { kind: 'stopped' }
  | { kind: 'saved' };

interface Problem {
  key: TextKey;
  error: unknown;
}

const OUTCOME_TEXTS: Readonly<Record<'watching' | 'running' | 'not_answering', TextKey>> = {
  watching: 'model_service_watching',
  running: 'model_service_running',
  not_answering: 'model_service_not_answering',
};

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export default function ModelServiceControls({ engine, host, checkDelays = SERVICE_CHECK_DELAYS }: {
  engine: ModelEngine;
  host: string;
  checkDelays?: readonly number[];
}) {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorDetail = useErrorDetail();
  const server = JSON.stringify([engine, host]);
  const [busy, setBusy] = useState<Busy>(null);
  const [outcome, setOutcome] = useState<{ server: string; value: Outcome } | null>(null);
  const [problem, setProblem] = useState<{ server: string; value: Problem } | null>(null);
  const [program, setProgram] = useState<string | null>(null);
  const [preset, setPreset] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // One action at a time; a failure is said with its sentence, for the server it was about.
  const act = useCallback(async (kind: Exclude<Busy, null>, failure: TextKey, work: () => Promise<void>) => {
    setBusy(kind);
    setProblem(null);
    try {
      await work();
    } catch (error) {
      if (live.current) setProblem({ server, value: { key: failure, error } });
    } finally {
      if (live.current) setBusy(null);
    }
  }, [server]);
  const show = (value: Outcome) => {
    if (live.current) setOutcome({ server, value });
  };

  const start = () => act('start', 'model_service_start_failed', async () => {
    setOutcome(null);
    const pid = await client.startModelService(engine, host);
    show({ kind: 'watching', pid });
    for (let i = 0; i < checkDelays.length; ++i) {
      await pause(checkDelays[i]!);
      if (!live.current) return;
      let failure: ServiceStartFailure | null;
      try {
        failure = await client.getModelServiceStartFailure(engine, host);
      } catch (error) {
        if (live.current) setOutcome(null);
        if (live.current) setProblem({ server, value: { key: 'model_service_watch_failed', error } });
        return;
      }
      if (failure !== null) return show({ kind: 'ended', failure });
      // Still running: done once it answers; else one more look after the next pause.
      const answers = await client.checkModelServer(engine, host).then(() => true, () => false);
      if (answers) return show({ kind: 'running', pid });
    }
    show({ kind: 'not_answering', pid });
  });

  const stop = () => act('stop', 'model_service_stop_failed', async () => {
    setOutcome(null);
    await client.stopModelService(engine, host);
    show({ kind: 'stopped' });
  });

  const pick = (kind: 'program' | 'preset') => act(kind, 'model_service_pick_failed', async () => {
    const path = kind === 'program'
      ? await client.chooseServiceFile(t('model_service_program_dialog'))
      : await client.chooseServiceFile(t('model_service_preset_dialog'), { name: t('model_service_preset'), extensions: ['ini'] });
    if (path === null || !live.current) return;
    (kind === 'program' ? setProgram : setPreset)(path);
    setOutcome((shown) => (shown?.value.kind === 'saved' ? null : shown));
  });

  const save = () => act('save', 'model_service_save_failed', async () => {
    await client.configureLlamaService(program!, preset!);
    show({ kind: 'saved' });
  });

  const openLog = (path: string) => act('folder', 'model_service_open_folder_failed', async () => {
    await client.openFolder(folderOf(path));
  });

  if (!isLoopbackServiceHost(host)) return null;
  const shown = outcome !== null && outcome.server === server ? outcome.value : null;
  const shownProblem = problem !== null && problem.server === server ? problem.value : null;
  const idle = busy === null;
  const pathText = (path: string | null) => (path === null
    ? <Typography.Text type="secondary">{t('model_service_not_chosen')}</Typography.Text>
    : <Typography.Text code ellipsis={{ tooltip: path }}>{path}</Typography.Text>);
  return (
    <div className="model-service" role="group" aria-label={t('model_service_heading')} aria-busy={!idle} style={{ marginTop: 12 }}>
      <Typography.Text strong>{t('model_service_heading')}</Typography.Text>
      {engine === 'llama_cpp' ? (
        <div className="model-service-llama" style={{ marginTop: 4 }}>
          <Typography.Paragraph type="secondary" style={{ margin: '0 0 4px' }}>{t('model_service_llama_hint')}</Typography.Paragraph>
          {([['program', program, 'model_service_choose_program'], ['preset', preset, 'model_service_choose_preset']] as const).map(([kind, path, choose]) => (
            <div key={kind} className={`model-service-${kind}`} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '2px 0' }}>
              <Typography.Text>{t(kind === 'program' ? 'model_service_program' : 'model_service_preset')}:</Typography.Text>
              <span style={{ flex: 1, minWidth: 0 }}>{pathText(path)}</span>
              <Button size="small" loading={busy === kind} disabled={!idle && busy !== kind} onClick={() => void pick(kind)}>{t(choose)}</Button>
            </div>
          ))}
          <Button size="small" loading={busy === 'save'} disabled={program === null || preset === null || (!idle && busy !== 'save')} onClick={() => void save()}>
            {t('model_service_save')}
          </Button>
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap', marginTop: 8 }}>
        <Button size="small" type="primary" loading={busy === 'start'} disabled={!idle && busy !== 'start'} onClick={() => void start()}>
          {t('model_service_start')}
        </Button>
        <Button size="small" loading={busy === 'stop'} disabled={!idle && busy !== 'stop'} onClick={() => void stop()}>
          {t('model_service_stop')}
        </Button>
      </div>
      <div className="model-service-status" role="status" style={{ marginTop: 4 }}>
        {busy === 'start' && shown === null ? <Typography.Text type="secondary">{t('model_service_starting')}</Typography.Text> : null}
        {busy === 'stop' ? <Typography.Text type="secondary">{t('model_service_stopping')}</Typography.Text> : null}
        {shown !== null && (shown.kind === 'watching' || shown.kind === 'running' || shown.kind === 'not_answering') ? (
          <Typography.Text type={shown.kind === 'running' ? 'success' : 'secondary'}>{tf(OUTCOME_TEXTS[shown.kind], { pid: shown.pid })}</Typography.Text>
        ) : null}
        {shown?.kind === 'stopped' ? <Typography.Text>{t('model_service_stopped')}</Typography.Text> : null}
        {shown?.kind === 'saved' ? <Typography.Text type="success">{t('model_service_saved')}</Typography.Text> : null}
      </div>
      {shown?.kind === 'ended' ? (
        <Alert
          className="model-service-ended"
          type="warning"
          showIcon
          style={{ marginTop: 8 }}
          title={tf('model_service_ended', { detail: shown.failure.detail })}
          description={(
            <span style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
              <Typography.Text className="model-service-log" style={{ flex: 1, minWidth: 0 }}>{tf('model_service_log', { path: shown.failure.log_path })}</Typography.Text>
              <Button size="small" loading={busy === 'folder'} disabled={!idle && busy !== 'folder'} onClick={() => void openLog(shown.failure.log_path)}>
                {t('model_service_open_folder')}
              </Button>
            </span>
          )}
        />
      ) : null}
      {shownProblem !== null ? (
        <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={tf(shownProblem.key, { error: errorDetail(shownProblem.error) })} />
      ) : null}
    </div>
  );
}

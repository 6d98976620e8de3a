// The model server of the text recognition settings, for the engine, host and model as the form
// holds them (saved or not): the check that lists the server's models (choosing one fills the
// model field), the selected model's state, and its load and release where the server does that
// on request. Load and release answer only once the server has finished (or a bounded wait ran
// out), so the section stays busy meanwhile. For a server on this computer, its start and stop
// (`ModelServiceControls`). Nothing shows for the local engine.
import { useCallback, useEffect, useRef, useState } from 'react';
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Typography from 'antd/es/typography';
import { ocrEngineName } from '../client/captureRoad';
import { useClient } from '../client/context';
import { isModelEngine, MODEL_SETTING_KEYS, numCtxOf, type ModelEngine, type ModelServerEntry, type OcrModelState } from '../client/modelOcr';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useErrorDetail } from '../views/useErrorText';
import { useSettingsForm } from './formContext';
import ModelServiceControls, { SERVICE_CHECK_DELAYS } from './ModelServiceControls';

const STATE_TEXTS: Readonly<Record<OcrModelState['state'], TextKey>> = {
  loaded: 'model_server_state_loaded',
  loading: 'model_server_state_loading',
  unloaded: 'model_server_state_unloaded',
};

// What runs now; one thing at a time.
type Busy = 'check' | 'state' | 'load' | 'release' | null;

// A failure, by the step that had it.
interface Problem {
  key: TextKey;
  error: unknown;
}

// The server a list or a state belongs to: a change of any of these makes it old.
const targetOf = (engine: ModelEngine, host: string, model: string) => JSON.stringify([engine, host, model]);

// `serviceCheckDelays`: the pauses before the looks at a started server (shorter in tests).
export default function ModelServerControls({ serviceCheckDelays = SERVICE_CHECK_DELAYS }: { serviceCheckDelays?: readonly number[] }) {
  const form = useSettingsForm();
  const engine = form?.values.ocr_engine;
  if (form === null || !isModelEngine(engine)) return null;
  return <ModelServerSection engine={engine} serviceCheckDelays={serviceCheckDelays} />;
}

function ModelServerSection({ engine, serviceCheckDelays }: { engine: ModelEngine; serviceCheckDelays: readonly number[] }) {
  const client = useClient();
  const { t, tf } = useTexts();
  const errorDetail = useErrorDetail();
  const form = useSettingsForm()!;
  const keys = MODEL_SETTING_KEYS[engine];
  const textValue = (key: string) => {
    const value = form.values[key];
    return typeof value === 'string' ? value : '';
  };
  const host = textValue(keys.host);
  const model = textValue(keys.model);
  const numCtx = engine === 'ollama' ? numCtxOf(form.values.ollama_num_ctx) : undefined;
  const target = targetOf(engine, host, model);
  const server = JSON.stringify([engine, host]);

  const [busy, setBusy] = useState<Busy>(null);
  const [models, setModels] = useState<{ server: string; entries: ModelServerEntry[] } | null>(null);
  const [state, setState] = useState<{ target: string; value: OcrModelState } | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // Each step with its failure sentence; the section is busy until it answers.
  const step = useCallback(async (kind: Exclude<Busy, null>, failure: TextKey, work: () => Promise<void>) => {
    setBusy(kind);
    setProblem(null);
    try {
      await work();
    } catch (error) {
      if (live.current) setProblem({ key: failure, error });
    } finally {
      if (live.current) setBusy(null);
    }
  }, []);

  const readState = useCallback((forModel: string) => step('state', 'model_server_state_failed', async () => {
    const value = await client.getOcrModelState(engine, host, forModel);
    if (live.current) setState({ target: targetOf(engine, host, forModel), value });
  }), [client, engine, host, step]);

  // The state of the model shown when the section opens (or the engine changes), if there is one.
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (opened.current === engine) return;
    opened.current = engine;
    if (model.trim() !== '') void readState(model);
  }, [engine, model, readState]);

  const check = () => step('check', 'model_server_check_failed', async () => {
    const entries = await client.checkModelServer(engine, host);
    if (live.current) setModels({ server, entries });
  });

  const choose = (name: string) => {
    form.change(keys.model, name);
    void readState(name);
  };

  // A load or a release; whatever it ended with, the state shown afterwards is the server's now.
  const change = (kind: 'load' | 'release', failure: TextKey, work: () => Promise<null>) => step(kind, failure, async () => {
    try {
      await work();
    } finally {
      if (live.current) {
        const value = await client.getOcrModelState(engine, host, model).catch(() => null);
        if (live.current) setState(value === null ? null : { target, value });
      }
    }
  });
  const load = () => change('load', 'model_server_load_failed', () => client.loadOcrModel(engine, host, model, numCtx));
  const release = () => change('release', 'model_server_release_failed', () => client.releaseOcrModel(engine, host, model));

  const listed = models !== null && models.server === server ? models.entries : null;
  const shownState = state !== null && state.target === target ? state.value : null;
  const noModel = model.trim() === '';
  const label = ocrEngineName(engine);
  return (
    <section className="model-server" aria-label={tf('model_server_title', { engine: label })} aria-busy={busy !== null} style={{ padding: '10px 0' }}>
      <Typography.Title level={5} style={{ marginTop: 0 }}>{tf('model_server_title', { engine: label })}</Typography.Title>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
        <Button size="small" loading={busy === 'check'} disabled={busy !== null && busy !== 'check'} onClick={() => void check()}>
          {t('model_server_check')}
        </Button>
      </div>
      {listed !== null ? (
        <div className="model-server-models" style={{ marginTop: 8 }}>
          <Typography.Text strong>{t('model_server_models')}</Typography.Text>
          {listed.length === 0 ? (
            <Typography.Paragraph type="secondary" role="status">{t('model_server_none')}</Typography.Paragraph>
          ) : (
            <ul aria-label={t('model_server_models')} style={{ listStyle: 'none', padding: 0, margin: '4px 0' }}>
              {listed.map((entry, index) => (
                <li key={`${index}-${entry.name}`} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '2px 0' }}>
                  <span style={{ flex: 1, minWidth: 0 }}>
                    <Typography.Text code>{entry.name}</Typography.Text>
                    {entry.family !== null ? <Typography.Text type="secondary"> {tf('model_server_family', { family: entry.family })}</Typography.Text> : null}
                    {entry.model_path !== null ? (
                      <Typography.Text type="secondary" ellipsis={{ tooltip: entry.model_path }} style={{ display: 'block' }}>
                        {tf('model_server_path', { path: entry.model_path })}
                      </Typography.Text>
                    ) : null}
                  </span>
                  {entry.name === model ? (
                    <Typography.Text type="success">{t('model_server_in_use')}</Typography.Text>
                  ) : (
                    <Button size="small" type="link" aria-label={tf('model_server_use_named', { name: entry.name })} disabled={busy !== null} onClick={() => choose(entry.name)}>
                      {t('model_server_use')}
                    </Button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap', marginTop: 8 }}>
        <Typography.Text>{t('model_server_state')}:</Typography.Text>
        <Typography.Text strong className="model-server-state" role="status">
          {noModel ? t('model_server_no_model') : t(shownState === null ? 'model_server_state_unknown' : STATE_TEXTS[shownState.state])}
        </Typography.Text>
        <Button size="small" loading={busy === 'state'} disabled={noModel || (busy !== null && busy !== 'state')} onClick={() => void readState(model)}>
          {t('model_server_state_refresh')}
        </Button>
        {shownState !== null && shownState.can_manage && shownState.state !== 'loaded' ? (
          <Button size="small" type="primary" loading={busy === 'load'} disabled={noModel || (busy !== null && busy !== 'load')} onClick={() => void load()}>
            {t('model_server_load')}
          </Button>
        ) : null}
        {shownState !== null && shownState.can_manage && shownState.state === 'loaded' ? (
          <Button size="small" loading={busy === 'release'} disabled={noModel || (busy !== null && busy !== 'release')} onClick={() => void release()}>
            {t('model_server_release')}
          </Button>
        ) : null}
      </div>
      {busy === 'load' || busy === 'release' ? (
        <Typography.Paragraph type="secondary" role="status" aria-busy="true" style={{ margin: '4px 0 0' }}>
          {tf(busy === 'load' ? 'model_server_loading_busy' : 'model_server_releasing_busy', { model })}
        </Typography.Paragraph>
      ) : null}
      {shownState !== null && !shownState.can_manage ? (
        <Typography.Paragraph type="secondary" style={{ margin: '4px 0 0' }}>{t('model_server_unmanaged')}</Typography.Paragraph>
      ) : null}
      {problem !== null ? (
        <Alert type="error" showIcon role="alert" style={{ marginTop: 8 }} title={tf(problem.key, { error: errorDetail(problem.error) })} />
      ) : null}
      <ModelServiceControls engine={engine} host={host} checkDelays={serviceCheckDelays} />
    </section>
  );
}

// The local privacy model in the privacy settings: its status and a download's progress (the bytes
// of the total, the source), the download's start and cancel, the three settings the download reads
// (saved here into the stored record, each on its own), a try of the model on a sample with the
// privacy settings as edited, and the model folders of earlier versions, with their sizes, opened
// in the file manager or removed after a confirmation.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Progress from 'antd/es/progress';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { formatBytes } from '../cleanup/logic';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import {
  downloadSettingsOf,
  isDownloadRunning,
  PRIVACY_MODEL_PHASES,
  statusErrorKey,
  type PrivacyDownloadSettings,
  type PrivacyModelStatus,
  type RetiredModelCache,
  type RetiredModelCacheId,
} from '../client/privacyModel';
import type { Client } from '../client/client';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import { useErrorDetail } from '../views/useErrorText';
import { recordFromForm } from './form';
import TestConnectionRow, { type TestOutcome } from './TestConnectionRow';
import { useSettingsForm, useUnsavedSection, type SettingsFormAccess } from './formContext';

// A labelled control on one line, with a hint under it.
function Row({ label, labelId, hint, children }: { label: string; labelId?: string; hint?: ReactNode; children: ReactNode }) {
  const { token } = theme.useToken();
  return (
    <div className="privacy-model-row" style={{ padding: '4px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <span id={labelId}>{label}</span>
        {children}
      </div>
      {hint !== undefined ? <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{hint}</div> : null}
    </div>
  );
}

function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

// The sentence of a status's error code; a code this version does not know is shown as it is.
function statusErrorText(code: string, texts: Pick<Texts, 't' | 'tf'>): string {
  const key = statusErrorKey(code);
  return key !== undefined ? texts.t(key) : texts.tf('privacy_model_error_unknown', { code });
}

function phaseText(status: PrivacyModelStatus, texts: Texts): string {
  return (PRIVACY_MODEL_PHASES as readonly string[]).includes(status.phase)
    ? texts.t(`privacy_model_phase_${status.phase}` as TextKey)
    : texts.tf('privacy_model_phase_unknown', { phase: String(status.phase) });
}

const codeOf = (error: unknown) => (error instanceof CommandError && typeof error.value === 'string' ? error.value.trim() : null);

// The status as the native side published it last or computes it now. An answer to a read is taken
// only when no event came while it was on its way: the event is the newer word.
function useModelStatus(client: Client) {
  const live = useLive();
  const [status, setStatus] = useState<PrivacyModelStatus | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const heard = useRef(0);
  const read = useCallback(async () => {
    const before = heard.current;
    try {
      const next = await client.privacyModelStatus();
      if (live.current && heard.current === before) {
        setStatus(next);
        setFailure(null);
      }
    } catch (error) {
      if (live.current && heard.current === before) setFailure(error);
    }
  }, [client, live]);
  useEffect(() => {
    const off = client.events.on('privacy-model-status', (next) => {
      heard.current += 1;
      setStatus(next);
      setFailure(null);
    });
    void read();
    return off;
  }, [client, read]);
  return { status, failure, read };
}

function StatusPart({ client, status, failure, read }: { client: Client; status: PrivacyModelStatus | null; failure: unknown; read(): Promise<void> }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const detail = useErrorDetail();
  const live = useLive();
  const { token } = theme.useToken();
  const [asking, setAsking] = useState<'prepare' | 'cancel' | null>(null);
  // A cancel was asked for the download that runs now: its button waits for the download's end.
  const [cancelAsked, setCancelAsked] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const running = isDownloadRunning(status);
  useEffect(() => {
    if (!running) setCancelAsked(false);
  }, [running]);

  const prepare = async () => {
    if (asking !== null) return;
    setAsking('prepare');
    setProblem(null);
    try {
      await client.privacyModelPrepare();
    } catch (error) {
      if (live.current) setProblem(tf('privacy_model_prepare_failed', { error: detail(error) }));
    }
    // Refused busy or started: the status read now shows the download that runs.
    await read();
    if (live.current) setAsking(null);
  };

  const cancel = async () => {
    if (asking !== null) return;
    setAsking('cancel');
    setProblem(null);
    try {
      await client.privacyModelCancel();
      if (live.current) setCancelAsked(true);
    } catch (error) {
      if (live.current) setProblem(tf('privacy_model_cancel_failed', { error: detail(error) }));
    }
    if (live.current) setAsking(null);
  };

  if (status === null && failure !== null) {
    return (
      <Alert
        type="error"
        showIcon
        role="alert"
        title={tf('privacy_model_status_failed', { error: detail(failure) })}
        action={<Button size="small" onClick={() => void read()}>{t('privacy_model_status_retry')}</Button>}
      />
    );
  }
  if (status === null) return <div className="privacy-model-status-reading" aria-busy="true">{t('privacy_model_reading')}</div>;

  const total = status.total_bytes;
  const done = Math.min(status.downloaded_bytes, total);
  const percent = total > 0 ? Math.floor((done * 100) / total) : 0;
  const failed = status.error !== null && (status.phase === 'error' || status.phase === 'cancelled');
  return (
    <div className="privacy-model-status-part">
      <Row label={t('privacy_model_status')}>
        <Typography.Text strong className="privacy-model-phase" role="status">{phaseText(status, texts)}</Typography.Text>
      </Row>
      {running ? (
        <Progress className="privacy-model-progress" percent={percent} size="small" status="active" aria-label={t('privacy_model_progress_label')} />
      ) : null}
      <div style={{ display: 'flex', gap: token.marginSM, flexWrap: 'wrap', color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>
        {total > 0 ? <span className="privacy-model-bytes">{tf('privacy_model_progress', { done: formatBytes(done), total: formatBytes(total) })}</span> : null}
        {status.download_source !== null ? (
          <span className="privacy-model-source">{t(status.download_source === 'hf_mirror' ? 'privacy_model_source_hf_mirror' : 'privacy_model_source_huggingface')}</span>
        ) : null}
      </div>
      {failed ? (
        <Alert
          className="privacy-model-error"
          type={status.phase === 'cancelled' ? 'warning' : 'error'}
          showIcon
          role="alert"
          style={{ marginTop: token.marginXS }}
          title={statusErrorText(status.error!, texts)}
        />
      ) : null}
      <div style={{ display: 'flex', gap: token.marginXS, marginTop: token.marginXS }}>
        {running ? (
          <Button className="privacy-model-cancel" size="small" loading={asking === 'cancel' || cancelAsked} onClick={() => void cancel()}>
            {t(cancelAsked ? 'privacy_model_cancelling' : 'privacy_model_cancel')}
          </Button>
        ) : (
          <Button className="privacy-model-prepare" type="primary" size="small" loading={asking === 'prepare'} onClick={() => void prepare()}>
            {t('privacy_model_prepare')}
          </Button>
        )}
      </div>
      {problem !== null ? (
        <Typography.Text type="danger" role="alert" className="privacy-model-problem" style={{ display: 'block', fontSize: token.fontSizeSM }}>{problem}</Typography.Text>
      ) : null}
    </div>
  );
}

type DownloadKey = keyof PrivacyDownloadSettings;

function DownloadSettingsPart({ form }: { form: SettingsFormAccess }) {
  const { t } = useTexts();
  const live = useLive();
  const ids = useId();
  const { token } = theme.useToken();
  const stored = downloadSettingsOf(form.loaded);
  // The address as typed; null while the field shows the stored one.
  const [typedUrl, setTypedUrl] = useState<string | null>(null);
  const [saving, setSaving] = useState<DownloadKey | null>(null);
  const { notice, show, closeNotice } = useNotice();
  const urlUnsaved = typedUrl !== null && typedUrl !== stored.privacy_model_proxy_url;
  useQuitRisk(urlUnsaved, 'unsaved-settings');
  useUnsavedSection(urlUnsaved, () => (typedUrl === null ? Promise.resolve(true) : save('privacy_model_proxy_url', typedUrl)));

  // True once the value is stored.
  const save = async (key: DownloadKey, value: boolean | string): Promise<boolean> => {
    if (saving !== null) return false;
    setSaving(key);
    closeNotice();
    try {
      await form.saveKeys({ [key]: value });
      if (!live.current) return true;
      if (key === 'privacy_model_proxy_url') setTypedUrl(null);
      show('info', noticeText('privacy_model_download_saved'));
      return true;
    } catch (error) {
      if (live.current) show('error', noticeText('privacy_model_download_save_failed', { error: errorDetailNotice(error) }));
      return false;
    } finally {
      if (live.current) setSaving(null);
    }
  };
  const saveUrl = () => {
    if (urlUnsaved) void save('privacy_model_proxy_url', typedUrl);
  };

  const switchRow = (key: 'privacy_model_china_mirror' | 'privacy_model_proxy_enabled', label: TextKey, hint: TextKey) => (
    <Row label={t(label)} labelId={`${ids}-${key}`} hint={t(hint)}>
      <Switch
        size="small"
        checked={stored[key]}
        loading={saving === key}
        disabled={saving !== null && saving !== key}
        aria-labelledby={`${ids}-${key}`}
        data-setting={key}
        onChange={(on) => void save(key, on)}
      />
    </Row>
  );
  const urlId = `${ids}-url`;
  return (
    <div className="privacy-model-download">
      <Typography.Title level={5} style={{ marginTop: token.marginSM }}>{t('privacy_model_download_title')}</Typography.Title>
      <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t('privacy_model_download_hint')}</div>
      {switchRow('privacy_model_china_mirror', 'privacy_model_china_mirror', 'privacy_model_china_mirror_hint')}
      {switchRow('privacy_model_proxy_enabled', 'privacy_model_proxy_enabled', 'privacy_model_proxy_enabled_hint')}
      <div className="privacy-model-row" style={{ padding: '4px 0' }}>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <label htmlFor={urlId}>{t('privacy_model_proxy_url')}</label>
          <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
            <Input
              id={urlId}
              size="small"
              value={typedUrl ?? stored.privacy_model_proxy_url}
              spellCheck={false}
              autoComplete="off"
              placeholder="http://127.0.0.1:7890"
              disabled={saving === 'privacy_model_proxy_url'}
              data-setting="privacy_model_proxy_url"
              style={{ width: 240 }}
              onChange={(event) => setTypedUrl(event.target.value)}
              onPressEnter={saveUrl}
            />
            <Button className="privacy-model-proxy-save" size="small" loading={saving === 'privacy_model_proxy_url'} disabled={!urlUnsaved || (saving !== null && saving !== 'privacy_model_proxy_url')} onClick={saveUrl}>
              {t('privacy_model_proxy_url_save')}
            </Button>
          </span>
        </div>
        <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t('privacy_model_proxy_url_hint')}</div>
        {urlUnsaved ? <Typography.Text type="warning" className="privacy-model-proxy-unsaved" style={{ fontSize: token.fontSizeSM }}>{t('privacy_model_proxy_url_unsaved')}</Typography.Text> : null}
      </div>
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

const KNOWN_CATEGORIES: ReadonlySet<string> = new Set([
  'private_email', 'private_phone', 'account', 'payment_card', 'ip_address', 'url', 'secret', 'private_address', 'private_date', 'private_person',
]);

function categoryNames(categories: readonly string[], { t }: Pick<Texts, 't'>): string {
  return categories
    .map((c) => (KNOWN_CATEGORIES.has(c) ? t(`privacy_model_category_${c}` as TextKey) : c))
    .join(t('privacy_model_category_separator'));
}

function TryPart({ client, form, after }: { client: Client; form: SettingsFormAccess; after(): void }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const detail = useErrorDetail();
  const live = useLive();
  const { token } = theme.useToken();
  const [testing, setTesting] = useState(false);
  const [outcome, setOutcome] = useState<TestOutcome | null>(null);

  const run = async () => {
    if (testing) return;
    // The privacy settings as the form holds them now, saved or not.
    const config = recordFromForm(form.values, form.loaded).privacy_management;
    if (config === null || typeof config !== 'object' || Array.isArray(config)) {
      setOutcome({ ok: false, text: t('privacy_model_test_no_settings') });
      return;
    }
    setTesting(true);
    setOutcome(null);
    try {
      const result: unknown = await client.privacyManagementTestModel(config);
      const found = result !== null && typeof result === 'object' ? (result as { categories?: unknown }).categories : undefined;
      if (!live.current) return;
      if (Array.isArray(found) && found.every((c) => typeof c === 'string')) {
        setOutcome({ ok: true, text: tf('privacy_model_test_ok', { categories: categoryNames(found, texts) }) });
      } else {
        setOutcome({ ok: false, text: tf('privacy_model_test_failed', { error: t('privacy_model_error_invalid_response') }) });
      }
    } catch (error) {
      if (live.current) setOutcome({ ok: false, text: tf('privacy_model_test_failed', { error: detail(error) }) });
    } finally {
      if (live.current) setTesting(false);
    }
    // A try that found the installed files damaged has made that the model's status.
    after();
  };

  return (
    <div className="privacy-model-test">
      <Typography.Title level={5} style={{ marginTop: token.marginSM }}>{t('privacy_model_test_title')}</Typography.Title>
      <TestConnectionRow classes={{ button: 'privacy-model-test-button', ok: 'privacy-model-test-ok', failed: 'privacy-model-test-failed' }} hint={t('privacy_model_test_hint')} label={t('privacy_model_test')} testing={testing} outcome={outcome} onTest={() => void run()} />
    </div>
  );
}

// A folder of an id this version does not know is named by its id.
const cacheName = (id: RetiredModelCacheId, { t }: Pick<Texts, 't'>): string =>
  id === 'gguf' ? t('privacy_cleanup_name_gguf') : id === 'legacy' ? t('privacy_cleanup_name_legacy') : String(id);

function RetiredCachesPart({ client }: { client: Client }) {
  const texts = useTexts();
  const { t, tf } = texts;
  const detail = useErrorDetail();
  const live = useLive();
  const { token } = theme.useToken();
  const [caches, setCaches] = useState<RetiredModelCache[] | null>(null);
  const [listFailure, setListFailure] = useState<unknown>(null);
  const [busy, setBusy] = useState<{ id: RetiredModelCacheId; what: 'open' | 'remove' } | null>(null);
  const { notice, show, closeNotice } = useNotice();

  const list = useCallback(async () => {
    try {
      const next = await client.privacyRetiredModelCaches();
      if (!live.current) return;
      setCaches(next);
      setListFailure(null);
    } catch (error) {
      if (live.current) setListFailure(error);
    }
  }, [client, live]);
  useEffect(() => {
    void list();
  }, [list]);

  // What a refusal says; a folder that changed since it was listed is listed again.
  const refused = async (error: unknown, sentence: TextKey) => {
    if (codeOf(error) === 'privacy_cleanup_changed') {
      await list();
      if (live.current) show('error', noticeText('privacy_cleanup_error_changed'));
    } else if (live.current) {
      show('error', noticeText(sentence, { error: errorDetailNotice(error) }));
    }
  };

  const open = async (entry: RetiredModelCache) => {
    if (busy !== null) return;
    setBusy({ id: entry.id, what: 'open' });
    closeNotice();
    try {
      await client.privacyOpenRetiredModelFolder(entry.id);
    } catch (error) {
      await refused(error, 'privacy_cleanup_open_failed');
    }
    if (live.current) setBusy(null);
  };

  const remove = async (entry: RetiredModelCache) => {
    if (busy !== null) return;
    setBusy({ id: entry.id, what: 'remove' });
    closeNotice();
    try {
      await client.privacyRemoveRetiredModel(entry.id, entry.token);
      await list();
      if (live.current) show('info', noticeText('privacy_cleanup_removed', { name: (shown) => cacheName(entry.id, shown) }));
    } catch (error) {
      await refused(error, 'privacy_cleanup_remove_failed');
    }
    if (live.current) setBusy(null);
  };

  let body: ReactNode;
  if (caches === null && listFailure !== null) {
    body = <Typography.Text type="danger" role="alert" className="privacy-cleanup-list-failed">{tf('privacy_cleanup_list_failed', { error: detail(listFailure) })}</Typography.Text>;
  } else if (caches === null) {
    body = <div aria-busy="true">{t('privacy_model_reading')}</div>;
  } else if (caches.length === 0) {
    body = <Typography.Text type="secondary" className="privacy-cleanup-none">{t('privacy_cleanup_none')}</Typography.Text>;
  } else {
    body = (
      <ul aria-label={t('privacy_cleanup_title')} style={{ listStyle: 'none', padding: 0, margin: '4px 0' }}>
        {caches.map((entry) => {
          const name = cacheName(entry.id, texts);
          const size = formatBytes(entry.bytes);
          return (
            // Keyed by the token too: a folder listed afresh gets a confirmation of its own, never one
            // left open from the listing before.
            <li key={`${entry.id}:${entry.token}`} className="privacy-cleanup-entry" data-cache={entry.id} style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, padding: '2px 0' }}>
              <span style={{ flex: 1, minWidth: 0 }}>
                <span>{name}</span>
                <Typography.Text type="secondary" className="privacy-cleanup-size"> {size}</Typography.Text>
              </span>
              <Button size="small" aria-label={tf('privacy_cleanup_open_named', { name })} loading={busy?.id === entry.id && busy.what === 'open'} disabled={busy !== null} onClick={() => void open(entry)}>
                {t('privacy_cleanup_open')}
              </Button>
              <Popconfirm
                title={tf('privacy_cleanup_remove_confirm', { name })}
                description={tf('privacy_cleanup_remove_confirm_hint', { size })}
                okText={t('privacy_cleanup_remove_ok')}
                cancelText={t('privacy_cleanup_remove_cancel')}
                okButtonProps={{ danger: true }}
                onConfirm={() => void remove(entry)}
              >
                <Button size="small" danger aria-label={tf('privacy_cleanup_remove_named', { name })} loading={busy?.id === entry.id && busy.what === 'remove'} disabled={busy !== null}>
                  {t('privacy_cleanup_remove')}
                </Button>
              </Popconfirm>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <div className="privacy-cleanup">
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, marginTop: token.marginSM }}>
        <Typography.Title level={5} style={{ margin: 0 }}>{t('privacy_cleanup_title')}</Typography.Title>
        <Button size="small" type="link" className="privacy-cleanup-refresh" disabled={busy !== null} onClick={() => void list()}>{t('privacy_cleanup_refresh')}</Button>
      </div>
      <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{t('privacy_cleanup_hint')}</div>
      {body}
      <InlineNotice notice={notice} onClose={closeNotice} />
    </div>
  );
}

export default function PrivacyModelControls() {
  const form = useSettingsForm();
  if (form === null) return null;
  return <PrivacyModelSection form={form} />;
}

function PrivacyModelSection({ form }: { form: SettingsFormAccess }) {
  const client = useClient();
  const { t } = useTexts();
  const { token } = theme.useToken();
  const { status, failure, read } = useModelStatus(client);
  return (
    <section className="privacy-model" aria-label={t('privacy_model_title')} style={{ padding: '6px 0' }}>
      <Typography.Title level={5} style={{ marginTop: 0 }}>{t('privacy_model_title')}</Typography.Title>
      <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM, marginBottom: token.marginXS }}>{t('privacy_model_intro')}</div>
      <StatusPart client={client} status={status} failure={failure} read={read} />
      <DownloadSettingsPart form={form} />
      <TryPart client={client} form={form} after={() => void read()} />
      <RetiredCachesPart client={client} />
    </section>
  );
}

// The AI-assistant group of the settings window: the assistant's switch, its provider's API key
// (typed, saved with "Save and enable", never shown again: only its masked hint is), a connection
// test of the typed or saved key and model, and the defaults of new conversations (model, deep
// thinking, reasoning effort). Every switch and choice is saved at once through the assistant's
// own command; the page follows the settings when they change elsewhere. A key typed and not
// saved is held as a quit risk, and lives only in the field: never in storage, never in a notice.
// Below them, how many conversations and messages are stored, and the confirmed deletion of all.
import Button from 'antd/es/button';
import AutoComplete from 'antd/es/auto-complete';
import Alert from 'antd/es/alert';
import Input from 'antd/es/input';
import Popconfirm from 'antd/es/popconfirm';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Tag from 'antd/es/tag';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { useClient } from '../client/context';
import { REASONING_EFFORTS, type AiAssistantSettingsPatch, type AiAssistantSettingsView, type ConversationStats, type ReasoningEffort } from '../client/aiAssistant';
import { useTexts, type TextKey } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import { useErrorDetail } from '../views/useErrorText';
import TestConnectionRow, { type TestOutcome } from './TestConnectionRow';
import { hasUnsaved, modelChoices, modelToSave, providerName, saveKeyPatch, testInput, type TypedModel } from './aiAssistant';

// What a save is about, so only its control shows it running.
type Busy = 'key' | 'enabled' | 'model' | 'thinking' | 'effort';

// A labelled control on one line, with a hint under it.
function Row({ label, labelFor, hint, children }: { label: string; labelFor?: string; hint?: ReactNode; children: ReactNode }) {
  const { token } = theme.useToken();
  return (
    <div className="ai-assistant-row" style={{ padding: '4px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        {labelFor !== undefined ? <label htmlFor={labelFor}>{label}</label> : <span>{label}</span>}
        {children}
      </div>
      {hint !== undefined ? <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{hint}</div> : null}
    </div>
  );
}

export default function AiAssistantSection() {
  const client = useClient();
  const { t, tf } = useTexts();
  const shownDetail = useErrorDetail();
  const { token } = theme.useToken();
  const ids = useId();
  const [view, setView] = useState<AiAssistantSettingsView | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [typedKey, setTypedKey] = useState('');
  const [typedModel, setTypedModel] = useState<TypedModel>(null);
  const [busy, setBusy] = useState<Busy | null>(null);
  const [testing, setTesting] = useState(false);
  const [outcome, setOutcome] = useState<TestOutcome | null>(null);
  // A refused key save is shown beside its button, where the person clicked, not at the page's end.
  const [keyError, setKeyError] = useState<string | null>(null);
  const keyErrorRef = useRef<HTMLDivElement | null>(null);
  const { notice, show, closeNotice } = useNotice();
  const live = useRef(true);
  // The model last sent, so Enter followed by the field's blur saves it once.
  const sentModel = useRef<string | null>(null);
  // Saves of this page in flight: their own event can arrive before their answer, and the answer
  // brings the same view together with what the page does with it (the typed key emptied).
  const saving = useRef(0);

  useEffect(() => {
    if (keyError !== null) keyErrorRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [keyError]);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // A new view: a model typed to the value now saved stops being a draft.
  const takeView = useCallback((next: AiAssistantSettingsView) => {
    setView(next);
    setTypedModel((typed) => (typed !== null && typed.trim() === next.model ? null : typed));
  }, []);

  useEffect(() => {
    client.getAiAssistantSettings().then((next) => {
      if (live.current) takeView(next);
    }, (error: unknown) => {
      if (live.current) setLoadError(shownDetail(error));
    });
    return client.events.on('ai-assistant-settings-changed', (next) => {
      if (!live.current || saving.current > 0) return;
      takeView(next);
      setLoadError(null);
    });
  }, [client, takeView, shownDetail]);

  useQuitRisk(hasUnsaved(typedKey, typedModel, view), 'unsaved-settings');

  // Null until the first answer; 'failed' when the counts could not be read (the notice says why).
  const [stats, setStats] = useState<ConversationStats | 'failed' | null>(null);
  const [clearing, setClearing] = useState(false);
  const readStats = useCallback(async () => {
    try {
      const next = await client.getAiAssistantConversationStats();
      if (live.current) setStats(next);
    } catch (error) {
      if (!live.current) return;
      setStats('failed');
      show('error', noticeText('ai_assistant_stats_failed', { error: errorDetailNotice(error) }));
    }
  }, [client, show, tf, shownDetail]);
  useEffect(() => {
    void readStats();
  }, [readStats]);

  // The counts are read again whatever the outcome: a refused deletion may still have stopped turns.
  const clearAll = async () => {
    if (clearing) return;
    setClearing(true);
    closeNotice();
    try {
      const count = await client.clearAiAssistantConversations();
      if (live.current) show('info', noticeText('ai_assistant_cleared', { count }));
    } catch (error) {
      if (live.current) show('error', noticeText('ai_assistant_clear_failed', { error: errorDetailNotice(error) }));
    } finally {
      if (live.current) setClearing(false);
    }
    await readStats();
  };

  // Sends one change; a refusal is shown in the notice and leaves the page as it was. `saved` runs
  // with the new view, in the same update of the page.
  const update = async (what: Busy, patch: AiAssistantSettingsPatch, saved?: () => void) => {
    setBusy(what);
    closeNotice();
    saving.current += 1;
    try {
      const next = await client.updateAiAssistantSettings(patch);
      if (!live.current) return;
      takeView(next);
      saved?.();
    } catch (error) {
      if (!live.current) return;
      if (what === 'key') setKeyError(shownDetail(error));
      else show('error', errorDetailNotice(error));
    } finally {
      saving.current -= 1;
      if (live.current) setBusy(null);
    }
  };

  const saveKey = () => {
    const patch = saveKeyPatch(typedKey);
    if (patch === null || busy !== null || view?.keyStoreProblem !== undefined) return;
    setKeyError(null);
    // The key leaves the field as its hint arrives: the page never shows both.
    void update('key', patch, () => {
      setTypedKey('');
      setOutcome(null);
      show('info', noticeText('ai_assistant_key_saved'));
    });
  };

  const commitModel = (typed: TypedModel) => {
    if (view === null) return;
    if (typed !== null && typed.trim() === '') {
      // A model id cannot be empty: the field shows the saved one again.
      setTypedModel(null);
      return;
    }
    const model = modelToSave(typed, view);
    if (model === null || sentModel.current === model) return;
    sentModel.current = model;
    void update('model', { model }).finally(() => {
      sentModel.current = null;
    });
  };

  const runTest = async () => {
    if (view === null || testing) return;
    setTesting(true);
    setOutcome(null);
    try {
      const result = await client.testAiAssistantConnection(testInput(typedKey, typedModel, view));
      if (!live.current) return;
      setOutcome({ ok: true, text: tf('ai_assistant_test_ok', { provider: providerName(result.provider), model: result.model, latency: result.latencyMs }) });
    } catch (error) {
      if (live.current) setOutcome({ ok: false, text: tf('ai_assistant_test_failed', { error: shownDetail(error) }) });
    } finally {
      if (live.current) setTesting(false);
    }
  };

  if (loadError !== null && view === null) {
    return <Alert type="error" showIcon role="alert" title={t('ai_assistant_load_failed')} description={loadError} />;
  }
  if (view === null) return <div className="ai-assistant-loading" aria-busy="true">{t('ai_assistant_reading')}</div>;

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const keyId = `${ids}-key`;
  const keyHintId = `${ids}-key-hint`;
  const modelId = `${ids}-model`;
  const modelValue = typedModel ?? view.model;
  const keyTyped = typedKey.trim() !== '';
  // A saved key may be behind a keyring that cannot be read: it is out of reach, not missing, and
  // a key saved now would go beside it (the native side refuses that too), so none is offered
  // until the keyring answers.
  const keyUnreadable = view.keyStoreProblem !== undefined;
  const keyPlaceholder: TextKey = keyUnreadable
    ? (view.keyStoreProblem === 'locked' ? 'ai_assistant_key_placeholder_locked' : 'ai_assistant_key_placeholder_unavailable')
    : view.hasApiKey ? 'ai_assistant_key_placeholder_replace' : 'ai_assistant_key_placeholder_new';
  const options = modelChoices(view).map((choice) => {
    const info = view.availableModels.find((m) => m.id === choice.id);
    return {
      value: choice.id,
      label: (
        <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXXS }}>
          <span>{choice.id}</span>
          {choice.recommended ? <Tag color="success" style={{ marginInlineEnd: 0 }}>{t('ai_assistant_model_recommended')}</Tag> : null}
          {info?.supportsVision ? <Tag style={{ marginInlineEnd: 0 }}>{t('ai_assistant_model_vision')}</Tag> : null}
          {!choice.listed ? <Tag style={{ marginInlineEnd: 0 }}>{t('ai_assistant_model_custom')}</Tag> : null}
        </span>
      ),
    };
  });

  return (
    <section className="ai-assistant-section" aria-label={t('ai_assistant_title')} style={{ display: 'flex', flexDirection: 'column' }}>
      <div style={muted}>{t('ai_assistant_intro')}</div>

      <Row label={t('ai_assistant_enabled')} hint={t('ai_assistant_enabled_hint')}>
        <Switch
          size="small"
          checked={view.enabled}
          loading={busy === 'enabled'}
          disabled={busy !== null && busy !== 'enabled'}
          aria-label={t('ai_assistant_enabled')}
          onChange={(on) => void update('enabled', { enabled: on })}
        />
      </Row>
      <Row label={t('ai_assistant_provider')}>
        <Typography.Text className="ai-assistant-provider">{providerName(view.activeProvider)}</Typography.Text>
      </Row>

      <div className="ai-assistant-key" style={{ padding: '4px 0' }}>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <label htmlFor={keyId}>{t('ai_assistant_api_key')}</label>
          <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
            <Input
              id={keyId}
              type="password"
              size="small"
              value={typedKey}
              autoComplete="off"
              spellCheck={false}
              aria-describedby={keyHintId}
              placeholder={t(keyPlaceholder)}
              disabled={keyUnreadable}
              style={{ width: 260 }}
              onChange={(event) => {
                setTypedKey(event.target.value);
                setOutcome(null);
                setKeyError(null);
              }}
              onPressEnter={saveKey}
            />
            <Button className="ai-assistant-save-key" type="primary" size="small" loading={busy === 'key'} disabled={keyUnreadable || !keyTyped || (busy !== null && busy !== 'key')} onClick={saveKey}>
              {t('ai_assistant_save_enable')}
            </Button>
          </span>
        </div>
        {keyError !== null ? (
          <div ref={keyErrorRef} className="ai-assistant-key-error" role="alert" style={{ color: token.colorError, fontSize: token.fontSizeSM, textAlign: 'end' }}>
            {keyError}
          </div>
        ) : null}
        <div id={keyHintId} style={muted}>
          <div className="ai-assistant-key-hint">
            {keyUnreadable
              ? t(view.keyStoreProblem === 'locked' ? 'ai_assistant_keyring_locked_hint' : 'ai_assistant_keyring_unavailable_hint')
              : view.hasApiKey && view.apiKeyHint !== null ? tf('ai_assistant_key_hint', { hint: view.apiKeyHint }) : t('ai_assistant_key_none')}
          </div>
          <div>{t('ai_assistant_key_never_shown')}</div>
          {keyTyped ? <Typography.Text type="warning" className="ai-assistant-key-unsaved" style={{ fontSize: token.fontSizeSM }}>{t('ai_assistant_key_unsaved')}</Typography.Text> : null}
        </div>
      </div>

      <div className="ai-assistant-test" style={{ padding: '4px 0' }}>
        <TestConnectionRow classes={{ button: 'ai-assistant-test-button', ok: 'ai-assistant-test-ok', failed: 'ai-assistant-test-failed' }} hint={t('ai_assistant_test_hint')} label={t('ai_assistant_test')} testing={testing} outcome={outcome} onTest={() => void runTest()} />
      </div>

      <Row label={t('ai_assistant_model')} labelFor={modelId} hint={t('ai_assistant_model_hint')}>
        <AutoComplete
          id={modelId}
          size="small"
          value={modelValue}
          options={options}
          disabled={busy === 'model'}
          aria-label={t('ai_assistant_model')}
          style={{ width: 260 }}
          popupMatchSelectWidth={false}
          onChange={(next: string) => {
            setTypedModel(next);
            setOutcome(null);
          }}
          onSelect={(next: string) => {
            setTypedModel(next);
            commitModel(next);
          }}
          onBlur={() => commitModel(typedModel)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') commitModel(typedModel);
          }}
        />
      </Row>
      <Row label={t('ai_assistant_thinking')} hint={t('ai_assistant_thinking_hint')}>
        <Switch
          size="small"
          checked={view.thinkingEnabled}
          loading={busy === 'thinking'}
          disabled={busy !== null && busy !== 'thinking'}
          aria-label={t('ai_assistant_thinking')}
          onChange={(on) => void update('thinking', { thinkingEnabled: on })}
        />
      </Row>
      <Row label={t('ai_assistant_effort')} hint={t('ai_assistant_effort_hint')}>
        <Select<ReasoningEffort>
          size="small"
          value={view.reasoningEffort}
          loading={busy === 'effort'}
          disabled={!view.thinkingEnabled || (busy !== null && busy !== 'effort')}
          aria-label={t('ai_assistant_effort')}
          style={{ minWidth: 120 }}
          options={REASONING_EFFORTS.map((effort) => ({ value: effort, label: t(`ai_assistant_effort_${effort}` as TextKey) }))}
          onChange={(effort) => void update('effort', { reasoningEffort: effort })}
        />
      </Row>

      <Row label={t('ai_assistant_history')} hint={t('ai_assistant_stats_hint')}>
        <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
          <Typography.Text className="ai-assistant-stats">
            {stats === null ? t('ai_assistant_reading') : stats === 'failed' ? '—' : tf('ai_assistant_stats', { conversations: stats.conversationCount, messages: stats.messageCount })}
          </Typography.Text>
          <Popconfirm
            title={t('ai_assistant_clear_confirm')}
            description={t('ai_assistant_clear_confirm_hint')}
            okText={t('ai_assistant_clear_confirm_ok')}
            cancelText={t('ai_assistant_clear_cancel')}
            okButtonProps={{ danger: true }}
            onConfirm={() => void clearAll()}
          >
            <Button className="ai-assistant-clear" size="small" danger loading={clearing}>{t('ai_assistant_clear_all')}</Button>
          </Popconfirm>
        </span>
      </Row>

      <div style={{ marginTop: token.marginXS }}>
        <InlineNotice notice={notice} onClose={closeNotice} />
      </div>
    </section>
  );
}

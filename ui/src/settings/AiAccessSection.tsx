// The AI-access group of the settings window: whether outside AI clients may reach the local
// endpoint and on which port, the configuration to paste into such a client, what they may see and
// do, which records stay hidden from them, how many records one listing gives, which folders they
// may touch, and how many records they can see now. Everything on the page is saved in one step by
// its own Save; the page follows the settings when they change elsewhere (a token reset, realtime
// text) and keeps unsaved edits meanwhile. The token is fetched only to be shown or copied, and is
// dropped again when hidden. The settings state diagnosis switch belongs to the assistant's
// settings: it is saved at once through their own command, apart from the page's Save.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import InputNumber from 'antd/es/input-number';
import Modal from 'antd/es/modal';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Tag from 'antd/es/tag';
import Typography from 'antd/es/typography';
import theme from 'antd/es/theme';
import { useCallback, useEffect, useId, useMemo, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { useClient } from '../client/context';
import { CommandError, errorDetail } from '../client/errors';
import type { AiRecordCounts, AiRecordQueryLimits, DeviceTransferSettingsView, McpClientConfig } from '../client/automation';
import type { AiAssistantSettingsView } from '../client/aiAssistant';
import type { TagUsage } from '../client/types';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import { useUnsavedSection } from './formContext';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import InlineNotice, { errorDetailNotice, noticeText, useNotice } from '../views/InlineNotice';
import { loadView } from '../views/viewLoader';
import {
  chartDays,
  clientConfigText,
  configureChange,
  dayRangeWindow,
  draftChanged,
  draftOf,
  draftProblems,
  excludedFolderEntry,
  grantOf,
  GRANT_GROUPS,
  LIMIT_MAX,
  LIMIT_MIN,
  maskedClientConfig,
  QUERY_LIMIT_KEYS,
  refusalFieldOf,
  TOKEN_PLACEHOLDER,
  windowDays,
  withFolder,
  withGrant,
  type AiAccessDraft,
  type AiAccessField,
  type DraftProblem,
  type GrantPath,
} from './aiAccess';
import type { AiRecordChartProps } from './AiRecordChart';
import DayField from './DayField';

export type AiRecordChartModule = { default: ComponentType<AiRecordChartProps> };
const loadChart = () => loadView('AiRecordChart') as unknown as Promise<AiRecordChartModule>;
let fetchedChart: Promise<AiRecordChartModule> | null = null;

// The received pseudo folder of the counts' folder list.
const RECEIVED_FOLDER = 'tovaline:received/';

const grantKey = (path: GrantPath) => `ai_access_grant_${path.replace('.', '_')}` as TextKey;
const limitKey = (key: keyof AiRecordQueryLimits) => `ai_access_kind_${key}` as TextKey;

function problemText(problem: DraftProblem, texts: Texts): string {
  if (problem.kind === 'required') return texts.t('settings_error_required');
  if (problem.kind === 'whole') return texts.t('settings_error_whole');
  return texts.tf('settings_error_range', { min: problem.min, max: problem.max });
}

function Heading({ children }: { children: ReactNode }) {
  const { token } = theme.useToken();
  return <h3 style={{ margin: `${token.marginSM}px 0 ${token.marginXXS}px`, fontSize: token.fontSize }}>{children}</h3>;
}

// A labelled control on one line, with the refusal or problem of its field under it.
function Row({ label, children, hint }: { label: string; children: ReactNode; hint?: string }) {
  const { token } = theme.useToken();
  return (
    <div className="ai-access-row" style={{ padding: '4px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <span>{label}</span>
        {children}
      </div>
      {hint !== undefined ? <div style={{ color: token.colorTextSecondary, fontSize: token.fontSizeSM }}>{hint}</div> : null}
    </div>
  );
}

// A list of what the filter hides (tags, folders), picked from the known ones.
function ExclusionSelect({ label, value, options, onChange }: {
  label: string;
  value: string[];
  options: Array<{ value: string; label: string }>;
  onChange(next: string[]): void;
}) {
  const { t } = useTexts();
  return (
    <Select<string[]>
      mode="multiple"
      size="small"
      allowClear
      value={value}
      aria-label={label}
      placeholder={t('ai_access_none')}
      style={{ minWidth: 240, maxWidth: 320 }}
      optionFilterProp="label"
      options={options}
      onChange={onChange}
    />
  );
}

function FieldError({ id, text }: { id: string; text: string | undefined }) {
  if (text === undefined) return null;
  return (
    <Typography.Text type="danger" id={id} role="alert" className="ai-access-field-error" style={{ display: 'block', fontSize: 12 }}>
      {text}
    </Typography.Text>
  );
}

export default function AiAccessSection({ load = loadChart }: { load?: () => Promise<AiRecordChartModule> }) {
  const client = useClient();
  const texts = useTexts();
  const { t, tf } = texts;
  const errorText = useErrorText();
  const shownDetail = useErrorDetail();
  const { token } = theme.useToken();
  const ids = useId();
  const [view, setView] = useState<DeviceTransferSettingsView | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [draft, setDraft] = useState<AiAccessDraft | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Partial<Record<AiAccessField, string>>>({});
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // The configuration with its token, only while shown.
  const [revealed, setRevealed] = useState<McpClientConfig | null>(null);
  const [configNote, setConfigNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [confirmingReset, setConfirmingReset] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [counts, setCounts] = useState<AiRecordCounts | null>(null);
  const [countsError, setCountsError] = useState<string | null>(null);
  const [countsSerial, setCountsSerial] = useState(0);
  const [tags, setTags] = useState<TagUsage[]>([]);
  const [Chart, setChart] = useState<ComponentType<AiRecordChartProps> | null>(null);
  const [chartFailed, setChartFailed] = useState(false);
  const viewRef = useRef<DeviceTransferSettingsView | null>(null);
  const live = useRef(true);
  // The assistant's settings, for the diagnosis switch alone.
  const [assistant, setAssistant] = useState<AiAssistantSettingsView | null>(null);
  const [diagnosisSaving, setDiagnosisSaving] = useState(false);
  const diagnosisNotice = useNotice();

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // A new view: the form follows it unless it holds edits of its own, which are kept.
  const takeView = useCallback((next: DeviceTransferSettingsView, replaceDraft: boolean) => {
    const before = viewRef.current;
    viewRef.current = next;
    setView(next);
    setDraft((draft) => (replaceDraft || draft === null || before === null || !draftChanged(draft, before) ? draftOf(next) : draft));
  }, []);

  useEffect(() => {
    client.getDeviceTransferSettings().then((next) => {
      if (live.current) takeView(next, false);
    }, (error: unknown) => {
      if (live.current) setLoadError(shownDetail(error));
    });
    const off = client.events.on('device-transfer-settings-changed', (next) => {
      if (!live.current) return;
      takeView(next, false);
      setCountsSerial((n) => n + 1);
    });
    const offAssistant = client.events.on('ai-assistant-settings-changed', (next) => {
      if (live.current) setAssistant(next);
    });
    client.getAiAssistantSettings().then((next) => {
      if (live.current) setAssistant(next);
    }, (error: unknown) => {
      if (live.current) diagnosisNotice.show('error', noticeText('ai_access_diagnosis_load_failed', { error: errorDetailNotice(error) }));
    });
    client.listTags().then((list) => {
      if (live.current) setTags(list);
    }, () => {
      // Without the tag names the excluded tags are shown by their ids.
    });
    return () => {
      off();
      offAssistant();
    };
  }, [client, takeView, shownDetail, tf, diagnosisNotice.show]);

  useEffect(() => {
    let current = true;
    client.getDeviceTransferAiRecordCounts().then((next) => {
      if (!current) return;
      setCounts(next);
      setCountsError(null);
    }, (error: unknown) => {
      if (current) setCountsError(shownDetail(error));
    });
    return () => {
      current = false;
    };
  }, [client, countsSerial, shownDetail]);

  // The chart's chunk, once there is something to draw.
  useEffect(() => {
    if (counts === null || Chart !== null) return undefined;
    let current = true;
    const shared = load === loadChart;
    const next = (shared ? fetchedChart : null) ?? load();
    if (shared) fetchedChart = next;
    next.then((module) => {
      if (current) setChart(() => module.default);
    }, () => {
      if (shared && fetchedChart === next) fetchedChart = null;
      if (current) setChartFailed(true);
    });
    return () => {
      current = false;
    };
  }, [counts, Chart, load]);

  const dirty = view !== null && draft !== null && draftChanged(draft, view);
  useQuitRisk(dirty, 'unsaved-settings');
  useUnsavedSection(dirty, () => save());

  const edit = (field: AiAccessField | null, change: (draft: AiAccessDraft) => AiAccessDraft) => {
    setDraft((before) => (before === null ? before : change(before)));
    setSaved(false);
    if (field !== null) {
      setFieldErrors((before) => {
        if (!Object.hasOwn(before, field) && !Object.hasOwn(before, 'form')) return before;
        const { [field]: _gone, form: _form, ...rest } = before;
        return rest;
      });
    }
  };

  // True once the draft is stored.
  const save = async (): Promise<boolean> => {
    if (draft === null || saving) return false;
    setSaved(false);
    const problems = draftProblems(draft);
    if (problems.length > 0) {
      const shown: Partial<Record<AiAccessField, string>> = {};
      for (const problem of problems) {
        const text = problemText(problem, texts);
        shown[problem.field] ??= problem.key !== undefined ? `${t(limitKey(problem.key))}: ${text}` : text;
      }
      setFieldErrors(shown);
      return false;
    }
    setSaving(true);
    setFieldErrors({});
    try {
      const next = await client.configureDeviceTransferAi(configureChange(draft));
      if (!live.current) return true;
      takeView(next, true);
      setSaved(true);
      setCountsSerial((n) => n + 1);
      // A token shown for the old port names an old address.
      setRevealed(null);
      return true;
    } catch (error) {
      if (!live.current) return false;
      const field = refusalFieldOf(error instanceof CommandError ? error.value : error);
      setFieldErrors({ [field]: errorText(error) });
      return false;
    } finally {
      if (live.current) setSaving(false);
    }
  };

  const showToken = async () => {
    setConfigNote(null);
    if (revealed !== null) {
      setRevealed(null);
      return;
    }
    try {
      const config = await client.getDeviceTransferAiConfig();
      if (live.current) setRevealed(config);
    } catch (error) {
      if (live.current) setConfigNote({ ok: false, text: tf('ai_access_config_failed', { error: shownDetail(error) }) });
    }
  };

  const copyConfig = async () => {
    setConfigNote(null);
    try {
      const config = revealed ?? (await client.getDeviceTransferAiConfig());
      await client.writeClipboardText(clientConfigText(config));
      if (live.current) setConfigNote({ ok: true, text: t('ai_access_config_copied') });
    } catch (error) {
      if (live.current) setConfigNote({ ok: false, text: tf('ai_access_config_failed', { error: shownDetail(error) }) });
    }
  };

  const resetToken = async () => {
    setConfirmingReset(false);
    setResetting(true);
    setConfigNote(null);
    try {
      const next = await client.resetDeviceTransferAiToken();
      if (!live.current) return;
      takeView(next, false);
      setRevealed(null);
      setConfigNote({ ok: true, text: t('ai_access_token_reset_done') });
    } catch (error) {
      if (live.current) setConfigNote({ ok: false, text: tf('ai_access_token_reset_failed', { error: shownDetail(error) }) });
    } finally {
      if (live.current) setResetting(false);
    }
  };

  const switchDiagnosis = async (allowSettingsDiagnosis: boolean) => {
    if (diagnosisSaving) return;
    setDiagnosisSaving(true);
    diagnosisNotice.closeNotice();
    try {
      const next = await client.updateAiAssistantSettings({ allowSettingsDiagnosis });
      if (live.current) setAssistant(next);
    } catch (error) {
      if (live.current) diagnosisNotice.show('error', errorDetailNotice(error));
    } finally {
      if (live.current) setDiagnosisSaving(false);
    }
  };

  const addFolder = () => {
    const last = draft?.allowedFolders.at(-1);
    client.chooseDataFolder(t('ai_access_folder_choose_title'), last).then((chosen) => {
      if (live.current && chosen !== null) edit('allowedFolders', (d) => ({ ...d, allowedFolders: withFolder(d.allowedFolders, chosen) }));
    }, (error: unknown) => {
      if (live.current) setFieldErrors((before) => ({ ...before, allowedFolders: tf('ai_access_folder_choose_failed', { error: shownDetail(error) }) }));
    });
  };

  const chart = useMemo(() => (counts === null ? [] : chartDays(counts.timeline)), [counts]);

  const tagOptions = useMemo(() => {
    const known = new Map(tags.map((tag) => [tag.id, tag.name]));
    const options = tags.map((tag) => ({ value: tag.id, label: tag.name }));
    for (const id of draft?.recordFilter.excludedTagIds ?? []) if (!known.has(id)) options.push({ value: id, label: id });
    return options;
  }, [tags, draft?.recordFilter.excludedTagIds]);

  const folderLabel = useCallback((path: string, count?: number) => {
    const name = path === RECEIVED_FOLDER ? t('ai_access_folder_received') : path === '' ? t('ai_access_folder_none') : path;
    return count === undefined ? name : tf('ai_access_folder_count', { folder: name, count });
  }, [t, tf]);

  const folderOptions = useMemo(() => {
    const listed = counts?.referenceFolders ?? [];
    const options = listed.map((f) => ({ value: f.path, label: folderLabel(f.path, f.count) }));
    const known = new Set(listed.map((f) => f.path));
    for (const path of draft?.recordFilter.excludedReferenceFolders ?? []) if (!known.has(path)) options.push({ value: path, label: folderLabel(path) });
    return options;
  }, [counts, draft?.recordFilter.excludedReferenceFolders, folderLabel]);

  if (loadError !== null) {
    return <Alert type="error" showIcon role="alert" title={t('ai_access_load_failed')} description={loadError} />;
  }
  if (view === null || draft === null) return <div className="ai-access-loading" aria-busy="true">{t('ai_access_reading')}</div>;

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const errorId = (field: AiAccessField) => `${ids}-${field}-error`;
  const filesNoteId = `${ids}-files-note`;
  const described = (field: AiAccessField) => (fieldErrors[field] !== undefined ? { 'aria-invalid': true, 'aria-describedby': errorId(field) } : {});
  const filter = draft.recordFilter;
  const setFilter = (change: Partial<typeof filter>) => edit('recordFilter', (d) => ({ ...d, recordFilter: { ...d.recordFilter, ...change } }));
  const days = windowDays(filter.fromMs, filter.toMs);
  const config = revealed ?? maskedClientConfig(view.endpoint);
  const configText = { margin: 0, padding: 0, fontFamily: token.fontFamilyCode, fontSize: token.fontSizeSM, whiteSpace: 'pre-wrap', wordBreak: 'break-all' } as const;

  return (
    <section className="ai-access-section" aria-label={t('ai_access_title')} style={{ display: 'flex', flexDirection: 'column' }}>
      <div style={muted}>{t('ai_access_intro')}</div>

      <Heading>{t('ai_access_endpoint_title')}</Heading>
      <div data-ai-field="enabled">
        <Row label={t('ai_access_enabled')}>
          <Switch size="small" checked={draft.enabled} aria-label={t('ai_access_enabled')} onChange={(on) => edit('port', (d) => ({ ...d, enabled: on }))} />
        </Row>
      </div>
      {/* The number boxes take no bounds: a value out of range is kept as typed and named at its
          field when saving, rather than silently replaced. */}
      <div data-ai-field="port">
        <Row label={t('ai_access_port')}>
          <InputNumber
            size="small"
            value={draft.port}
            precision={0}
            controls={false}
            status={fieldErrors.port !== undefined ? 'error' : undefined}
            aria-label={t('ai_access_port')}
            {...described('port')}
            style={{ width: 110 }}
            onChange={(next) => edit('port', (d) => ({ ...d, port: typeof next === 'number' ? next : null }))}
          />
        </Row>
        <FieldError id={errorId('port')} text={fieldErrors.port} />
      </div>
      <Row label={t('ai_access_address')}>
        <Typography.Text code className="ai-access-endpoint">{view.endpoint}</Typography.Text>
      </Row>
      <Row label={t('ai_access_state')}>
        <Tag className="ai-access-running" color={view.running ? 'success' : 'default'} style={{ marginInlineEnd: 0 }}>
          {t(view.running ? 'ai_access_running' : 'ai_access_stopped')}
        </Tag>
      </Row>
      {view.error !== null ? (
        <Alert
          className="ai-access-launch-error"
          type="warning"
          showIcon
          title={t('ai_access_start_failed')}
          description={errorDetail(new CommandError('', view.error), texts)}
        />
      ) : null}

      <Heading>{t('ai_access_client_title')}</Heading>
      {view.aiEnabled ? (
        <>
          <div style={muted}>{t('ai_access_client_hint')}</div>
          {/* The box is as tall as the configuration with a whole token in it, shown or not (an
              unseen copy with a token's length beside the text): showing the token moves nothing. */}
          <div className="ai-access-config-box" style={{
            display: 'grid', margin: `${token.marginXXS}px 0`, padding: token.paddingXS, background: token.colorFillTertiary,
            borderRadius: token.borderRadius,
          }}>
            <pre className="ai-access-config" aria-label={t('ai_access_client_title')} style={{ ...configText, gridArea: '1 / 1' }}>
              {clientConfigText(config)}
            </pre>
            <pre aria-hidden="true" style={{ ...configText, gridArea: '1 / 1', visibility: 'hidden', userSelect: 'none' }}>
              {clientConfigText(maskedClientConfig(view.endpoint, TOKEN_PLACEHOLDER))}
            </pre>
          </div>
          <div style={{ display: 'flex', gap: token.marginXS }}>
            {/* As wide as the wider of its two labels: the buttons beside it stay put. */}
            <Button size="small" aria-label={t(revealed !== null ? 'ai_access_token_hide' : 'ai_access_token_show')} onClick={() => void showToken()}>
              <span className="stable-label">
                {(['ai_access_token_show', 'ai_access_token_hide'] as const).map((key) => (
                  <span key={key} aria-hidden="true" className={(revealed !== null) === (key === 'ai_access_token_hide') ? undefined : 'stable-label-ghost'}>{t(key)}</span>
                ))}
              </span>
            </Button>
            <Button size="small" onClick={() => void copyConfig()}>{t('ai_access_config_copy')}</Button>
            <Button size="small" className="ai-access-token-reset" danger disabled={resetting} onClick={() => setConfirmingReset(true)}>{t('ai_access_token_reset')}</Button>
          </div>
        </>
      ) : (
        <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS }}>
          <span style={muted}>{t('ai_access_client_off')}</span>
          {/* Switched off there may be no token yet, and no client relies on one: not a warning. */}
          <Button size="small" className="ai-access-token-reset" disabled={resetting} onClick={() => setConfirmingReset(true)}>{t('ai_access_token_reset')}</Button>
        </div>
      )}
      {configNote !== null ? (
        <Typography.Text type={configNote.ok ? 'success' : 'danger'} role={configNote.ok ? 'status' : 'alert'} className="ai-access-config-note" style={{ fontSize: 12 }}>
          {configNote.text}
        </Typography.Text>
      ) : null}

      <Heading>{t('ai_access_grants_title')}</Heading>
      <div style={muted}>{t('ai_access_grants_hint')}</div>
      {GRANT_GROUPS.map(({ group, grants }) => (
        <fieldset key={group} className="ai-access-grants" data-grant-group={group} style={{ border: 'none', margin: 0, padding: `${token.paddingXXS}px 0` }}>
          <legend style={{ fontWeight: token.fontWeightStrong, fontSize: token.fontSizeSM, padding: 0 }}>{t(`ai_access_group_${group}` as TextKey)}</legend>
          {grants.map((path) => (
            <Row key={path} label={t(grantKey(path))}>
              <Switch
                size="small"
                checked={grantOf(draft.permissions, path)}
                aria-label={t(grantKey(path))}
                data-grant={path}
                onChange={(on) => edit(null, (d) => ({ ...d, permissions: withGrant(d.permissions, path, on) }))}
              />
            </Row>
          ))}
        </fieldset>
      ))}

      <div data-ai-field="diagnosis">
        <Row label={t('ai_access_diagnosis')} hint={t('ai_access_diagnosis_hint')}>
          <Switch
            size="small"
            checked={assistant?.allowSettingsDiagnosis ?? false}
            loading={diagnosisSaving}
            disabled={assistant === null}
            aria-label={t('ai_access_diagnosis')}
            onChange={(on) => void switchDiagnosis(on)}
          />
        </Row>
        <InlineNotice notice={diagnosisNotice.notice} onClose={diagnosisNotice.closeNotice} />
      </div>

      <Heading>{t('ai_access_filter_title')}</Heading>
      <div data-ai-field="recordFilter">
        <Row label={t('ai_access_private')}>
          <Select<'exclude' | 'redact'>
            size="small"
            value={filter.privateRecords}
            aria-label={t('ai_access_private')}
            style={{ minWidth: 200 }}
            popupMatchSelectWidth={false}
            options={[
              { value: 'exclude', label: t('ai_access_private_exclude') },
              { value: 'redact', label: t('ai_access_private_redact') },
            ]}
            onChange={(next) => setFilter({ privateRecords: next })}
          />
        </Row>
        {(['excludeFavorites', 'excludeGrouped', 'excludeArchived'] as const).map((key) => (
          <Row key={key} label={t(`ai_access_${key}` as TextKey)}>
            <Switch size="small" checked={filter[key]} aria-label={t(`ai_access_${key}` as TextKey)} onChange={(on) => setFilter({ [key]: on })} />
          </Row>
        ))}
        <Row label={t('ai_access_excluded_tags')}>
          <ExclusionSelect label={t('ai_access_excluded_tags')} value={filter.excludedTagIds} options={tagOptions}
            onChange={(next) => setFilter({ excludedTagIds: next })} />
        </Row>
        <Row label={t('ai_access_date_range')} hint={t('ai_access_date_range_hint')}>
          <span style={{ display: 'flex', alignItems: 'center', gap: token.marginXXS }}>
            <DayField label={t('ai_access_date_from')} value={days.first} width={140} {...(days.last !== null ? { max: days.last } : {})}
              onChange={(day) => setFilter(dayRangeWindow(day, days.last))} />
            <span aria-hidden="true">–</span>
            <DayField label={t('ai_access_date_to')} value={days.last} width={140} {...(days.first !== null ? { min: days.first } : {})}
              onChange={(day) => setFilter(dayRangeWindow(days.first, day))} />
          </span>
        </Row>
        <Row label={t('ai_access_excluded_folders')} hint={t('ai_access_excluded_folders_hint')}>
          <ExclusionSelect label={t('ai_access_excluded_folders')} value={filter.excludedReferenceFolders} options={folderOptions}
            onChange={(next) => setFilter({ excludedReferenceFolders: next.map(excludedFolderEntry) })} />
        </Row>
        <FieldError id={errorId('recordFilter')} text={fieldErrors.recordFilter} />
      </div>

      <Heading>{t('ai_access_limits_title')}</Heading>
      <div style={muted}>{tf('ai_access_limits_hint', { min: LIMIT_MIN, max: LIMIT_MAX })}</div>
      <div data-ai-field="recordQueryLimits">
        {QUERY_LIMIT_KEYS.map((key) => (
          <Row key={key} label={t(limitKey(key))}>
            <InputNumber
              size="small"
              value={draft.recordQueryLimits[key]}
              precision={0}
              status={fieldErrors.recordQueryLimits !== undefined ? 'error' : undefined}
              aria-label={tf('ai_access_limit_of', { kind: t(limitKey(key)) })}
              {...described('recordQueryLimits')}
              style={{ width: 110 }}
              onChange={(next) => edit('recordQueryLimits', (d) => ({
                ...d, recordQueryLimits: { ...d.recordQueryLimits, [key]: typeof next === 'number' ? next : null },
              }))}
            />
          </Row>
        ))}
        <FieldError id={errorId('recordQueryLimits')} text={fieldErrors.recordQueryLimits} />
      </div>

      <Heading>{t('ai_access_files_title')}</Heading>
      <Row label={t('ai_access_restrict')}>
        <Switch size="small" checked={draft.restrictFileAccess} aria-label={t('ai_access_restrict')} aria-describedby={filesNoteId}
          onChange={(on) => edit(null, (d) => ({ ...d, restrictFileAccess: on }))} />
      </Row>
      <div id={filesNoteId} className="ai-access-files-note" style={muted}>{t('ai_access_files_enforced')}</div>
      {draft.restrictFileAccess ? null : (
        <Alert className="ai-access-files-unrestricted" type="warning" showIcon title={t('ai_access_files_unrestricted')} style={{ marginBlock: token.marginXXS }} />
      )}
      <div data-ai-field="allowedFolders">
        <div style={muted}>{t('ai_access_folders')}</div>
        {draft.allowedFolders.length === 0 ? <div style={muted}>{t('ai_access_folders_none')}</div> : (
          <ul className="ai-access-folders" aria-label={t('ai_access_folders')} style={{ listStyle: 'none', margin: 0, padding: 0 }}>
            {draft.allowedFolders.map((folder) => (
              <li key={folder} style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 8, padding: '2px 0' }}>
                <Typography.Text code>{folder}</Typography.Text>
                <Button size="small" type="text" aria-label={tf('ai_access_folder_remove', { folder })}
                  onClick={() => edit('allowedFolders', (d) => ({ ...d, allowedFolders: d.allowedFolders.filter((f) => f !== folder) }))}>
                  {t('ai_access_remove')}
                </Button>
              </li>
            ))}
          </ul>
        )}
        <Button size="small" style={{ marginTop: token.marginXXS }} onClick={addFolder} {...described('allowedFolders')}>{t('ai_access_folder_add')}</Button>
        <FieldError id={errorId('allowedFolders')} text={fieldErrors.allowedFolders} />
      </div>

      <Heading>{t('ai_access_counts_title')}</Heading>
      <div style={muted}>{t('ai_access_counts_hint')}</div>
      {countsError !== null ? <Alert type="error" showIcon title={t('ai_access_counts_failed')} description={countsError} /> : counts === null ? (
        <div style={muted}>{t('ai_access_reading')}</div>
      ) : (
        <>
          <div className="ai-access-counts" style={{ display: 'flex', gap: token.marginLG, padding: `${token.paddingXXS}px 0` }}>
            {QUERY_LIMIT_KEYS.map((key) => (
              <div key={key} data-count={key}>
                <div style={muted}>{t(limitKey(key))}</div>
                <div style={{ fontSize: token.fontSizeLG, fontVariantNumeric: 'tabular-nums' }}>{counts[key]}</div>
              </div>
            ))}
          </div>
          {chartFailed ? <div style={muted}>{t('ai_access_chart_failed')}</div>
            : chart.length === 0 ? <div style={muted}>{t('ai_access_chart_empty')}</div>
            : Chart !== null ? <Chart days={chart} width={540} /> : null}
        </>
      )}

      {fieldErrors.form !== undefined ? <Alert type="error" showIcon role="alert" className="ai-access-form-error" title={fieldErrors.form} style={{ marginTop: 8 }} /> : null}
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'flex-end', gap: 8, marginTop: 12 }}>
        <span role="status" style={{ marginInlineEnd: 'auto' }}>
          {saved ? <Typography.Text type="success" className="ai-access-saved">{t('ai_access_saved')}</Typography.Text>
            : dirty ? <Typography.Text type="secondary">{t('ai_access_unsaved')}</Typography.Text> : null}
        </span>
        <Button className="ai-access-save" type="primary" size="small" loading={saving} disabled={!dirty} onClick={() => void save()}>
          {t('ai_access_save')}
        </Button>
      </div>

      <Modal
        open={confirmingReset}
        title={t('ai_access_token_reset_title')}
        okText={t('ai_access_token_reset_ok')}
        cancelText={t('ai_access_cancel')}
        okButtonProps={{ danger: true }}
        onOk={() => void resetToken()}
        onCancel={() => setConfirmingReset(false)}
        destroyOnHidden
      >
        {t('ai_access_token_reset_confirm')}
      </Modal>
    </section>
  );
}

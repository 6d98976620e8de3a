// Source applications in the clipboard settings: the two switches, the import of the voice
// transcription app's transcripts with the state the list reports for that app, the applications
// seen with their rules (exclusion from collection, tags, trust in foreground guesses), and the
// preview of an application picked by its desktop entry, to give it a rule before it is ever seen.
// Every change goes through its own command at once; the list is read again after each, so a row
// always ends up showing what is stored, with a refusal written beside it.
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Input from 'antd/es/input';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import theme from 'antd/es/theme';
import Typography from 'antd/es/typography';
import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { useClient } from '../client/context';
import { CommandError, withoutCodePrefix } from '../client/errors';
import {
  SOURCE_APP_CONFLICT,
  SOURCE_APP_INVALID_PATH,
  SOURCE_APP_INVALID_TAG,
  type ApplicationInfo,
  type HandyProblem,
  type SourceApplication,
  type SourceApplicationList,
  type SourceEvidence,
} from '../client/sourceApps';
import type { TagUsage } from '../client/types';
import { useErrorText } from '../views/useErrorText';
import { useTexts, type TextKey, type Texts } from '../i18n/catalog';
import { useTagDisplayName, useTagList } from '../tags/TagPicker';
import SettingTitleWithHelp from './SettingTitleWithHelp';

const EVIDENCE_TEXTS: Readonly<Record<SourceEvidence, TextKey>> = Object.freeze({
  clipboard_owner: 'source_apps_evidence_clipboard_owner',
  application_declared: 'source_apps_evidence_application_declared',
  application_history: 'source_apps_evidence_application_history',
  screenshot_region: 'source_apps_evidence_screenshot_region',
  screenshot_foreground: 'source_apps_evidence_screenshot_foreground',
  foreground: 'source_apps_evidence_foreground',
});

// The refusals these commands send as a bare code (behind the data-format prefix, or alone).
const REFUSAL_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  [SOURCE_APP_CONFLICT]: 'source_apps_error_conflict',
  [SOURCE_APP_INVALID_TAG]: 'source_apps_error_invalid_tag',
  [SOURCE_APP_INVALID_PATH]: 'source_apps_error_invalid_path',
});

// Why the transcription app cannot be used, as the list reports it and as its switch refuses (a
// bare code).
const HANDY_TEXTS: Readonly<Record<HandyProblem, TextKey>> = Object.freeze({
  not_found: 'source_apps_handy_not_found',
  read_failed: 'source_apps_handy_read_failed',
  schema_changed: 'source_apps_handy_schema_changed',
  save_failed: 'source_apps_handy_save_failed',
});

function handyProblemText(code: string, { t, tf }: Texts): string {
  return Object.hasOwn(HANDY_TEXTS, code) ? t(HANDY_TEXTS[code as HandyProblem]) : tf('source_apps_handy_unknown', { code });
}

function refusalKey(error: unknown): TextKey | null {
  if (!(error instanceof CommandError) || typeof error.value !== 'string') return null;
  const code = withoutCodePrefix(error.value);
  return Object.hasOwn(REFUSAL_TEXTS, code) ? REFUSAL_TEXTS[code]! : null;
}

// The part of an application's row a rule sets.
interface RuleValues {
  tagIds: string[];
  excluded: boolean;
  allowInferred: boolean;
}

// What a rule does, one sentence a line.
function ruleEffects(rule: RuleValues, appName: string, autoTag: boolean, tagNames: (ids: string[]) => string, texts: Texts): string[] {
  const { t, tf } = texts;
  const lines: string[] = [];
  if (rule.excluded) lines.push(t('source_apps_rule_excluded'));
  if (rule.tagIds.length > 0) lines.push(tf('source_apps_rule_tags', { tags: tagNames(rule.tagIds) }));
  else if (autoTag) lines.push(tf('source_apps_rule_auto_tag', { name: appName }));
  else if (!rule.excluded) lines.push(t('source_apps_rule_none'));
  if (rule.allowInferred) lines.push(t('source_apps_rule_inferred'));
  return lines;
}

function matches(app: SourceApplication, filter: string): boolean {
  if (filter === '') return true;
  return app.name.toLocaleLowerCase().includes(filter) || app.path.toLocaleLowerCase().includes(filter);
}

interface RuleEditorProps {
  appName: string;
  initial: RuleValues;
  // The row has a switch of its own for the exclusion; the preview has not.
  withExclusion: boolean;
  tags: TagUsage[] | null;
  autoTag: boolean;
  busy: boolean;
  tagNames(ids: string[]): string;
  onSave(rule: RuleValues): void;
  onCancel(): void;
}

function RuleEditor({ appName, initial, withExclusion, tags, autoTag, busy, tagNames, onSave, onCancel }: RuleEditorProps) {
  const texts = useTexts();
  const { t, tf } = texts;
  const { token } = theme.useToken();
  const displayName = useTagDisplayName();
  const [rule, setRule] = useState<RuleValues>(() => ({
    tagIds: initial.tagIds,
    excluded: initial.excluded,
    allowInferred: initial.allowInferred,
  }));
  const helpId = useId();
  // System tags are refused by the rule; a stored tag the catalogue no longer lists stays choosable
  // so that saving does not drop it silently.
  const options = useMemo(() => {
    const listed = (tags ?? []).filter((tag) => !tag.id.startsWith('system:'));
    const known = new Set(listed.map((tag) => tag.id));
    return [
      ...listed.map((tag) => ({ value: tag.id, label: displayName(tag) })),
      ...initial.tagIds.filter((id) => !known.has(id)).map((id) => ({ value: id, label: tagNames([id]) })),
    ];
  }, [tags, initial.tagIds, displayName, tagNames]);
  const effects = ruleEffects(rule, appName, autoTag, tagNames, texts);
  return (
    <div className="source-app-rule" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS, paddingTop: token.paddingXS }}>
      <Select
        mode="multiple"
        size="small"
        allowClear
        value={rule.tagIds}
        disabled={busy}
        loading={tags === null}
        placeholder={t('source_apps_tags_placeholder')}
        aria-label={tf('source_apps_tags_label', { name: appName })}
        optionFilterProp="label"
        options={options}
        onChange={(tagIds: string[]) => setRule((r) => ({ ...r, tagIds }))}
      />
      {withExclusion ? (
        <Checkbox checked={rule.excluded} disabled={busy} onChange={(e) => setRule((r) => ({ ...r, excluded: e.target.checked }))}>
          {tf('source_apps_exclude_label', { name: appName })}
        </Checkbox>
      ) : null}
      <Checkbox
        checked={rule.allowInferred}
        disabled={busy}
        aria-describedby={helpId}
        onChange={(e) => setRule((r) => ({ ...r, allowInferred: e.target.checked }))}
      >
        {t('source_apps_allow_inferred')}
      </Checkbox>
      <Typography.Text type="secondary" id={helpId} style={{ fontSize: token.fontSizeSM }}>
        {t('source_apps_allow_inferred_help')}
      </Typography.Text>
      <div className="source-app-rule-effect" style={{ fontSize: token.fontSizeSM }}>
        {tf('source_apps_rule_effect', { effect: effects.join('; ') })}
      </div>
      <div style={{ display: 'flex', gap: token.marginXS }}>
        <Button size="small" type="primary" disabled={busy} onClick={() => onSave(rule)}>{t('source_apps_save_rule')}</Button>
        <Button size="small" disabled={busy} onClick={onCancel}>{t('source_apps_cancel')}</Button>
      </div>
    </div>
  );
}

export default function SourceApplicationsSection() {
  const client = useClient();
  const texts = useTexts();
  const { t, tf, language } = texts;
  const errorText = useErrorText();
  const { token } = theme.useToken();
  const displayName = useTagDisplayName();
  const [list, setList] = useState<SourceApplicationList | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tagsError, setTagsError] = useState<string | null>(null);
  const [tags] = useTagList(useCallback((e: unknown) => setTagsError(errorText(e)), [errorText]));
  const [filter, setFilter] = useState('');
  // Keys of what is being changed: "enabled", "autoTag", "app:<id>", "preview".
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  // The value a switch shows while its change runs.
  const [pendingSwitch, setPendingSwitch] = useState<Readonly<Record<string, boolean>>>({});
  const [errors, setErrors] = useState<Readonly<Record<string, string>>>({});
  const [editing, setEditing] = useState<string | null>(null);
  const [path, setPath] = useState('');
  const [preview, setPreview] = useState<ApplicationInfo | null>(null);
  const busyRef = useRef(new Set<string>());
  const live = useRef(true);
  const reads = useRef(0);

  const describe = useCallback((error: unknown) => {
    const key = refusalKey(error);
    return key === null ? errorText(error) : t(key);
  }, [errorText, t]);

  // Only the newest read is shown, so a slow early answer cannot overwrite a later one.
  const reread = useCallback(async () => {
    const mine = ++reads.current;
    try {
      const next = await client.listSourceApplications();
      if (live.current && mine === reads.current) {
        setList(next);
        setLoadError(null);
      }
    } catch (error) {
      if (live.current && mine === reads.current) setLoadError(errorText(error));
    }
  }, [client, errorText]);

  useEffect(() => {
    live.current = true;
    void reread();
    return () => {
      live.current = false;
    };
  }, [reread]);

  // An application seen for the first time while the section is open joins the list.
  useEffect(() => client.events.on('source-applications-changed', () => void reread()), [client, reread]);

  const setError = (key: string, text: string | null) => setErrors((before) => {
    if (text === null) {
      if (!Object.hasOwn(before, key)) return before;
      const { [key]: _gone, ...rest } = before;
      return rest;
    }
    return { ...before, [key]: text };
  });

  // Runs one change of `key` (one at a time per key), then reads the list again whatever the
  // outcome: on a refusal the row falls back to what is stored, which a conflict may have changed.
  const change = async (key: string, run: () => Promise<unknown>, shown?: boolean, explain: (error: unknown) => string = describe): Promise<boolean> => {
    if (busyRef.current.has(key)) return false;
    busyRef.current.add(key);
    setBusy(new Set(busyRef.current));
    if (shown !== undefined) setPendingSwitch((before) => ({ ...before, [key]: shown }));
    setError(key, null);
    let failure: string | null = null;
    try {
      await run();
    } catch (error) {
      failure = explain(error);
    }
    await reread();
    busyRef.current.delete(key);
    if (!live.current) return failure === null;
    setBusy(new Set(busyRef.current));
    setPendingSwitch((before) => {
      const { [key]: _gone, ...rest } = before;
      return rest;
    });
    if (failure !== null) setError(key, failure);
    return failure === null;
  };

  // The switch refuses with the bare code of the app's problem.
  const describeHandyRefusal = (error: unknown) => {
    const code = error instanceof CommandError && typeof error.value === 'string' ? error.value.trim() : '';
    return Object.hasOwn(HANDY_TEXTS, code) ? handyProblemText(code, texts) : describe(error);
  };

  const tagNames = useCallback((ids: string[]) => {
    const byId = new Map((tags ?? []).map((tag) => [tag.id, tag]));
    return ids.map((id) => {
      const tag = byId.get(id);
      return tag ? displayName(tag) : id;
    }).join(', ');
  }, [tags, displayName]);

  const formatTime = useCallback(
    (ms: number) => new Intl.DateTimeFormat(language.replace('_', '-'), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(ms)),
    [language],
  );

  const setExcluded = (app: SourceApplication, excluded: boolean) => {
    const key = `app:${app.id}`;
    void change(key, () => (app.rowVersion > 0
      ? client.setSourceApplicationExcluded(app.id, excluded, app.rowVersion)
      // Listed but not stored yet (the transcription app): the rule stores it.
      : client.saveSourceApplicationRule({
        appId: app.id, path: app.path, expectedRowVersion: 0, tagIds: app.tagIds, excluded, allowInferred: app.allowInferred,
      })), excluded);
  };

  const saveRowRule = async (app: SourceApplication, rule: RuleValues) => {
    const saved = await change(`app:${app.id}`, () => client.saveSourceApplicationRule({
      appId: app.id, path: app.path, expectedRowVersion: app.rowVersion, tagIds: rule.tagIds, excluded: app.excluded, allowInferred: rule.allowInferred,
    }));
    if (saved && live.current) setEditing((now) => (now === app.id ? null : now));
  };

  const askPreview = async (pathText: string) => {
    const asked = pathText.trim();
    if (asked === '') {
      setError('preview', t('source_apps_path_required'));
      return;
    }
    if (busyRef.current.has('preview')) return;
    busyRef.current.add('preview');
    setBusy(new Set(busyRef.current));
    setError('preview', null);
    setPreview(null);
    try {
      const info = await client.previewSourceApplication(asked);
      if (live.current) setPreview(info);
    } catch (error) {
      if (live.current) setError('preview', describe(error));
    } finally {
      busyRef.current.delete('preview');
      if (live.current) setBusy(new Set(busyRef.current));
    }
  };

  const browse = async () => {
    try {
      const picked = await client.chooseApplicationEntry(t('source_apps_dialog_title'), t('source_apps_dialog_filter'));
      if (picked === null || !live.current) return;
      setPath(picked);
      await askPreview(picked);
    } catch (error) {
      if (live.current) setError('preview', describe(error));
    }
  };

  const savePreviewRule = async (info: ApplicationInfo, listed: SourceApplication | undefined, rule: RuleValues) => {
    const saved = await change('preview', () => client.saveSourceApplicationRule({
      appId: info.id,
      path: info.path,
      expectedRowVersion: listed?.rowVersion ?? 0,
      tagIds: rule.tagIds,
      excluded: rule.excluded,
      allowInferred: rule.allowInferred,
    }));
    if (saved && live.current) {
      setPreview(null);
      setPath('');
    }
  };

  const muted = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };
  const heading = (
    <h3 style={{ margin: `${token.marginSM}px 0 ${token.marginXXS}px`, fontSize: token.fontSize }}>{t('source_apps_title')}</h3>
  );
  // Shown whether or not an earlier read got the list, with a way to read it again.
  const loadFailure = loadError === null ? null : (
    <Alert
      type="error"
      showIcon
      title={t('source_apps_load_failed')}
      description={loadError}
      action={<Button size="small" onClick={() => void reread()}>{t('source_apps_retry')}</Button>}
    />
  );

  if (list === null) {
    return (
      <section className="source-apps" aria-label={t('source_apps_title')} aria-busy={loadError === null}>
        {heading}
        {loadFailure}
      </section>
    );
  }

  const switchRow = (key: 'enabled' | 'autoTag', stored: boolean, label: TextKey, help: TextKey, run: (on: boolean) => Promise<unknown>) => (
    <div className="settings-field" data-source-apps-switch={key} style={{ padding: '6px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={t(label)} help={t(help)} />
        <Switch
          size="small"
          checked={pendingSwitch[key] ?? stored}
          loading={busy.has(key)}
          disabled={busy.has(key)}
          aria-label={t(label)}
          onChange={(on) => void change(key, () => run(on), on)}
        />
      </div>
      {errors[key] ? <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>{errors[key]}</Typography.Text> : null}
    </div>
  );

  const needle = filter.trim().toLocaleLowerCase();
  const apps = list.applications;
  const shown = apps.filter((app) => matches(app, needle));
  const listedPreview = preview === null ? undefined : apps.find((app) => app.id === preview.id);

  return (
    <section className="source-apps" aria-label={t('source_apps_title')} style={{ display: 'flex', flexDirection: 'column', gap: token.marginXXS }}>
      {heading}
      {switchRow('enabled', list.enabled, 'source_apps_enabled', 'source_apps_enabled_help', (on) => client.setSourceApplicationsEnabled(on))}
      {switchRow('autoTag', list.autoTagEnabled, 'source_apps_auto_tag', 'source_apps_auto_tag_help', (on) => client.setSourceAppAutoTagEnabled(on))}
      {!list.enabled ? <div className="source-apps-off" style={{ ...muted, color: token.colorWarningText }}>{t('source_apps_off_note')}</div> : null}
      <div className="settings-field" data-source-apps-switch="handy" style={{ padding: '6px 0' }}>
        <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
          <SettingTitleWithHelp title={t('source_apps_handy')} help={t('source_apps_handy_help')} />
          <Switch
            size="small"
            checked={pendingSwitch.handy ?? list.handyEnabled}
            loading={busy.has('handy')}
            disabled={busy.has('handy')}
            aria-label={t('source_apps_handy')}
            onChange={(on) => void change('handy', () => client.setHandyCollectionEnabled(on), on, describeHandyRefusal)}
          />
        </div>
        {list.handy.application ? <div style={muted}>{tf('source_apps_handy_app', { name: list.handy.application.name })}</div> : null}
        {/* Unavailable: why it cannot be switched on; available and on: why the last import failed. */}
        {list.handy.error ? (
          <div className="source-apps-handy-problem" role="status" style={{ ...muted, color: token.colorWarningText }}>{handyProblemText(list.handy.error, texts)}</div>
        ) : null}
        {list.handyEnabled && !list.enabled ? <div style={{ ...muted, color: token.colorWarningText }}>{t('source_apps_handy_capture_off')}</div> : null}
        {errors.handy ? <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>{errors.handy}</Typography.Text> : null}
      </div>
      {loadFailure}
      {tagsError !== null ? <Alert type="warning" showIcon title={tagsError} /> : null}

      {apps.length > 0 ? (
        <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, marginTop: token.marginXS }}>
          <Input
            size="small"
            allowClear
            value={filter}
            placeholder={t('source_apps_filter_placeholder')}
            aria-label={t('source_apps_filter')}
            style={{ maxWidth: 280 }}
            onChange={(e) => setFilter(e.target.value)}
          />
          {needle !== '' ? <span role="status" style={muted}>{tf('source_apps_filtered', { shown: shown.length, total: apps.length })}</span> : null}
        </div>
      ) : null}
      {apps.length === 0 ? <div style={muted}>{t('source_apps_empty')}</div> : shown.length === 0 ? <div style={muted}>{t('source_apps_no_match')}</div> : (
        <ul aria-label={t('source_apps_list')} style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: token.marginXS }}>
          {shown.map((app) => {
            const key = `app:${app.id}`;
            const rowBusy = busy.has(key);
            const nameId = `source-app-${app.id}`;
            const seen = app.lastSeenAt != null
              ? (app.lastEvidence != null
                ? tf('source_apps_last_seen', { time: formatTime(app.lastSeenAt), evidence: t(EVIDENCE_TEXTS[app.lastEvidence]) })
                : tf('source_apps_last_seen_plain', { time: formatTime(app.lastSeenAt) }))
              : t('source_apps_never_seen');
            return (
              <li
                key={app.id}
                className="source-app"
                aria-labelledby={nameId}
                aria-busy={rowBusy}
                style={{ border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingXS }}
              >
                <div style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between', gap: token.marginSM }}>
                  <div style={{ minWidth: 0 }}>
                    <div id={nameId} style={{ fontWeight: token.fontWeightStrong }}>{app.name}</div>
                    <div style={{ ...muted, overflowWrap: 'anywhere' }}>{app.path}</div>
                    <div style={muted}>{seen}</div>
                    <div className="source-app-effect" style={{ fontSize: token.fontSizeSM }}>
                      {ruleEffects(app, app.name, list.autoTagEnabled, tagNames, texts).join('; ')}
                    </div>
                  </div>
                  <div style={{ display: 'flex', alignItems: 'center', gap: token.marginXS, flex: 'none' }}>
                    <span aria-hidden="true" style={muted}>{t('source_apps_exclude')}</span>
                    <Switch
                      size="small"
                      checked={pendingSwitch[key] ?? app.excluded}
                      loading={rowBusy && pendingSwitch[key] !== undefined}
                      disabled={rowBusy}
                      aria-label={tf('source_apps_exclude_label', { name: app.name })}
                      onChange={(on) => setExcluded(app, on)}
                    />
                    <Button
                      size="small"
                      aria-expanded={editing === app.id}
                      aria-label={tf('source_apps_edit_rule_label', { name: app.name })}
                      onClick={() => setEditing((now) => (now === app.id ? null : app.id))}
                    >
                      {t('source_apps_edit_rule')}
                    </Button>
                  </div>
                </div>
                {errors[key] ? <Typography.Text type="danger" role="alert" style={{ display: 'block', fontSize: 12 }}>{errors[key]}</Typography.Text> : null}
                {editing === app.id ? (
                  <div role="group" aria-label={tf('source_apps_rule_title', { name: app.name })}>
                    <RuleEditor
                      appName={app.name}
                      initial={app}
                      withExclusion={false}
                      tags={tags}
                      autoTag={list.autoTagEnabled}
                      busy={rowBusy}
                      tagNames={tagNames}
                      onSave={(rule) => void saveRowRule(app, rule)}
                      onCancel={() => setEditing(null)}
                    />
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}

      <div className="source-apps-add" style={{ display: 'flex', flexDirection: 'column', gap: token.marginXS, marginTop: token.marginSM }}>
        <SettingTitleWithHelp title={t('source_apps_add_title')} help={t('source_apps_add_help')} />
        <div style={{ display: 'flex', gap: token.marginXS }}>
          <Input
            size="small"
            value={path}
            placeholder={t('source_apps_path_placeholder')}
            aria-label={t('source_apps_path')}
            disabled={busy.has('preview')}
            onChange={(e) => setPath(e.target.value)}
            onPressEnter={() => void askPreview(path)}
          />
          <Button size="small" disabled={busy.has('preview')} onClick={() => void browse()}>{t('source_apps_browse')}</Button>
          <Button size="small" disabled={busy.has('preview')} onClick={() => void askPreview(path)}>{t('source_apps_preview')}</Button>
        </div>
        {errors.preview ? <Typography.Text type="danger" role="alert" style={{ fontSize: 12 }}>{errors.preview}</Typography.Text> : null}
        {preview !== null ? (
          <div
            role="region"
            aria-label={tf('source_apps_preview_title', { name: preview.name })}
            style={{ border: `1px solid ${token.colorBorderSecondary}`, borderRadius: token.borderRadius, padding: token.paddingXS }}
          >
            <div style={{ fontWeight: token.fontWeightStrong }}>{preview.name}</div>
            <div style={{ ...muted, overflowWrap: 'anywhere' }}>{preview.path}</div>
            {listedPreview !== undefined ? <div style={muted}>{t('source_apps_preview_listed')}</div> : null}
            <RuleEditor
              key={preview.id}
              appName={preview.name}
              initial={listedPreview ?? { tagIds: [], excluded: false, allowInferred: false }}
              withExclusion
              tags={tags}
              autoTag={list.autoTagEnabled}
              busy={busy.has('preview')}
              tagNames={tagNames}
              onSave={(rule) => void savePreviewRule(preview, listedPreview, rule)}
              onCancel={() => setPreview(null)}
            />
          </div>
        ) : null}
      </div>
    </section>
  );
}

// The settings window: a gear button in the title bar opens a dialog with the setting groups on
// the side and the chosen group's settings beside them. Save writes the whole record back; a
// refusal is shown under the setting it names, a success plainly. Groups with a save button of
// their own keep their edits while another group is shown; closing the dialog while anything is
// unsaved asks whether to save it, drop it or stay. While there are edits, a quit is answered busy.
import { memo, startTransition, useCallback, useEffect, useId, useLayoutEffect, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import Alert from 'antd/es/alert';
import Button from 'antd/es/button';
import Input from 'antd/es/input';
import InputNumber from 'antd/es/input-number';
import Menu from 'antd/es/menu';
import Modal from 'antd/es/modal';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import Typography from 'antd/es/typography';
import { useClient } from '../client/context';
import { CommandError } from '../client/errors';
import type { AppSettings } from '../client/types';
import { useErrorDetail, useErrorText } from '../views/useErrorText';
import { useTexts, type Texts } from '../i18n/catalog';
import { useQuitRisk } from '../quit/useQuitRisk';
import NotificationSoundSelect from './NotificationSoundSelect';
import SettingTitleWithHelp from './SettingTitleWithHelp';
import { shareSettings } from './useSettings';
import { dropSettingsDraft, keepSettingsDraft, takeSettingsDraft } from './settingsDraft';
import { SettingsFormContext, type SettingsFormAccess } from './formContext';
import {
  changedKeys,
  fieldOf,
  fieldsOf,
  formProblems,
  formValuesOf,
  groupKey,
  helpKey,
  labelKey,
  optionKey,
  recordFromForm,
  refusalField,
  SETTINGS_GROUPS,
  type FieldProblem,
  type FormValue,
  type FormValues,
  type SettingField,
  type SettingsGroup,
} from './form';

// What a later flow adds to a group (shortcut recording, the data folder move, …), shown after the
// group's settings. A group with neither settings nor a section is not listed.
export type SettingsSections = Partial<Record<SettingsGroup, ReactNode>>;

// The dialog asked for at a group by a flow outside the title bar; a new serial asks again.
export interface SettingsRequest {
  group: SettingsGroup;
  serial: number;
}

function problemText(problem: FieldProblem, texts: Texts): string {
  switch (problem.kind) {
    case 'required':
      return texts.t('settings_error_required');
    case 'whole':
      return texts.t('settings_error_whole');
    case 'range':
      return texts.tf('settings_error_range', { min: problem.min, max: problem.max });
  }
}

interface FieldRowProps {
  field: SettingField;
  value: FormValue;
  disabled: boolean;
  error: string | undefined;
  // For a sound: the form value of the other feature's sound, marked in its list.
  otherSound?: FormValue;
  onChange(key: string, value: FormValue): void;
}

function FieldControl({ field, value, disabled, error, otherSound, onChange, label, errorId }: FieldRowProps & { label: string; errorId: string }) {
  const { t } = useTexts();
  const described = error ? { 'aria-invalid': true, 'aria-describedby': errorId } : {};
  const control = field.control;
  switch (control.kind) {
    case 'switch':
      return (
        <Switch
          size="small"
          checked={value === true}
          disabled={disabled}
          aria-label={label}
          {...described}
          onChange={(checked) => onChange(field.key, checked)}
        />
      );
    case 'number':
      return (
        <InputNumber
          size="small"
          value={typeof value === 'number' ? value : null}
          min={control.min}
          max={control.max}
          step={control.step}
          precision={0}
          disabled={disabled}
          status={error ? 'error' : undefined}
          aria-label={label}
          {...described}
          style={{ width: 140 }}
          onChange={(next) => onChange(field.key, typeof next === 'number' ? next : null)}
        />
      );
    case 'select':
      return (
        <Select<string>
          size="small"
          value={typeof value === 'string' ? value : undefined}
          disabled={disabled}
          status={error ? 'error' : undefined}
          aria-label={label}
          {...described}
          style={{ minWidth: 200 }}
          popupMatchSelectWidth={false}
          options={control.options.map((o) => ({ value: o.id, label: t(optionKey(field, o)) }))}
          onChange={(next) => onChange(field.key, next)}
        />
      );
    case 'text':
      return control.multiline ? (
        <Input.TextArea
          value={typeof value === 'string' ? value : ''}
          disabled={disabled}
          status={error ? 'error' : undefined}
          aria-label={label}
          {...described}
          autoSize={{ minRows: 2, maxRows: 6 }}
          style={{ width: 320 }}
          onChange={(event) => onChange(field.key, event.target.value)}
        />
      ) : (
        <Input
          size="small"
          value={typeof value === 'string' ? value : ''}
          disabled={disabled}
          status={error ? 'error' : undefined}
          aria-label={label}
          {...described}
          style={{ width: 240 }}
          onChange={(event) => onChange(field.key, event.target.value)}
        />
      );
    case 'sound':
      return (
        <NotificationSoundSelect
          feature={control.feature}
          value={value}
          otherSound={otherSound}
          disabled={disabled}
          onChange={(name) => onChange(field.key, name)}
        />
      );
  }
}

// Memoised: an edit re-renders its own row, not the whole group.
const FieldRow = memo(function FieldRow(props: FieldRowProps) {
  const { t } = useTexts();
  const id = useId();
  const label = t(labelKey(props.field));
  const errorId = `${id}-error`;
  return (
    <div className="settings-field" data-setting={props.field.key} style={{ padding: '6px 0' }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <SettingTitleWithHelp title={label} help={t(helpKey(props.field))} />
        <FieldControl {...props} label={label} errorId={errorId} />
      </div>
      {props.error ? (
        <Typography.Text type="danger" id={errorId} role="alert" style={{ display: 'block', fontSize: 12 }}>
          {props.error}
        </Typography.Text>
      ) : null}
    </div>
  );
});

export interface SettingsPanelProps {
  onClose(): void;
  sections?: SettingsSections;
  // The group to show, when the dialog was asked for at one.
  request?: SettingsRequest | null;
  // Set by the panel: what closing the dialog from its frame (✕, Esc) does, asking first while
  // anything is unsaved.
  closeGuard?: MutableRefObject<(() => void) | null>;
  // The stored record read for this opening; without it the panel reads it itself.
  record?: AppSettings | null;
}

// The dialog's content: it loads the record when it opens, so it always edits the stored one.
export function SettingsPanel({ onClose, sections = {}, request = null, closeGuard, record: readForOpening = null }: SettingsPanelProps) {
  const client = useClient();
  const texts = useTexts();
  const { t } = texts;
  const errorText = useErrorText();
  const errorDetail = useErrorDetail();
  const [loaded, setLoaded] = useState<AppSettings | null>(null);
  const [values, setValues] = useState<FormValues>({});
  const [loadError, setLoadError] = useState<string | null>(null);
  const [group, setGroup] = useState<SettingsGroup>(request?.group ?? 'general');
  // Each group opens at its top, not where the previous one was scrolled to.
  const pane = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (pane.current !== null) pane.current.scrollTop = 0;
  }, [group]);
  // Asked again while open: the group changes, the edits stay. Opened from the gear: the first group.
  useEffect(() => {
    setGroup(request?.group ?? 'general');
  }, [request]);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // The tray and the menu bar did not take the saved language.
  const [trayProblem, setTrayProblem] = useState<string | null>(null);
  // The page was loaded again while edits were unsaved: they were put back, or could not be.
  const [reloaded, setReloaded] = useState<'kept' | 'lost' | null>(null);

  const takeRecord = useCallback((record: AppSettings) => {
    setLoaded(record);
    const found = takeSettingsDraft();
    setValues(found.kind === 'kept' ? { ...formValuesOf(record), ...found.draft.edits } : formValuesOf(record));
    if (found.kind === 'kept') setGroup(found.draft.group);
    if (found.kind !== 'none') setReloaded(found.kind);
  }, []);
  // A record read for this opening is taken before the first paint: the panel is drawn once.
  const firstRecord = useRef(readForOpening);
  useLayoutEffect(() => {
    if (firstRecord.current !== null) takeRecord(firstRecord.current);
  }, [takeRecord]);
  useEffect(() => {
    if (firstRecord.current !== null) return undefined;
    let live = true;
    client.loadSettings().then(
      (record) => {
        if (live) takeRecord(record);
      },
      (error: unknown) => {
        if (live) setLoadError(errorDetail(error));
      },
    );
    return () => {
      live = false;
    };
  }, [client, errorDetail, takeRecord]);

  const changed = useMemo(() => (loaded ? changedKeys(values, loaded) : []), [values, loaded]);
  // The sections holding edits their own save button has not stored, by the group they are in.
  const [unsavedSections, setUnsavedSections] = useState<ReadonlyMap<string, { group: SettingsGroup; save(): Promise<boolean> }>>(new Map());
  const markUnsaved = useCallback((g: SettingsGroup, id: string, sectionSave: (() => Promise<boolean>) | null) => {
    setUnsavedSections((before) => {
      if (sectionSave === null && !before.has(id)) return before;
      const next = new Map(before);
      if (sectionSave === null) next.delete(id);
      else next.set(id, { group: g, save: sectionSave });
      return next;
    });
  }, []);
  const unsavedGroups = useMemo(() => [...new Set([...unsavedSections.values()].map((entry) => entry.group))], [unsavedSections]);
  const anyUnsaved = changed.length > 0 || unsavedGroups.length > 0;
  useQuitRisk(changed.length > 0, 'unsaved-settings');
  // Unsaved edits outlive a reload of the page the page did not ask for; nothing else keeps them.
  useEffect(() => {
    if (loaded !== null) keepSettingsDraft(group, Object.fromEntries(changed.map((key) => [key, values[key] ?? null])));
  }, [loaded, changed, values, group]);
  useEffect(() => {
    const drop = () => dropSettingsDraft();
    window.addEventListener('pagehide', drop);
    return () => {
      window.removeEventListener('pagehide', drop);
      drop();
    };
  }, []);

  const groups = useMemo(() => SETTINGS_GROUPS.filter((g) => fieldsOf(g).length > 0 || sections[g] !== undefined), [sections]);
  const menuItems = useMemo(() => groups.map((g) => ({ key: g, label: t(groupKey(g)) })), [groups, t]);

  const change = useCallback((key: string, value: FormValue) => {
    setValues((before) => ({ ...before, [key]: value }));
    setSaved(false);
    setFieldErrors((before) => {
      if (!Object.hasOwn(before, key)) return before;
      const { [key]: _gone, ...rest } = before;
      return rest;
    });
  }, []);

  // A section's own keys go into the record as stored now; the dialog's loaded record takes them,
  // so that its own save keeps them and they never count as edits of the form.
  const saveKeys = useCallback(async (patch: Readonly<Record<string, unknown>>) => {
    const current = await client.loadSettings();
    const record: AppSettings = { ...current, ...structuredClone(patch) };
    await client.saveSettings(record);
    setLoaded((before) => (before === null ? before : { ...before, ...structuredClone(patch) }));
    shareSettings(client, record);
  }, [client]);

  // Each group's marking of unsaved sections, the same function for the dialog's life.
  const marks = useMemo(() => {
    const byGroup = {} as Record<SettingsGroup, SettingsFormAccess['markUnsaved']>;
    for (const g of SETTINGS_GROUPS) byGroup[g] = (id, sectionSave) => markUnsaved(g, id, sectionSave);
    return byGroup;
  }, [markUnsaved]);
  // What each group's section sees of the form.
  const formAccess = useMemo<Partial<Record<SettingsGroup, SettingsFormAccess>> | null>(() => {
    if (loaded === null) return null;
    const access: Partial<Record<SettingsGroup, SettingsFormAccess>> = {};
    for (const g of SETTINGS_GROUPS) access[g] = { values, change, loaded, saveKeys, markUnsaved: marks[g] };
    return access;
  }, [values, change, loaded, saveKeys, marks]);
  // The groups whose sections are mounted: the one shown, and those left while their sections held
  // unsaved edits (hidden, so a look at another group does not drop the edits). A group left with
  // nothing unsaved starts afresh when shown again.
  const [kept, setKept] = useState<ReadonlySet<SettingsGroup>>(() => new Set([group]));
  const holding = useRef(unsavedGroups);
  holding.current = unsavedGroups;
  useEffect(() => {
    setKept((before) => new Set([...before].filter((g) => g === group || holding.current.includes(g)).concat(group)));
  }, [group]);

  const showFieldErrors = (errors: Record<string, string>) => {
    setFieldErrors(errors);
    const first = Object.keys(errors)[0];
    const firstGroup = first === undefined ? undefined : fieldOf(first)?.group;
    if (firstGroup) setGroup(firstGroup);
  };

  // True once the form's edits are stored (or there were none to store).
  const save = async (): Promise<boolean> => {
    if (!loaded || saving) return false;
    setFormError(null);
    setSaved(false);
    const problems = formProblems(values, loaded);
    if (Object.keys(problems).length > 0) {
      const shown: Record<string, string> = {};
      for (const [key, problem] of Object.entries(problems)) shown[key] = problemText(problem, texts);
      showFieldErrors(shown);
      return false;
    }
    setSaving(true);
    setTrayProblem(null);
    const before = loaded;
    const sent = values;
    const record = recordFromForm(sent, loaded);
    try {
      await client.saveSettings(record);
    } catch (error) {
      const text = errorText(error);
      // A refusal about one key names it.
      const key = error instanceof CommandError ? refusalField(error.value) : null;
      if (key) showFieldErrors({ [key]: text });
      else setFormError(text);
      setSaving(false);
      return false;
    }
    // Saved: the outcome is shown at once (drawn now, not after whatever the window has queued),
    // with the record sent as what is stored.
    flushSync(() => {
      setLoaded(record);
      setFieldErrors({});
      setSaving(false);
      setSaved(true);
    });
    // The stored record can differ from the one sent (keys only their own commands change, a
    // normalised copy mode): the form then goes on from what is read back.
    let stored = record;
    try {
      stored = await client.loadSettings();
    } catch {
      // Saved all the same; the record sent is the best knowledge of what is stored.
    }
    setLoaded(stored);
    // The tray and the menu bar are native: they change language only when told.
    if (stored.language !== before.language && typeof stored.language === 'string') {
      client.updateTrayLanguage(stored.language).catch((error: unknown) => setTrayProblem(texts.tf('settings_tray_language_failed', { error: errorDetail(error) })));
    }
    // The controls stay usable while the save runs: an edit made meanwhile is kept, unsaved.
    setValues((now) => {
      const next = formValuesOf(stored);
      for (const key of Object.keys(now)) if (now[key] !== sent[key]) next[key] = now[key] ?? null;
      return next;
    });
    // The rest of the window follows the stored record after the dialog has shown the outcome: its
    // re-render (every view under a changed theme or language) does not hold up that answer.
    startTransition(() => shareSettings(client, stored));
    return true;
  };

  // Closing from the dialog's frame: at once when nothing is unsaved, else after asking.
  const [asking, setAsking] = useState(false);
  const [closing, setClosing] = useState(false);
  const requestClose = () => {
    if (closing) return;
    if (anyUnsaved) setAsking(true);
    else onClose();
  };
  if (closeGuard !== undefined) closeGuard.current = requestClose;
  useEffect(() => () => {
    if (closeGuard !== undefined) closeGuard.current = null;
  }, [closeGuard]);
  // Saves the form and every section holding edits; the dialog closes only when all of them are
  // stored, else it stays at the first group whose save failed, its refusal shown there.
  const saveAndClose = async () => {
    setAsking(false);
    setClosing(true);
    // The form's failed save shows its refusal itself (at the group of the setting it names).
    const formFailed = changed.length > 0 && !(await save());
    let failed: SettingsGroup | null = null;
    for (const entry of unsavedSections.values()) {
      let stored = false;
      try {
        stored = await entry.save();
      } catch {
        stored = false;
      }
      if (!stored) failed ??= entry.group;
    }
    setClosing(false);
    if (!formFailed && failed === null) onClose();
    else if (!formFailed && failed !== null) setGroup(failed);
  };

  const cancel = () => {
    if (loaded) setValues(formValuesOf(loaded));
    setFieldErrors({});
    setFormError(null);
    setSaved(false);
    onClose();
  };

  if (loadError !== null) {
    return <Alert type="error" showIcon title={t('settings_load_failed')} description={loadError} />;
  }
  if (!loaded) return <div className="settings-loading" aria-busy="true" style={{ minHeight: 320 }} />;

  const shown = fieldsOf(group);
  return (
    <div className="settings-panel">
      {/* The dialog's height less its title and footer: the group's pane scrolls within it. */}
      <div className="settings-body" style={{ display: 'flex', gap: 12, minHeight: 360, height: 'calc(100vh - 190px)' }}>
        {/* As wide as its longest group name in the window's language (at least 180 pixels), so
            every name shows whole; the vertical scroll bar, when the groups do not fit, beside
            the names rather than over them. */}
        <nav aria-label={t('settings_groups')} className="settings-groups" style={{ flex: '0 0 auto', minWidth: 180, overflowY: 'auto', scrollbarGutter: 'stable' }}>
          {/* An inline menu never collapsed shows no item tooltips: without them its items are
              not set up with one each (a third of the menu's first render). */}
          <Menu
            mode="inline"
            tooltip={false}
            selectedKeys={[group]}
            style={{ borderInlineEnd: 'none' }}
            items={menuItems}
            onClick={({ key }) => setGroup(key as SettingsGroup)}
          />
        </nav>
        <section ref={pane} className="settings-pane" aria-label={t(groupKey(group))} style={{ flex: 1, minWidth: 0, overflowY: 'auto', paddingInlineEnd: 8 }}>
          {shown.map((field) => (
            <FieldRow
              key={field.key}
              field={field}
              value={values[field.key] ?? null}
              disabled={field.enabledBy !== undefined && values[field.enabledBy] === false}
              error={fieldErrors[field.key]}
              {...(field.control.kind === 'sound' ? { otherSound: values[field.control.otherKey] ?? null } : {})}
              onChange={change}
            />
          ))}
          {groups.filter((g) => (g === group || kept.has(g)) && sections[g] !== undefined).map((g) => (
            <div key={g} className="settings-group-sections" hidden={g !== group}>
              <SettingsFormContext.Provider value={formAccess?.[g] ?? null}>{sections[g]}</SettingsFormContext.Provider>
            </div>
          ))}
        </section>
      </div>
      {formError !== null ? <Alert type="error" showIcon role="alert" title={formError} style={{ marginTop: 8 }} /> : null}
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'flex-end', gap: 8, marginTop: 12 }}>
        <span role="status" style={{ marginInlineEnd: 'auto' }}>
          {reloaded !== null && !saved ? (
            <Typography.Text type={reloaded === 'kept' ? 'secondary' : 'warning'} className="settings-reloaded" style={{ display: 'block' }}>
              {t(reloaded === 'kept' ? 'settings_draft_kept' : 'settings_draft_lost')}
            </Typography.Text>
          ) : null}
          {saved && !anyUnsaved ? (
            <>
              <Typography.Text type="success" className="settings-saved">{t('settings_saved')}</Typography.Text>
              {trayProblem !== null ? <Typography.Text type="warning" style={{ display: 'block' }}>{trayProblem}</Typography.Text> : null}
            </>
          ) : anyUnsaved ? (
            <Typography.Text type="secondary" className="settings-unsaved">{unsavedText(changed.length, unsavedGroups, texts)}</Typography.Text>
          ) : null}
        </span>
        <Button className="settings-cancel" onClick={cancel} disabled={saving}>{t('settings_cancel')}</Button>
        <Button className="settings-save" type="primary" onClick={() => void save()} disabled={saving || changed.length === 0}>
          {t('settings_save')}
        </Button>
      </div>
      {asking ? <Modal
        open
        title={t('settings_close_unsaved_title')}
        onCancel={() => setAsking(false)}
        width={420}
        footer={[
          <Button key="cancel" className="settings-close-cancel" onClick={() => setAsking(false)}>{t('settings_close_cancel')}</Button>,
          <Button key="discard" className="settings-close-discard" danger onClick={() => { setAsking(false); onClose(); }}>{t('settings_close_discard')}</Button>,
          <Button key="save" className="settings-close-save" type="primary" onClick={() => void saveAndClose()}>{t('settings_close_save')}</Button>,
        ]}
      >
        <Typography.Paragraph style={{ marginBottom: 0 }}>{unsavedText(changed.length, unsavedGroups, texts)}</Typography.Paragraph>
      </Modal> : null}
    </div>
  );
}

// What is unsaved: the form's own edits counted, the groups with a save of their own named.
function unsavedText(formEdits: number, groups: readonly SettingsGroup[], texts: Texts): string {
  const parts: string[] = [];
  if (formEdits > 0) parts.push(texts.tf('settings_unsaved', { count: formEdits }));
  if (groups.length > 0) {
    const names = groups.map((g) => texts.t(groupKey(g))).join(texts.t('settings_group_separator'));
    parts.push(texts.tf('settings_unsaved_groups', { groups: names }));
  }
  return parts.join(texts.t('settings_unsaved_separator'));
}

export interface SettingsPopoverProps {
  open: boolean;
  onClose(): void;
  sections?: SettingsSections;
  request?: SettingsRequest | null;
  // The stored record as read for this opening, if it has come.
  record?: AppSettings | null;
}

export default function SettingsPopover({ open, onClose, sections, request = null, record = null }: SettingsPopoverProps) {
  const { t } = useTexts();
  const closeGuard = useRef<(() => void) | null>(null);
  // Nearer the top than a dialog's default: with every group listed it is about 650 pixels tall,
  // and at the default distance its Save and Cancel fall below a window of ordinary height. No
  // scroll lock: the window's page never scrolls as a whole (its root is the window's height and
  // the frame clips what overflows), and the lock measures the whole page at every opening.
  return (
    <Modal title={t('settings_title')} open={open} onCancel={() => (closeGuard.current ?? onClose)()} footer={null} width={800} style={{ top: 24 }} destroyOnHidden scrollLock={false}>
      {open ? <SettingsPanel onClose={onClose} request={request} closeGuard={closeGuard} record={record} {...(sections ? { sections } : {})} /> : null}
    </Modal>
  );
}

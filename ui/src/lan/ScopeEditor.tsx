// What a device sends in a LAN room: per record family, whether its records go and which parts go
// along with them, and the selection rule that narrows sending to chosen records.
import Checkbox from 'antd/es/checkbox';
import Radio from 'antd/es/radio';
import Select from 'antd/es/select';
import Switch from 'antd/es/switch';
import theme from 'antd/es/theme';
import { memo, useEffect, useId, useMemo, useState, type CSSProperties, type ReactNode } from 'react';
import type { SelectionRule, SyncScope } from '../client/lan';
import { useClient } from '../client/context';
import { errorDetail } from '../client/errors';
import type { RecordKind } from '../client/types';
import { useTexts, type TextKey } from '../i18n/catalog';
import { isSystemTag } from '../tags/logic';
import {
  groupKeyOf, MAX_RULE_GROUP_KEYS, MAX_RULE_TAG_NAMES, ruleProblem, ruleSelectsNothing, SCOPE_FAMILIES, SCOPE_PARTS,
  type ScopeSwitchKey,
} from './logic/scope';

export interface ScopeEditorProps {
  // The scope shown: the status' scope with the person's edits on it.
  scope: SyncScope;
  onSwitch(key: ScopeSwitchKey, value: boolean): void;
  // The whole rule after one change (lists included).
  onRule(rule: SelectionRule): void;
  disabled?: boolean;
  compact?: boolean;
}

const FAMILY_KINDS: readonly RecordKind[] = ['ocr', 'paste', 'path_ref'];
const FAMILY_OF_KIND: Readonly<Record<RecordKind, TextKey>> = {
  ocr: 'lan_room_family_images',
  paste: 'lan_room_family_paste',
  path_ref: 'lan_room_family_files',
};

interface ChoiceLists {
  groups: { value: string; label: string }[];
  tags: { value: string; label: string }[];
}

// The groups and tags a rule can name, read once the person chooses among them.
function useChoiceLists(wanted: boolean) {
  const client = useClient();
  const texts = useTexts();
  const [lists, setLists] = useState<ChoiceLists | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    if (!wanted || lists !== null) return undefined;
    let live = true;
    Promise.all([Promise.all(FAMILY_KINDS.map((kind) => client.queryRecordGroups(kind))), client.listTags()]).then(
      ([perKind, tags]) => {
        if (!live) return;
        const groups = perKind.flatMap((found, i) => {
          const kind = FAMILY_KINDS[i]!;
          return found.map((group) => ({ value: groupKeyOf(kind, group.id), label: `${group.name} · ${texts.t(FAMILY_OF_KIND[kind])}` }));
        });
        setLists({ groups, tags: tags.filter((tag) => !isSystemTag(tag.id)).map((tag) => ({ value: tag.name, label: tag.name })) });
      },
      (error: unknown) => {
        if (live) setFailure(texts.tf('lan_room_rule_lists_failed', { error: errorDetail(error, texts) }));
      },
    );
    return () => {
      live = false;
    };
  }, [wanted, lists, client, texts]);
  return { lists, failure };
}

// A chosen value the lists no longer hold (a group since dissolved) still shows, as its own text.
function withChosen(options: readonly { value: string; label: string }[], chosen: readonly string[]) {
  const known = new Set(options.map((o) => o.value));
  return [...options, ...chosen.filter((value) => !known.has(value)).map((value) => ({ value, label: value }))];
}

function ScopeEditor({ scope, onSwitch, onRule, disabled = false, compact = false }: ScopeEditorProps) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  const rule = scope.selection;
  const setRule = (change: Partial<SelectionRule>) => onRule({ ...rule, ...change });
  // Read whenever a list of chosen entries shows, so chosen groups show by name.
  const choosing = (rule.groups && !rule.allGroups) || (rule.tagsEnabled && !rule.allTags);
  const { lists, failure } = useChoiceLists(choosing);
  const groupOptions = useMemo(() => withChosen(lists?.groups ?? [], rule.groupKeys), [lists, rule.groupKeys]);
  const tagOptions = useMemo(() => withChosen(lists?.tags ?? [], rule.tagNames), [lists, rule.tagNames]);
  const ids = useId();

  const box: CSSProperties = {
    border: `1px solid ${token.colorBorderSecondary}`,
    borderRadius: token.borderRadius,
    padding: compact ? token.paddingXS : token.paddingSM,
    margin: 0,
    minWidth: 0,
  };
  const legend: CSSProperties = { fontWeight: token.fontWeightStrong, fontSize: token.fontSize, padding: `0 ${token.paddingXXS}px`, width: 'auto', margin: 0, border: 0 };
  const row: CSSProperties = { display: 'flex', flexWrap: 'wrap', gap: `${token.paddingXXS}px ${token.paddingSM}px`, alignItems: 'center' };
  const note = (tone: 'secondary' | 'warning' | 'error'): CSSProperties => ({
    color: tone === 'secondary' ? token.colorTextSecondary : tone === 'warning' ? token.colorWarningText : token.colorErrorText,
    fontSize: token.fontSizeSM,
  });

  const problem = ruleProblem(rule);
  const problemText = problem === 'too_many_tags'
    ? tf('lan_room_rule_too_many_tags', { max: MAX_RULE_TAG_NAMES })
    : problem === 'too_many_groups'
      ? tf('lan_room_rule_too_many_groups', { max: MAX_RULE_GROUP_KEYS })
      : problem === 'bad_group_key' ? t('lan_room_rule_bad_group_key') : null;
  const criteriaOff = disabled || !rule.markedOnly;
  const check = (checked: boolean, onChange: (value: boolean) => void, label: ReactNode, off = disabled) => (
    <Checkbox checked={checked} disabled={off} onChange={(event) => onChange(event.target.checked)}>{label}</Checkbox>
  );

  return (
    <div className="lan-scope-editor" style={{ display: 'grid', gap: compact ? token.paddingXS : token.paddingSM }}>
      <fieldset style={box}>
        <legend style={legend}>{t('lan_room_scope_kinds')}</legend>
        <div style={{ display: 'grid', gap: token.paddingXS }}>
          {SCOPE_FAMILIES.map((family) => {
            const familyOff = disabled || !scope[family.main];
            const familyName = t(`lan_room_family_${family.family}` as TextKey);
            return (
              <div
                key={family.family}
                role="group"
                aria-label={familyName}
                style={{ display: 'grid', gridTemplateColumns: compact ? '1fr' : 'minmax(96px, max-content) 1fr', gap: `${token.paddingXXS}px ${token.paddingSM}px`, alignItems: 'start' }}
              >
                <span>{check(scope[family.main], (value) => onSwitch(family.main, value), <strong>{familyName}</strong>)}</span>
                <div style={{ ...row, paddingInlineStart: compact ? token.paddingMD : 0 }}>
                  {SCOPE_PARTS.map((part) => {
                    const key = family.parts[part];
                    return key === null ? null : (
                      <span key={part}>{check(scope[key], (value) => onSwitch(key, value), t(`lan_room_part_${part}` as TextKey), familyOff)}</span>
                    );
                  })}
                </div>
              </div>
            );
          })}
        </div>
      </fieldset>

      <fieldset style={box}>
        <legend style={legend}>{t('lan_room_rule_title')}</legend>
        <div style={{ display: 'grid', gap: token.paddingXS }}>
          <div style={row}>
            <Switch
              id={`${ids}-marked`}
              size="small"
              checked={rule.markedOnly}
              disabled={disabled}
              onChange={(value) => setRule({ markedOnly: value })}
            />
            <label htmlFor={`${ids}-marked`}>{t('lan_room_rule_marked_only')}</label>
          </div>
          {!rule.markedOnly ? <div style={note('secondary')}>{t('lan_room_rule_marked_only_hint')}</div> : null}
          <div style={{ ...row, paddingInlineStart: token.paddingMD }}>
            {check(rule.includeExisting, (value) => setRule({ includeExisting: value }), t('lan_room_rule_include_existing'), criteriaOff)}
          </div>
          <div role="group" aria-labelledby={`${ids}-by`} style={{ display: 'grid', gap: token.paddingXXS, paddingInlineStart: token.paddingMD }}>
            <div id={`${ids}-by`} style={note('secondary')}>{t('lan_room_rule_by')}</div>
            <div style={row}>
              {check(rule.favorites, (value) => setRule({ favorites: value }), t('lan_room_rule_favorites'), criteriaOff)}
              {check(rule.pins, (value) => setRule({ pins: value }), t('lan_room_rule_pins'), criteriaOff)}
              {check(rule.notes, (value) => setRule({ notes: value }), t('lan_room_rule_notes'), criteriaOff)}
            </div>
            <ChooseAmong
              texts={{ label: 'lan_room_rule_groups', all: 'lan_room_rule_all_groups', chosen: 'lan_room_rule_chosen_groups', pick: 'lan_room_rule_pick_groups' }}
              enabled={rule.groups}
              all={rule.allGroups}
              chosen={rule.groupKeys}
              options={groupOptions}
              loading={lists === null && failure === null}
              off={criteriaOff}
              onChange={(change) => setRule({ groups: change.enabled, allGroups: change.all, groupKeys: change.chosen })}
            />
            <div style={row}>
              {check(rule.wholeGroups, (value) => setRule({ wholeGroups: value }), t('lan_room_rule_whole_groups'), criteriaOff || !rule.groups)}
            </div>
            <ChooseAmong
              texts={{ label: 'lan_room_rule_tags', all: 'lan_room_rule_all_tags', chosen: 'lan_room_rule_chosen_tags', pick: 'lan_room_rule_pick_tags' }}
              enabled={rule.tagsEnabled}
              all={rule.allTags}
              chosen={rule.tagNames}
              options={tagOptions}
              loading={lists === null && failure === null}
              off={criteriaOff}
              onChange={(change) => setRule({ tagsEnabled: change.enabled, allTags: change.all, tagNames: change.chosen })}
            />
          </div>
          {failure !== null ? <div role="alert" style={note('error')}>{failure}</div> : null}
          {ruleSelectsNothing(rule) ? <div role="status" style={note('warning')}>{t('lan_room_rule_selects_nothing')}</div> : null}
          {problemText !== null ? <div role="alert" style={note('error')}>{problemText}</div> : null}
        </div>
      </fieldset>
    </div>
  );
}

interface ChooseAmongProps {
  texts: { label: TextKey; all: TextKey; chosen: TextKey; pick: TextKey };
  enabled: boolean;
  all: boolean;
  chosen: readonly string[];
  options: { value: string; label: string }[];
  loading: boolean;
  off: boolean;
  onChange(next: { enabled: boolean; all: boolean; chosen: string[] }): void;
}

// One way of choosing records by a list (groups, tags): on or off, any entry or the chosen ones.
function ChooseAmong({ texts: keys, enabled, all, chosen, options, loading, off, onChange }: ChooseAmongProps) {
  const { t } = useTexts();
  const { token } = theme.useToken();
  const current = { enabled, all, chosen: [...chosen] };
  return (
    <>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: `${token.paddingXXS}px ${token.paddingSM}px`, alignItems: 'center' }}>
        <Checkbox checked={enabled} disabled={off} onChange={(event) => onChange({ ...current, enabled: event.target.checked })}>{t(keys.label)}</Checkbox>
        <Radio.Group
          size="small"
          value={all ? 'all' : 'chosen'}
          disabled={off || !enabled}
          onChange={(event) => onChange({ ...current, all: event.target.value === 'all' })}
          aria-label={t(keys.label)}
        >
          <Radio value="all">{t(keys.all)}</Radio>
          <Radio value="chosen">{t(keys.chosen)}</Radio>
        </Radio.Group>
      </div>
      {enabled && !all ? (
        <Select
          mode="multiple"
          size="small"
          aria-label={t(keys.pick)}
          placeholder={t(keys.pick)}
          disabled={off}
          loading={loading}
          value={[...chosen]}
          options={options}
          optionFilterProp="label"
          onChange={(next: string[]) => onChange({ ...current, chosen: next })}
        />
      ) : null}
    </>
  );
}

// Drawn again only when what it shows or calls changed.
export default memo(ScopeEditor);

// The room's other devices to send to, each chosen unless switched off, as live text, the drawer's
// transfers and "Send to devices" offer them. A room of hundreds redraws its status often while the
// members stay the same: the list is drawn again only when the devices, the choice or the
// handlers changed, and a switched device redraws its own row alone. Plain checkboxes with their
// labels (far lighter than antd's) in the theme's tokens; no style sheet of its own, as it is
// drawn in the record drawer too, where the LAN drawer's styles are not loaded.
import theme from 'antd/es/theme';
import { memo, useCallback, useMemo, useRef, type CSSProperties } from 'react';
import { useTexts } from '../i18n/catalog';
import { liveTextMembers, membersKey, sameMembers, type LiveTextMember } from './logic/liveText';

export interface MemberPickerProps {
  // The room's members as the status lists them; this device (`localPeerId`) is left out.
  peers: readonly LiveTextMember[];
  localPeerId?: string | null;
  // The members switched off; one who joins later is chosen until switched off.
  excluded: ReadonlySet<string>;
  onChange(excluded: ReadonlySet<string>): void;
  disabled?: boolean;
}

const MemberRow = memo(function MemberRow({ id, name, checked, disabled, onSwitch, style }: {
  id: string;
  name: string;
  checked: boolean;
  disabled: boolean;
  onSwitch(id: string, chosen: boolean): void;
  style: { label: CSSProperties; box: CSSProperties };
}) {
  return (
    <label style={style.label}>
      <input type="checkbox" checked={checked} disabled={disabled} style={style.box}
        onChange={(event) => onSwitch(id, event.target.checked)} />
      <span>{name}</span>
    </label>
  );
});

function MemberPickerView({ peers, localPeerId = null, excluded, onChange, disabled = false }: MemberPickerProps) {
  const { t, tf } = useTexts();
  const { token } = theme.useToken();
  // Keyed on the contents, so a fresh list of the same devices keeps the rows.
  const key = membersKey(peers);
  const peersNow = useRef(peers);
  peersNow.current = peers;
  const members = useMemo(() => liveTextMembers(peersNow.current, localPeerId), [key, localPeerId]);
  // The rows' one handler reads the choice as it is when a box is switched.
  const latest = useRef({ excluded, onChange });
  latest.current = { excluded, onChange };
  const onSwitch = useCallback((id: string, chosen: boolean) => {
    const next = new Set(latest.current.excluded);
    if (chosen) next.delete(id);
    else next.add(id);
    latest.current.onChange(next);
  }, []);
  const style = useMemo(() => ({
    label: {
      display: 'inline-flex', alignItems: 'center', gap: 6, cursor: disabled ? 'not-allowed' : 'pointer',
      color: disabled ? token.colorTextDisabled : token.colorText, fontSize: token.fontSize, overflowWrap: 'anywhere',
    } satisfies CSSProperties,
    box: { margin: 0, width: 14, height: 14, accentColor: token.colorPrimary, cursor: 'inherit', flex: 'none' } satisfies CSSProperties,
  }), [disabled, token.colorTextDisabled, token.colorText, token.fontSize, token.colorPrimary]);
  const secondary: CSSProperties = { color: token.colorTextSecondary, fontSize: token.fontSizeSM };

  if (members.length === 0) return <span style={secondary}>{t('lan_transfers_no_members')}</span>;
  const chosen = members.reduce((n, member) => (excluded.has(member.id) ? n : n + 1), 0);
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
      <span style={secondary}>
        {t('lan_transfers_targets')}
        {members.length > 1 ? ` · ${tf('lan_transfers_targets_chosen', { chosen, count: members.length })}` : null}
      </span>
      {/* A large room scrolls here rather than pushing the rest of the panel away. */}
      <div role="group" aria-label={t('lan_transfers_targets')}
        style={{ display: 'flex', flexWrap: 'wrap', alignItems: 'center', gap: '4px 12px', maxHeight: 132, overflowY: 'auto' }}>
        {members.map((member) => (
          <MemberRow key={member.id} id={member.id} name={member.name} checked={!excluded.has(member.id)}
            disabled={disabled} onSwitch={onSwitch} style={style} />
        ))}
      </div>
    </div>
  );
}

// Equal props by contents: the same devices, the same choice and handlers draw nothing again.
export function samePickerProps(a: MemberPickerProps, b: MemberPickerProps): boolean {
  return (a.localPeerId ?? null) === (b.localPeerId ?? null)
    && a.excluded === b.excluded
    && a.onChange === b.onChange
    && (a.disabled ?? false) === (b.disabled ?? false)
    && sameMembers(a.peers, b.peers);
}

const MemberPicker = memo(MemberPickerView, samePickerProps);
export default MemberPicker;

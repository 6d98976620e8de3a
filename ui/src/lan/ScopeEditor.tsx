// What a device sends in a LAN room: a table of record families and the parts that go along with
// them, and the selection rule that narrows sending to chosen records.
import type { SelectionRule, SyncScope } from '../client/lan';
import type { ScopeSwitchKey } from './logic/scope';

export interface ScopeEditorProps {
  // The scope shown: the status' scope with the person's edits on it.
  scope: SyncScope;
  onSwitch(key: ScopeSwitchKey, value: boolean): void;
  // The whole rule after one change (lists included).
  onRule(rule: SelectionRule): void;
  disabled?: boolean;
  compact?: boolean;
}

// (Being written.)
export default function ScopeEditor(_props: ScopeEditorProps) {
  return null;
}

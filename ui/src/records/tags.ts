// Tag names for display: the user's tags by id, and the system tags by their fixed ids.
import type { TextKey } from '../i18n/catalog';

export const SYSTEM_TAGS: Readonly<Record<string, TextKey>> = Object.freeze({
  'system:clipboard': 'system_tag_clipboard',
  'system:group': 'system_tag_group',
  'system:sync': 'system_tag_sync',
  'system:transfer': 'system_tag_transfer',
  'system:ai-cleanup': 'system_tag_ai_cleanup',
  'system:private': 'system_tag_private',
  'system:note': 'system_tag_note',
  'system:paste-versions': 'system_tag_paste_versions',
  'system:archive': 'system_tag_archive',
});

export function tagName(id: string, userTags: ReadonlyMap<string, string>, t: (key: TextKey) => string): string | undefined {
  const system = SYSTEM_TAGS[id];
  if (system !== undefined) return t(system);
  return userTags.get(id);
}

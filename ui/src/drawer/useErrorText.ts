// The text a failed command shows in the drawer, in the window's language.
import { useCallback } from 'react';
import { describeCommandError } from '../client/errors';
import { useTexts } from '../i18n/catalog';

export function useErrorText(): (error: unknown) => string {
  const { t } = useTexts();
  return useCallback((error: unknown) => {
    const shown = describeCommandError(error);
    return shown.kind === 'text' ? shown.text : t(shown.key);
  }, [t]);
}

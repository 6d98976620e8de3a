// The texts a failed command shows, in the window's language: `useErrorText` for a failure shown
// as a sentence of its own, `useErrorDetail` for one put inside a sentence that already says what
// failed ("Could not copy: {error}").
import { useCallback } from 'react';
import { errorDetail, errorMessage } from '../client/errors';
import { useTexts } from '../i18n/catalog';

export function useErrorText(): (error: unknown) => string {
  const texts = useTexts();
  return useCallback((error: unknown) => errorMessage(error, texts), [texts]);
}

export function useErrorDetail(): (error: unknown) => string {
  const texts = useTexts();
  return useCallback((error: unknown) => errorDetail(error, texts), [texts]);
}

// One place that turns a failed command into what the user reads. The native side answers a failed
// command with its error text (a JSON string); that text is shown as it is, because the messages are
// already written for people. Only the few answers that carry a code instead of a sentence, and
// failures that never reached a command, get a text of the front end's own table.
import type { TextKey } from '../i18n/catalog';

export class CommandError extends Error {
  readonly command: string;
  readonly value: unknown;

  constructor(command: string, value: unknown) {
    super(typeof value === 'string' ? value : `${command} failed`);
    this.name = 'CommandError';
    this.command = command;
    this.value = value;
  }
}

// What to show: either the command's own text, or a key of the text table.
export type ErrorDisplay = { kind: 'text'; text: string } | { kind: 'key'; key: TextKey };

// Error codes the native side answers with in place of a sentence.
const CODE_TEXTS: Readonly<Record<string, TextKey>> = Object.freeze({
  AI_REVIEW_REQUIRED: 'error_ai_review_required',
});

function messageOf(value: unknown): string | undefined {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    const message = (value as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return undefined;
}

function codeOf(value: unknown): string | undefined {
  if (typeof value === 'string') return value.trim();
  if (value !== null && typeof value === 'object') {
    const code = (value as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return undefined;
}

export function describeCommandError(error: unknown): ErrorDisplay {
  if (error instanceof CommandError) {
    const code = codeOf(error.value);
    if (code !== undefined && Object.hasOwn(CODE_TEXTS, code)) return { kind: 'key', key: CODE_TEXTS[code]! };
    const text = messageOf(error.value)?.trim();
    return text ? { kind: 'text', text } : { kind: 'key', key: 'error_unknown' };
  }
  // The request never reached a command: outside the shell, or the connection failed.
  if (error instanceof Error) return { kind: 'key', key: 'error_unreachable' };
  return { kind: 'key', key: 'error_unknown' };
}

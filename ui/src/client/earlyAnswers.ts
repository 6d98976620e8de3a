// Answers asked for before anyone needs them: the main window asks for its first reads while its
// page is still rendering, and the view that needs one later takes it instead of asking again.
// Each answer is handed out once, to a call with the same command and arguments; answers nobody
// took within a few seconds are dropped, and so are all of them when records change, so a later
// call never gets an old answer.

export const EARLY_ANSWER_LIFETIME_MS = 5000;

export function earlyAnswerKey(command: string, args: Record<string, unknown>): string {
  return `${command}\u0000${JSON.stringify(args)}`;
}

export class EarlyAnswers {
  readonly #answers = new Map<string, { answer: Promise<unknown>; until: number }>();
  readonly #now: () => number;

  constructor(now: () => number = () => Date.now()) {
    this.#now = now;
  }

  put(key: string, answer: Promise<unknown>, lifetimeMs = EARLY_ANSWER_LIFETIME_MS): void {
    const entry = { answer, until: this.#now() + lifetimeMs };
    this.#answers.set(key, entry);
    // A failed read is asked again by whoever needs it.
    answer.catch(() => {
      if (this.#answers.get(key) === entry) this.#answers.delete(key);
    });
  }

  // The answer `take` would hand out, left in place.
  peek(key: string): Promise<unknown> | undefined {
    const entry = this.#answers.get(key);
    return entry !== undefined && entry.until >= this.#now() ? entry.answer : undefined;
  }

  take(key: string): Promise<unknown> | undefined {
    const entry = this.#answers.get(key);
    if (entry === undefined) return undefined;
    this.#answers.delete(key);
    return entry.until >= this.#now() ? entry.answer : undefined;
  }

  clear(): void {
    this.#answers.clear();
  }

  get size(): number {
    return this.#answers.size;
  }
}

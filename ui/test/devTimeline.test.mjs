import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const PROBE = fileURLToPath(new URL('../testing/devTimelineProbe.mjs', import.meta.url));

async function probe(mode) {
  const { stdout } = await promisify(execFile)(process.execPath, [PROBE, mode], { maxBuffer: 64 * 1024 * 1024 });
  return JSON.parse(stdout);
}

describe('React without its developer-tool timeline', () => {
  it('draws the same page and warns the same as with it', async () => {
    const kept = await probe('kept');
    const hidden = await probe('hidden');
    // React did use the timeline where it had one, and had none in the tests' environment.
    assert.ok(kept.calls.timeStamp > 0 && kept.calls.createTask > 0, JSON.stringify(kept.calls));
    assert.deepEqual(hidden.calls, { timeStamp: 0, createTask: 0, measure: 0 });
    assert.ok(kept.html.includes('data-record-id'), 'the first page was drawn');
    assert.equal(hidden.html, kept.html);
    assert.ok(kept.messages.some(([level, text]) => level === 'error' && /unique "key"/.test(text)), JSON.stringify(kept.messages));
    assert.deepEqual(hidden.messages, kept.messages);
  });
});

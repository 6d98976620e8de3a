import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.dirname(path.dirname(fileURLToPath(import.meta.url)));

it('type-checks the TypeScript sources with the pinned compiler', async () => {
  const tsc = path.join(UI_DIR, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = await new Promise((resolve) => {
    execFile(process.execPath, [tsc, '--noEmit', '--pretty', 'false', '-p', UI_DIR], { cwd: UI_DIR, maxBuffer: 16 * 1024 * 1024 },
      (error, stdout, stderr) => resolve({ code: error ? error.code ?? 1 : 0, output: `${stdout}${stderr}` }));
  });
  assert.equal(result.code, 0, result.output);
});

// The comparison side of bench_local_ocr: a generic npm OCR pipeline over onnxruntime-node, given
// the same model files, image and session thread counts, timed warm as a median of runs.
//
// Usage: node local_ocr_peer.mjs <peer folder> <image> <det.onnx> <rec.onnx> <dict.txt> [runs]
// Prints one JSON object: the per-run milliseconds, their median, the session options set and the
// recognised lines in reading order.
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peerDir, imagePath, detPath, recPath, dictPath, runsText = '10'] = process.argv.slice(2);
if (!peerDir || !imagePath || !detPath || !recPath || !dictPath) {
  console.error('usage: node local_ocr_peer.mjs <peer folder> <image> <det.onnx> <rec.onnx> <dict.txt> [runs]');
  process.exit(2);
}
const runs = Number.parseInt(runsText, 10);
if (!(runs > 0)) {
  console.error(`runs must be a positive whole number, got "${runsText}"`);
  process.exit(2);
}

// The peer lives in its own folder, so resolve its packages from there rather than from here.
const requireFromPeer = createRequire(path.join(path.resolve(peerDir), 'package.json'));
const load = async (name) => import(pathToFileURL(requireFromPeer.resolve(name)).href);
const { default: Ocr } = await load('@gutenye/ocr-node');
const ortPackage = JSON.parse(
  await readFile(path.join(path.resolve(peerDir), 'node_modules', 'onnxruntime-node', 'package.json'), 'utf8'),
);

// Same thread counts as our sessions: six within an operator, one across operators.
const onnxOptions = { intraOpNumThreads: 6, interOpNumThreads: 1, executionMode: 'sequential' };
const ocr = await Ocr.create({
  models: { detectionPath: detPath, recognitionPath: recPath, dictionaryPath: dictPath },
  onnxOptions,
});

// From bytes, as ours is: the file is read once and the same buffer handed to every run.
const bytes = await readFile(imagePath);
const recognise = () => ocr.detect(bytes);

const warm = await recognise();  // untimed: first-run allocations and kernel choices
const ms = [];
let last = warm;
for (let i = 0; i < runs; ++i) {
  const t0 = process.hrtime.bigint();
  last = await recognise();
  ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
const sorted = [...ms].sort((a, b) => a - b);
process.stdout.write(
  `${JSON.stringify({
    onnxruntime_node: ortPackage.version,
    session_options: onnxOptions,
    runs_ms: ms,
    median_ms: sorted[Math.floor(sorted.length / 2)],
    lines: last.map((l) => l.text),
  })}\n`,
);

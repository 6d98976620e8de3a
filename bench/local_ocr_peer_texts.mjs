// The comparison side of bench_local_ocr_accuracy: the generic npm OCR pipeline of
// local_ocr_peer.mjs, given the same model files, recognises every <name>.png of a folder once
// (after one untimed warm-up run) and writes its lines to <out>/<name>.txt, with the summed
// milliseconds of each language (names starting en_ or zh_) in <out>/elapsed_<language>_ms.txt.
//
// Usage: node local_ocr_peer_texts.mjs <peer folder> <image folder> <det.onnx> <rec.onnx> <dict.txt> <out folder>
import { readdir, readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [peerDir, imageDir, detPath, recPath, dictPath, outDir] = process.argv.slice(2);
if (!peerDir || !imageDir || !detPath || !recPath || !dictPath || !outDir) {
  console.error('usage: node local_ocr_peer_texts.mjs <peer folder> <image folder> <det.onnx> <rec.onnx> <dict.txt> <out folder>');
  process.exit(2);
}

// The peer lives in its own folder, so resolve its packages from there rather than from here.
const requireFromPeer = createRequire(path.join(path.resolve(peerDir), 'package.json'));
const { default: Ocr } = await import(pathToFileURL(requireFromPeer.resolve('@gutenye/ocr-node')).href);

// Same thread counts as our sessions: six within an operator, one across operators.
const ocr = await Ocr.create({
  models: { detectionPath: detPath, recognitionPath: recPath, dictionaryPath: dictPath },
  onnxOptions: { intraOpNumThreads: 6, interOpNumThreads: 1, executionMode: 'sequential' },
});

const images = (await readdir(imageDir)).filter((n) => n.endsWith('.png')).sort();
if (images.length === 0) {
  console.error(`no .png images in ${imageDir}`);
  process.exit(1);
}
await ocr.detect(await readFile(path.join(imageDir, images[0])));  // untimed warm-up

const elapsed = {};
for (const name of images) {
  const bytes = await readFile(path.join(imageDir, name));
  const t0 = process.hrtime.bigint();
  const lines = await ocr.detect(bytes);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const language = name.slice(0, 3);
  elapsed[language] = (elapsed[language] ?? 0) + ms;
  await writeFile(path.join(outDir, name.replace(/\.png$/, '.txt')), `${lines.map((l) => l.text).join('\n')}\n`);
}
for (const [language, ms] of Object.entries(elapsed))
  await writeFile(path.join(outDir, `elapsed_${language}ms.txt`), `${ms.toFixed(1)}\n`);

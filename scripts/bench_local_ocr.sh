#!/usr/bin/env bash
# The local OCR benchmark: builds bench_local_ocr, installs the comparison peer (a generic npm OCR
# pipeline over onnxruntime-node) into an ignored folder, runs both warm on the committed 1080p
# screenshot with the same model files and thread counts, and prints the report.
#
# Usage: scripts/bench_local_ocr.sh [--cores LIST]
#   --cores LIST  runs both sides under `taskset -c LIST` (e.g. 0,1 for a two-core figure).
# Environment: TOVALINE_BENCH_BUILD_DIR (default build-bench), BENCH_RUNS (default 10).
#
# The peer is for this benchmark only and never a dependency of the program: its packages are
# pinned, fetched with install scripts off, and kept in .cache/ocr-peer/.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

. scripts/ocr_bench_common.sh
runs="${BENCH_RUNS:-10}"
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RUNS must be a positive whole number" >&2; exit 2; }

image="bench/fixtures/screenshot_1080p.png"
ocr_bench_arguments "$@"

build_ocr_bench bench_local_ocr
install_ocr_peer

out="$(mktemp -d "${TMPDIR:-/tmp}/tovaline-bench-ocr-XXXXXX")"
trap 'rm -rf "$out"' EXIT

echo "== ours: bench_local_ocr (${runs} runs${cores:+, cores $cores})" >&2
"${pin[@]}" "$build/bench_local_ocr" --resource-dir="$here/$build/resources" --image="$image" \
  --text-out="$out/ours.txt" --runs="$runs" --benchmark_filter='^BM_LocalOcr/' --benchmark_out_format=json \
  --benchmark_out="$out/ours.json" >&2
[[ -s "$out/ours.txt" ]] || { echo "bench_local_ocr measured nothing" >&2; exit 1; }

echo "== peer: @gutenye/ocr-node (${runs} runs${cores:+, cores $cores})" >&2
if ! "${pin[@]}" node bench/local_ocr_peer.mjs "$peer" "$image" "$models/det.onnx" "$models/rec.onnx" \
  "$models/dict.txt" "$runs" >"$out/peer.json" 2>"$out/peer.err"; then
  echo "the peer failed:" >&2
  tail -c 2000 "$out/peer.err" >&2
  exit 1
fi

OURS_JSON="$out/ours.json" OURS_TEXT="$out/ours.txt" PEER_JSON="$out/peer.json" CORES="$("${pin[@]}" nproc)" \
  CORE_LIST="$cores" node --input-type=module - <<'EOF'
import { readFileSync } from 'node:fs';
const ours = JSON.parse(readFileSync(process.env.OURS_JSON, 'utf8')).benchmarks.find((b) => b.name.startsWith('BM_LocalOcr'));
const peer = JSON.parse(readFileSync(process.env.PEER_JSON, 'utf8'));
const ourLines = readFileSync(process.env.OURS_TEXT, 'utf8').split('\n').filter((l) => l.length > 0);
const peerLines = peer.lines.map((l) => l.trim()).filter((l) => l.length > 0);
const ratio = ours.total_ms / peer.median_ms;
const ms = (v) => `${v.toFixed(1)} ms`;
const verdict = (ok) => (ok ? 'met' : 'NOT met');
console.log(`Local OCR benchmark: 1920x1080 screenshot, warm, median of ${peer.runs_ms.length}`);
console.log(`cores (nproc): ${process.env.CORES}${process.env.CORE_LIST ? ` (taskset -c ${process.env.CORE_LIST})` : ''}`);
console.log(`ours  run_local_ocr -> JSON: ${ms(ours.total_ms)} (runtime Run calls ${ms(ours.model_ms)}; sessions intra-op 6, inter-op 1)`);
console.log(`peer  @gutenye/ocr-node 1.4.8 on onnxruntime-node ${peer.onnxruntime_node}: ${ms(peer.median_ms)} (session options ${JSON.stringify(peer.session_options)})`);
console.log(`ratio ours/peer: ${ratio.toFixed(3)} (target <= 1.0: ${verdict(ratio <= 1.0)})`);
console.log(`overhead over runtime Run calls: ${ours.overhead_pct.toFixed(2)} % (target <= 10 %: ${verdict(ours.overhead_pct <= 10)})`);
console.log(`peer runs (ms): ${peer.runs_ms.map((v) => v.toFixed(0)).join(' ')}`);
console.log('');
console.log(`recognised lines: ours ${ourLines.length}, peer ${peerLines.length}`);
const width = Math.min(70, Math.max(4, ...ourLines.map((l) => [...l].length)));
const cell = (t) => {
  const chars = [...(t ?? '')];
  return chars.length > width ? `${chars.slice(0, width - 1).join('')}…` : chars.join('').padEnd(width);
};
// The peer joins the boxes of one row (both columns) into one line: pair each of our lines with the
// peer line that holds the same characters, spaces aside, and show the peer line once beside them.
const bare = (t) => t.replace(/\s+/g, '').toLowerCase();
const peerBare = peerLines.map(bare);
const owner = ourLines.map((l) => peerBare.findIndex((p) => bare(l).length > 0 && p.includes(bare(l))));
console.log(`  # | ${'ours'.padEnd(width)} | peer (line #)`);
const shown = new Set();
ourLines.forEach((l, i) => {
  const p = owner[i];
  const peerCell = p < 0 ? '(no peer line holds it)' : shown.has(p) ? `  (#${p + 1})` : `#${p + 1} ${peerLines[p]}`;
  if (p >= 0) shown.add(p);
  console.log(`${String(i + 1).padStart(3)} | ${cell(l)} | ${peerCell}`);
});
peerLines.forEach((l, p) => {
  if (!shown.has(p)) console.log(`    | ${cell('(none of ours)')} | #${p + 1} ${l}`);
});
EOF

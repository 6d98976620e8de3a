#!/usr/bin/env bash
# The local OCR accuracy benchmark: builds bench_local_ocr_accuracy, recognises the screenshots of
# bench/fixtures/ocr_screens (terminals, pages and GTK dialogs made under Xvfb by
# bench/make_ocr_screens.py) and the rendered panels of bench/fixtures/ocr_text with this program,
# with the comparison peer (the npm pipeline of scripts/bench_local_ocr.sh, same model files) and
# with Tesseract 5 when it is installed, and prints one table per set, all from this one run.
#
# With Tesseract installed it then times this program against Tesseract on the screenshots in one
# run (BM_LocalOcrVsTesseract: alternating pairs, medians) and prints the ratio for English and for
# Chinese separately; the English target is a ratio of at most 1.0.
#
# Usage: scripts/bench_local_ocr_accuracy.sh [--cores LIST]
#   --cores LIST  runs every engine under `taskset -c LIST`.
# Environment: TOVALINE_BENCH_BUILD_DIR (default build-bench), BENCH_PAIRS (pairs of the timing,
# default 5), TESSERACT_THREADS (OMP_THREAD_LIMIT for Tesseract in the timing; default its own).
#
# Tesseract is used only when `tesseract` is on the PATH (apt: tesseract-ocr, and
# tesseract-ocr-chi-sim for the Chinese images); it is a yardstick here, never a dependency.
set -euo pipefail
pairs="${BENCH_PAIRS:-5}"
[[ "$pairs" =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_PAIRS must be a positive whole number" >&2; exit 2; }
tesseract_threads="${TESSERACT_THREADS:-}"
[[ -z "$tesseract_threads" || "$tesseract_threads" =~ ^[1-9][0-9]*$ ]] ||
  { echo "TESSERACT_THREADS must be a positive whole number" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

. scripts/ocr_bench_common.sh
ocr_bench_arguments "$@"

build_ocr_bench bench_local_ocr_accuracy
install_ocr_peer

tesseract_version=""
if command -v tesseract >/dev/null; then
  tesseract_version="$(tesseract --version 2>&1 | head -n 1)"
  zh_langs="eng"
  tesseract --list-langs 2>/dev/null | grep -qx chi_sim && zh_langs="chi_sim+eng"
else
  echo "== tesseract is not installed (apt install tesseract-ocr tesseract-ocr-chi-sim): its rows are left out" >&2
fi

out="$(mktemp -d "${TMPDIR:-/tmp}/tovaline-bench-ocr-accuracy-XXXXXX")"
trap 'rm -rf "$out"' EXIT

# Tesseract, one process per image as a user would run it; the time is summed per language.
run_tesseract() {
  local images="$1" dest="$2"
  mkdir -p "$dest"
  local language
  for language in en zh; do
    local langs="eng"
    [[ "$language" == zh ]] && langs="$zh_langs"
    local start end png
    start="$(date +%s%N)"
    for png in "$images"/"$language"_*.png; do
      [[ -e "$png" ]] || continue
      "${pin[@]}" tesseract "$png" "$dest/$(basename "${png%.png}")" -l "$langs" >/dev/null 2>&1
    done
    end="$(date +%s%N)"
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", (e - s) / 1e6 }' >"$dest/elapsed_${language}_ms.txt"
  done
}

for set in ocr_screens ocr_text; do
  images="bench/fixtures/$set"
  engines=()
  echo "== $set: peer" >&2
  mkdir -p "$out/$set/peer"
  "${pin[@]}" node bench/local_ocr_peer_texts.mjs "$peer" "$images" "$models/det.onnx" "$models/rec.onnx" \
    "$models/dict.txt" "$out/$set/peer" 2>"$out/$set/peer.err" ||
    { echo "the peer failed:" >&2; tail -c 2000 "$out/$set/peer.err" >&2; exit 1; }
  engines+=(--engine-texts="peer=$out/$set/peer")
  if [[ -n "$tesseract_version" ]]; then
    echo "== $set: tesseract" >&2
    run_tesseract "$images" "$out/$set/tesseract"
    engines+=(--engine-texts="tesseract=$out/$set/tesseract")
  fi
  echo "== $set: ours" >&2
  "${pin[@]}" "$build/bench_local_ocr_accuracy" --resource-dir="$here/$build/resources" --fixtures="$images" \
    "${engines[@]}" --benchmark_out_format=json --benchmark_out="$out/$set.json" >&2
done

SETS="ocr_screens ocr_text" OUT="$out" TESSERACT="$tesseract_version" node --input-type=module - <<'EOF'
import { readFileSync } from 'node:fs';
const label = { '': 'this program', peer: '@gutenye/ocr-node 1.4.8 (same model files)', tesseract: process.env.TESSERACT };
for (const set of process.env.SETS.split(' ')) {
  const runs = JSON.parse(readFileSync(`${process.env.OUT}/${set}.json`, 'utf8')).benchmarks;
  const find = (language, engine) =>
    runs.find((b) => b.name.replace(/\/iterations:\d+$/, '') === `BM_LocalOcrAccuracy/${language}${engine ? `/${engine}` : ''}`);
  const en0 = find('en', ''), zh0 = find('zh', '');
  console.log(`\n${set}: ${en0.panels} English images (${en0.spaces} word spaces), ${zh0.panels} Chinese images`);
  console.log('| engine | English CER, spaces counted | English word spaces lost | English CER without spaces | Chinese CER without spaces | time en + zh |');
  console.log('|---|---|---|---|---|---|');
  for (const engine of ['', 'peer', 'tesseract']) {
    const en = find('en', engine), zh = find('zh', engine);
    if (!en || !zh) continue;
    const pct = (v) => `${v.toFixed(2)} %`;
    const ms = en.ms !== undefined && zh.ms !== undefined ? `${((en.ms + zh.ms) / 1000).toFixed(2)} s` : 'n/a';
    console.log(`| ${label[engine]} | ${pct(en.cer_pct)} | ${pct(en.spaces_lost_pct)} | ${pct(en.cer_nospace_pct)} | ${pct(zh.cer_nospace_pct)} | ${ms} |`);
  }
}
EOF

[[ -n "$tesseract_version" ]] || exit 0
echo "== ocr_screens: ours against tesseract, $pairs alternating pairs" >&2
versus=(--tesseract="$(command -v tesseract)" --tesseract-zh-langs="$zh_langs" --pairs="$pairs")
[[ -n "$tesseract_threads" ]] && versus+=(--tesseract-threads="$tesseract_threads")
"${pin[@]}" "$build/bench_local_ocr_accuracy" --resource-dir="$here/$build/resources" --fixtures=bench/fixtures/ocr_screens \
  "${versus[@]}" --benchmark_filter='^BM_LocalOcrVsTesseract/' --benchmark_out_format=json \
  --benchmark_out="$out/versus.json" >&2
OUT="$out" TESSERACT="$tesseract_version" THREADS="${tesseract_threads:-its default}" node --input-type=module - <<'EOF'
import { readFileSync } from 'node:fs';
const runs = JSON.parse(readFileSync(`${process.env.OUT}/versus.json`, 'utf8')).benchmarks;
console.log(`\nocr_screens timed against ${process.env.TESSERACT} (threads: ${process.env.THREADS}), same images, one run, medians of ${runs[0].pairs} alternating pairs`);
console.log('| language | images | this program | Tesseract | ours / Tesseract [min–max] | target |');
console.log('|---|---|---|---|---|---|');
for (const language of ['en', 'zh']) {
  const b = runs.find((r) => r.name.replace(/\/iterations:\d+$/, '') === `BM_LocalOcrVsTesseract/${language}`);
  if (!b) continue;
  const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
  const target = language === 'en' ? (b.ratio <= 1.0 ? '≤ 1.0: met' : '≤ 1.0: NOT met') : 'not slower than before';
  console.log(`| ${language === 'en' ? 'English' : 'Chinese'} | ${b.panels} | ${s(b.ours_ms)} | ${s(b.tesseract_ms)} | ${b.ratio.toFixed(3)} [${b.ratio_min.toFixed(3)}–${b.ratio_max.toFixed(3)}] | ${target} |`);
}
EOF

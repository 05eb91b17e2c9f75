#!/usr/bin/env bash
# Compares the PDF text throughput of extract_pdf_text with pdftotext (poppler-utils) on the same files in
# one benchmark run and prints the time ratio per file (goal: extract_pdf_text within 1.2x of pdftotext).
# Usage: bench/pdf_text_compare.sh [build-dir]   (default build/release; builds pdf_text_bench there)
# Needs: pdftotext; ghostscript to make the large multi-page document (skipped without it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
if [[ ! -d "$build" ]]; then
  cmake --preset release -S "$root" >/dev/null
fi
cmake --build "$build" --target pdf_text_bench -j4 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files="$root/tests/fixtures/documents/libreoffice.pdf"
if command -v gs >/dev/null; then
  # 400 pages of 60 lines each: enough text that starting a process costs little next to the work.
  cat >"$work/long.ps" <<'PS'
%!PS
/Helvetica findfont 9 scalefont setfont
/words [(The quick brown fox jumps over the lazy dog and keeps running through the field.)
        (Research notes on embeddings, retrieval and the indexing of local documents follow.)
        (Numbers such as 3.14159, 2024-01-15 and 45306.5 appear between ordinary words here.)] def
1 1 400 { /page exch def
  1 1 60 { /line exch def
    40 800 line 12 mul sub moveto
    words line 3 mod get show ( page ) show page 10 string cvs show ( line ) show line 10 string cvs show
  } for showpage } for
PS
  gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/long.pdf" "$work/long.ps"
  files="$files:$work/long.pdf"
fi

KESTRUNE_BENCH_PDFS="$files" "$build/bench/pdf_text_bench" --benchmark_min_time=2 \
  --benchmark_format=json --benchmark_out="$work/result.json" --benchmark_out_format=json >/dev/null
python3 - "$work/result.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for r in runs:
    tool, name = r["name"].split("/", 1)
    name = name.split("/")[0]
    by.setdefault(name, {})[tool] = r
print(f"{'file':<20} {'extract_pdf_text':>18} {'pdftotext':>12} {'ratio':>7}  text bytes (ours / pdftotext)")
for name, pair in by.items():
    ours, theirs = pair.get("extract_pdf_text"), pair.get("pdftotext")
    if not ours or not theirs:
        continue
    ratio = ours["real_time"] / theirs["real_time"]
    mb = ours["bytes_per_second"] / 1e6
    print(f"{name:<20} {ours['real_time']:>12.2f} ms ({mb:5.1f} MB/s) {theirs['real_time']:>8.2f} ms {ratio:>6.2f}x"
          f"  {int(ours['text_bytes'])} / {int(theirs['text_bytes'])}")
PY

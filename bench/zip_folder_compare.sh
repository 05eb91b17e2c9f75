#!/usr/bin/env bash
# Compares the folder archive tool with Info-ZIP `zip -r -6` on the same ~200 MB folder of mixed files, in one
# run with the repetitions interleaved, and prints the ratio of the median times (below 1: we are faster).
# Usage: bench/zip_folder_compare.sh [FOLDER [MEGABYTES]]   (the folder is generated when missing)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-${TMPDIR:-/tmp}/kestrune-zip-bench/corpus}
megabytes=${2:-200}

if [[ ! -d "$folder" ]]; then
  python3 "$here/bench/make_zip_corpus.py" "$folder" "$megabytes"
fi

cmake --preset release >/dev/null
cmake --build --preset release -j4 --target zip_folder_bench >/dev/null

# Warm the page cache so that both sides read the files from memory.
find "$folder" -type f -exec cat {} + >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
KESTRUNE_ZIP_BENCH_SOURCE="$folder" "$here/build/release/bench/zip_folder_bench" \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 \
  --benchmark_out="$report" --benchmark_out_format=json

python3 - "$report" "$folder" <<'EOF'
import json, os, sys
report = json.load(open(sys.argv[1]))
medians = {}
for run in report["benchmarks"]:
    if run.get("aggregate_name") == "median":
        medians[run["run_name"].split("/")[0]] = (run["real_time"], run.get("archive_MiB"))
size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(sys.argv[2]) for f in fs) / 1048576
ours, ours_mib = medians["BM_ZipFolderTool"]
theirs, theirs_mib = medians["BM_InfoZip"]
print(f"folder: {size:.1f} MiB")
print(f"zip_folder_tool: {ours:.0f} ms, archive {ours_mib:.1f} MiB")
print(f"zip -r -6:       {theirs:.0f} ms, archive {theirs_mib:.1f} MiB")
print(f"time ratio (ours / zip): {ours / theirs:.2f}")
EOF

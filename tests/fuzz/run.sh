#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time each.
#
#   tests/fuzz/run.sh [SECONDS] [NAME...]   builds the fuzz preset and runs every target (or the named ones,
#                                           e.g. "json pdf") for SECONDS each (default 300), four at a time.
#   tests/fuzz/run.sh --one SECONDS PROGRAM WORK SEEDS [DICT]
#                                           one run, as CTest starts it: new inputs go to WORK/corpus, crash,
#                                           hang and leak reports to WORK/artifacts; the committed SEEDS are
#                                           read only.
#
# A report names the input that caused it (WORK/artifacts/crash-*, timeout-*, leak-*, oom-*); reproduce it with
# `build/fuzz/fuzz/fuzz_<name> <file>`, fix the fault, and add the input to tests/fuzz/corpus/<name>/.
set -euo pipefail

if [[ "${1:-}" == "--one" ]]; then
  seconds=${KESTRUNE_FUZZ_SECONDS:-$2} program=$3 work=$4 seeds=$5 dict=${6:-}
  mkdir -p "$work/corpus" "$work/artifacts"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
        -artifact_prefix="$work/artifacts/")
  [[ -n "$dict" ]] && args+=(-dict="$dict")
  exec "$program" "${args[@]}" "$work/corpus" "$seeds"
fi

here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
seconds=${1:-300}
shift || true
jobs=${JOBS:-4}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

filter=()
if (($#)); then
  filter=(-R "^fuzz\.($(IFS='|'; echo "$*"))\$")
fi
status=0
KESTRUNE_FUZZ_SECONDS=$seconds ctest --preset fuzz -j "$jobs" --timeout $((seconds + 600)) "${filter[@]}" || status=$?

found=$(find build/fuzz/fuzz-work -path '*/artifacts/*' -type f 2>/dev/null | sort)
if [[ -n "$found" ]]; then
  echo "Reports (inputs that found a fault):"
  echo "$found"
fi
exit $status

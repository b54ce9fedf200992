#!/usr/bin/env bash
# Fuzzes the request head parser and the file-name rules for a bounded time each,
# starting from the seed corpus. The corpus is copied first, so the run never writes
# into the repository. FUZZ_SECONDS sets the time per target (longer runs by hand).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-25}
out=build-fuzz
tests/fuzz/build.sh "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run_target() {
  local target=$1 max_len=$2
  shift 2
  cp -r "tests/fuzz/corpus/$target" "$work/$target"
  mkdir -p "$work/$target-artifacts"
  # The file-name target makes its download folder under TMPDIR, cleaned with the rest.
  if TMPDIR="$work" "$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
       -artifact_prefix="$work/$target-artifacts/" "$@" "$work/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz $target: $(grep -E '^stat::number_of_executed_units' "$work/$target.log" | awk '{print $2}') runs," \
      "$(ls "$work/$target" | wc -l) corpus entries, no finding"
  else
    echo "fuzz $target FAILED; log tail:"
    tail -n 60 "$work/$target.log"
    for artifact in "$work/$target-artifacts"/*; do
      [ -e "$artifact" ] && { echo "input ($artifact):"; od -c "$artifact" | head -n 40; }
    done
    return 1
  fi
}

status=0
run_target head_parser 20480 -dict=tests/fuzz/head_parser.dict || status=1
run_target file_names 2048 || status=1
exit $status

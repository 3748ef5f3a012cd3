#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/*_fuzz.cc) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each one for a
# bounded time over its seed corpus (fuzz/corpus/<harness>/).
#
#   scripts/fuzz.sh [harness...]     default: every harness
#
# Environment:
#   FUZZ_SECONDS    seconds per harness (default 20)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz at the project root)
#
# New inputs go to a fresh temporary directory given as the first corpus, so
# the corpus kept in the repository is only read.  Prints the executions of
# each harness; exits 1 when a harness finds a crash, a leak, a hang or a
# broken property, after printing where the reproducing input was saved
# (replay it with: <build>/<harness>_fuzz <input>).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
seconds=${FUZZ_SECONDS:-20}

if [ "$#" -gt 0 ]; then
  harnesses=("$@")
else
  harnesses=()
  for f in "$here"/fuzz/*_fuzz.cc; do
    n=$(basename "$f" .cc)
    harnesses+=("${n%_fuzz}")
  done
fi

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DFERROBAKE_FUZZ=ON \
  -DFERROBAKE_WERROR=ON -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
ninja -C "$build" "${targets[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ferrobake-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

failed=0
printf '%-18s %12s %s\n' harness executions result
for h in "${harnesses[@]}"; do
  mkdir -p "$work/$h" "$artifacts/$h"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/$h/")
  [ -f "$here/fuzz/$h.dict" ] && args+=(-dict="$here/fuzz/$h.dict")
  log=$work/$h.log
  rc=0
  # ASan's leak check runs at exit; a leak fails the harness like a crash.
  "$build/${h}_fuzz" "${args[@]}" "$work/$h" "$here/fuzz/corpus/$h" >"$log" 2>&1 || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    printf '%-18s %12s %s\n' "$h" "${execs:-?}" ok
  else
    failed=1
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    printf '%-18s %12s %s\n' "$h" "${execs:-?}" "FAILED (exit $rc)"
    grep -E 'ERROR: |property broken|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/    /'
    if [ -n "$input" ]; then
      cp "$log" "$artifacts/$h/last.log"
      echo "    reproducer: $input"
      echo "    replay:     $build/${h}_fuzz $input"
    else
      tail -n 20 "$log" | sed 's/^/    /'
    fi
  fi
done
exit "$failed"

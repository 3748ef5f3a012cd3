#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/*_fuzz.cc) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs them over their
# kept corpora (fuzz/corpus/<harness>/).
#
#   scripts/fuzz.sh [harness...]                 a bounded check (the test command's)
#   scripts/fuzz.sh --campaign [harness[=SECONDS]...]   a campaign
#
# Default: every harness.  Environment:
#   FUZZ_SECONDS    seconds per harness (default 20; a campaign's default 600)
#   FUZZ_WORKERS    a campaign's processes per harness (default: one fewer
#                   than the processors, at least one)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz at the project root)
#
# The bounded check gives each harness a fresh temporary directory as its
# first corpus, so the corpus kept in the repository is only read.  It prints
# the executions of each harness; it exits 1 when a harness finds a crash, a
# leak, a hang or a broken property, after printing where the reproducing
# input was saved (replay it with: <build>/<harness>_fuzz <input>).
#
# A campaign searches for longer (SECONDS given per harness, else
# FUZZ_SECONDS) and keeps what it finds:
#   - its working corpus is <build>/campaign/<harness>/corpus; a later
#     campaign (or the same command after an interruption) resumes from it;
#   - FUZZ_WORKERS processes search each harness at once, sharing that
#     working corpus (each reloads what the others add); worker N logs to
#     <build>/campaign/<harness>/worker-N.log;
#   - a worker that fails is restarted on the working corpus until its time
#     is used; every reproducer stays under <build>/fuzz-artifacts/<harness>/
#     and is listed at the end;
#   - inputs of the working corpus that reach edges the kept corpus does not
#     are merged into fuzz/corpus/<harness>/ (libFuzzer -merge=1 without hit
#     counts: added, never removed);
#   - <build>/campaign/<harness>/runs.tsv gets one line per run: start,
#     seconds, executions (of all its workers), total executions of every run
#     so far, the edges and features the kept corpus covers before and after
#     the merge, its files before and after, and the workers.
# A campaign exits 1 when any harness failed during it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
campaign=0
if [ "${1:-}" = "--campaign" ]; then
  campaign=1
  shift
fi
if [ "$campaign" -eq 1 ]; then
  seconds=${FUZZ_SECONDS:-600}
  workers=${FUZZ_WORKERS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
else
  seconds=${FUZZ_SECONDS:-20}
fi

harnesses=()
declare -A budget=()
if [ "$#" -gt 0 ]; then
  for arg in "$@"; do
    h=${arg%%=*}
    harnesses+=("$h")
    if [ "$h" != "$arg" ]; then budget[$h]=${arg#*=}; fi
  done
else
  for f in "$here"/fuzz/*_fuzz.cc; do
    n=$(basename "$f" .cc)
    harnesses+=("${n%_fuzz}")
  done
fi
for h in "${harnesses[@]}"; do
  if [ ! -f "$here/fuzz/${h}_fuzz.cc" ]; then
    echo "fuzz.sh: no harness $h (fuzz/${h}_fuzz.cc)" >&2
    exit 2
  fi
done
# positive NAME VALUE: VALUE as a decimal number (leading zeros are not
# octal), or exit 2 when it is not a positive whole number.
positive() {
  case $2 in
    '' | *[!0-9]*) ;;
    *) if [ "$((10#$2))" -gt 0 ]; then echo "$((10#$2))"; return 0; fi ;;
  esac
  echo "fuzz.sh: $1 must be a positive whole number of ${3:-}, not '$2'" >&2
  exit 2
}
seconds=$(positive FUZZ_SECONDS "$seconds" seconds)
if [ "$campaign" -eq 1 ]; then
  workers=$(positive FUZZ_WORKERS "$workers" processes)
  for h in "${!budget[@]}"; do budget[$h]=$(positive "$h=" "${budget[$h]}" seconds); done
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

# libFuzzer's flags for harness $1: bounds and its dictionary.  The timeout
# only tells a hang from a slow input, so it is generous: on a busy machine
# the largest seeds (the JSON reader's size bounds) take seconds of wall time.
timeout=60
# The longest input libFuzzer makes, where the corpus's longest would slow
# the search.  Left alone, libFuzzer takes the longest kept input as the
# bound; the JSON harnesses keep seeds of a quarter of a megabyte (members
# the readers skip, near their size bounds), and mutating those runs them
# at a few hundred inputs a second instead of thousands.  Those seeds are
# cut to this length here; the suite's replay of the kept corpus runs them
# whole, as does the coverage count of the kept corpus, and in a campaign of
# more than one worker, worker 1 keeps the corpus's own bound so that long
# inputs are still searched.
declare -A max_len=([documents]=16384 [runtime_spec]=16384)
# fuzz_args HARNESS [cut|whole]: libFuzzer's flags, with the harness's
# max_len (cut, the default) or without it (whole).
fuzz_args() {
  local h=$1 length=${2:-cut}
  args=(-timeout=$timeout -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$h/")
  [ -f "$here/fuzz/$h.dict" ] && args+=(-dict="$here/fuzz/$h.dict")
  if [ "$length" = cut ] && [ -n "${max_len[$h]:-}" ]; then
    args+=(-max_len="${max_len[$h]}")
  fi
  return 0
}

# Prints what a failed run's log says, and its reproducer.
report_failure() {
  local h=$1 log=$2 rc=$3
  local input
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  grep -E 'ERROR: |property broken|runtime error|SUMMARY' "$log" | head -n 5 | sed 's/^/    /'
  if [ -n "$input" ]; then
    cp "$log" "$input.log"
    echo "    reproducer: $input (log: $input.log)"
    echo "    replay:     $build/${h}_fuzz $input"
  else
    echo "    (exit $rc, no reproducer written)"
    tail -n 20 "$log" | sed 's/^/    /'
  fi
}

# "edges features" the inputs in the given directories cover together.
coverage() {
  local h=$1
  shift
  local log=$work/$h.cov.log
  fuzz_args "$h" whole
  "$build/${h}_fuzz" "${args[@]}" -runs=0 "$@" >"$log" 2>&1 || true
  sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1
}

if [ "$campaign" -eq 0 ]; then
  failed=0
  printf '%-18s %12s %s\n' harness executions result
  for h in "${harnesses[@]}"; do
    mkdir -p "$work/$h" "$artifacts/$h"
    fuzz_args "$h"
    log=$work/$h.log
    rc=0
    # ASan's leak check runs at exit; a leak fails the harness like a crash.
    "$build/${h}_fuzz" "${args[@]}" -max_total_time="$seconds" "$work/$h" \
      "$here/fuzz/corpus/$h" >"$log" 2>&1 || rc=$?
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$rc" -eq 0 ]; then
      printf '%-18s %12s %s\n' "$h" "${execs:-?}" ok
    else
      failed=1
      printf '%-18s %12s %s\n' "$h" "${execs:-?}" "FAILED (exit $rc)"
      report_failure "$h" "$log" "$rc" || true
    fi
  done
  exit "$failed"
fi

# executions LOG: the inputs a libFuzzer run says it executed; a run that
# was stopped before its final statistics counts to its last status line.
executions() {
  local n
  n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
  [ -n "$n" ] || n=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$1" | tail -n 1)
  echo "${n:-0}"
}

# run_worker HARNESS N SECONDS: one worker of a campaign, restarted after a
# failure until its time is used or the campaign is stopped (the file
# campaign/<harness>/stop, or SIGINT or SIGTERM, which also stop its
# fuzzer).  It
# leaves its executions in worker-N.execs, what it has to report in
# worker-N.report and a line per reproducer in worker-N.found.
run_worker() {
  local h=$1 i=$2 want=$3
  local dir=$build/campaign/$h
  local kept=$here/fuzz/corpus/$h
  local log=$dir/worker-$i.log execs=0 t0 left rc n length=cut fuzzer='' input last=''
  [ "$i" -eq 1 ] && [ "$workers" -gt 1 ] && length=whole
  # Ctrl-C reaches every process of the terminal's group, the workers too.
  trap 'if [ -n "$fuzzer" ]; then kill -TERM "$fuzzer" 2>/dev/null || true; fi; touch "$dir/stop"' \
    INT TERM
  t0=$(date +%s)
  while [ ! -e "$dir/stop" ]; do
    left=$((want - ($(date +%s) - t0)))
    [ "$left" -gt 0 ] || break
    fuzz_args "$h" "$length"
    rc=0
    "$build/${h}_fuzz" "${args[@]}" -max_total_time="$left" "$dir/corpus" "$kept" \
      >"$log" 2>&1 &
    fuzzer=$!
    # A trapped signal ends the first wait early; the second reaps the
    # fuzzer the trap stopped.
    wait "$fuzzer" || rc=$?
    if kill -0 "$fuzzer" 2>/dev/null; then rc=0 && wait "$fuzzer" || rc=$?; fi
    fuzzer=''
    n=$(executions "$log")
    execs=$((execs + n))
    [ "$rc" -eq 0 ] && break
    # A fuzzer stopped with the campaign (or by Ctrl-C, which reaches it
    # directly from the terminal) found nothing.
    [ -e "$dir/stop" ] && break
    grep -q 'run interrupted' "$log" && break
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    {
      echo "$h: worker $i FAILED (exit $rc) after $(($(date +%s) - t0)) s"
      report_failure "$h" "$log" "$rc" || true
    } >>"$dir/worker-$i.report"
    echo "$h: ${input:-(no reproducer; log $log)}" >>"$dir/worker-$i.found"
    # The same failure again at once (no executions, or the same input)
    # would only repeat itself until the time is used: stop.
    [ "$n" -gt 0 ] && [ -n "$input" ] && [ "$input" != "$last" ] || break
    last=$input
  done
  echo "$execs" >"$dir/worker-$i.execs"
}

# Ctrl-C or SIGTERM stops the workers of the harness in progress; what they
# found is still merged and recorded, then the campaign ends (status 130).
stopped=0
pids=()
stop_campaign() {
  stopped=1
  if [ -n "${dir:-}" ]; then touch "$dir/stop"; fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
trap stop_campaign INT TERM

failed=0
found=()
printf '%-18s %8s %8s %12s %10s %14s %15s %13s\n' harness workers seconds executions exec/s \
  "all campaigns" "edges (kept)" "files (kept)"
for h in "${harnesses[@]}"; do
  [ "$stopped" -eq 0 ] || break
  dir=$build/campaign/$h
  kept=$here/fuzz/corpus/$h
  mkdir -p "$dir/corpus" "$artifacts/$h" "$kept"
  rm -f "$dir/stop" "$dir"/worker-*.execs "$dir"/worker-*.report "$dir"/worker-*.found
  want=${budget[$h]:-$seconds}
  started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  read -r edges_before ft_before < <(coverage "$h" "$kept") || true
  files_before=$(find "$kept" -type f | wc -l)
  t0=$(date +%s)
  pids=()
  for ((i = 1; i <= workers; i++)); do
    run_worker "$h" "$i" "$want" &
    pids+=($!)
  done
  # Each worker in turn; a signal's trap ends a wait early, so wait again
  # until the worker is gone.
  worker_failed=()
  for ((i = 1; i <= workers; i++)); do
    p=${pids[$((i - 1))]}
    rc=0
    wait "$p" || rc=$?
    while kill -0 "$p" 2>/dev/null; do
      rc=0
      wait "$p" || rc=$?
    done
    [ "$rc" -eq 0 ] || [ "$stopped" -eq 1 ] || worker_failed+=("$i")
  done
  pids=()
  execs=0
  for ((i = 1; i <= workers; i++)); do
    if [ ! -f "$dir/worker-$i.execs" ] && [ "$stopped" -eq 0 ]; then
      worker_failed+=("$i")
    fi
    n=$(cat "$dir/worker-$i.execs" 2>/dev/null || echo 0)
    execs=$((execs + n))
    [ -f "$dir/worker-$i.report" ] && cat "$dir/worker-$i.report"
    if [ -f "$dir/worker-$i.found" ]; then
      while IFS= read -r line; do
        failed=1
        found+=("$line")
      done <"$dir/worker-$i.found"
    fi
  done
  if [ "${#worker_failed[@]}" -gt 0 ]; then
    failed=1
    for i in $(printf '%s\n' "${worker_failed[@]}" | sort -un); do
      echo "$h: worker $i ended without its count (see $dir/worker-$i.log)"
      found+=("$h: worker $i ended without its count")
    done
  fi
  took=$(($(date +%s) - t0))
  # New coverage into the kept corpus: inputs that reach an edge it does not
  # (hit counts are left out, so the kept corpus stays small; the working
  # corpus keeps them).  The control file lets an interrupted merge resume.
  "$build/${h}_fuzz" -merge=1 -use_counters=0 -merge_control_file="$dir/merge.ctl" \
    -timeout=$timeout -rss_limit_mb=2048 -artifact_prefix="$artifacts/$h/" "$kept" \
    "$dir/corpus" >"$dir/merge.log" 2>&1 ||
    echo "$h: merge failed, see $dir/merge.log"
  rm -f "$dir/merge.ctl"
  read -r edges_after ft_after < <(coverage "$h" "$kept") || true
  files_after=$(find "$kept" -type f | wc -l)
  total=$execs
  if [ -f "$dir/runs.tsv" ]; then
    total=$(awk -F'\t' -v n="$execs" 'NR > 1 { s += $3 } END { print s + n }' "$dir/runs.tsv")
  else
    printf 'start\tseconds\texecutions\ttotal_executions\tedges_before\tedges_after\tfeatures_before\tfeatures_after\tfiles_before\tfiles_after\tworkers\n' >"$dir/runs.tsv"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$started" "$took" "$execs" "$total" \
    "$edges_before" "$edges_after" "$ft_before" "$ft_after" "$files_before" "$files_after" \
    "$workers" >>"$dir/runs.tsv"
  printf '%-18s %8s %8s %12s %10s %14s %15s %13s\n' "$h" "$workers" "$took" "$execs" \
    "$((execs / (took > 0 ? took : 1)))" "$total" "$edges_before->$edges_after" \
    "$files_before->$files_after"
done
if [ "${#found[@]}" -gt 0 ]; then
  echo "reproducers:"
  printf '%s\n' "${found[@]}" | sort -u | sed 's/^/  /'
fi
if [ "$stopped" -eq 1 ]; then
  echo "fuzz.sh: campaign stopped; run the same command again to go on" >&2
  exit 130
fi
exit "$failed"

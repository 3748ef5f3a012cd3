#!/usr/bin/env bash
# Sets everything up (packages, build) and runs every test against private
# daemons.  Must run as root: tests mount file systems and start containerd.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# took WHAT: one line with the wall time of the step just ended, so that a
# slow run shows where its time went.
step_start=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - step_start)) s" >&2
  step_start=$SECONDS
}
"$here/scripts/setup.sh"
took "setup and build"
# The package step first: it builds the Debian package twice (without its
# build-time tests, which the suite below runs in build/ anyway) and requires
# the same bytes, checks it with lintian and hardening-check, installs it and
# runs the installed tool; its failure is reported again after the tests, and
# the test command fails.
package=0
"$here/scripts/package-test.sh" "$here/build" || package=$?
took "the package step"
# summary VERSION LOG: the one line that tells how the tests went on a daemon.
summary() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$2" | tail -1 || true)
  echo "test.sh: containerd $1: ${line:-no ctest summary, see $2}" >&2
}
mkdir -p "$here/build/Testing"
suite=0
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)") 2>&1 |
  tee "$here/build/Testing/suite.log" || suite=$?
summary "$(containerd --version | awk '{print $3}') (the system's, every test)" \
  "$here/build/Testing/suite.log"
took "the test suite"
# The tests that talk to a daemon again against each fetched daemon
# (scripts/fetch-peers.sh), one summary line per daemon.
peers=0
for daemon_dir in "$here"/.peers/containerd-*/usr/bin; do
  [ -x "$daemon_dir/containerd" ] || continue
  version=$("$daemon_dir/containerd" --version | awk '{print $3}')
  log=$here/build/Testing/daemon-$version.log
  status=0
  (cd "$here/build" && FERROBAKE_DAEMON_DIR=$daemon_dir \
    ctest -L '^(daemon|root)$' --output-on-failure -j "$(nproc)") >"$log" 2>&1 || status=$?
  summary "$version" "$log"
  if [ "$status" -ne 0 ]; then
    grep -A100 'The following tests FAILED' "$log" >&2 || true
    echo "test.sh: containerd $version: its whole output is in $log" >&2
    peers=1
  fi
  fetched=$((${fetched:-0} + 1))
done
if [ "${fetched:-0}" -eq 0 ]; then
  echo "test.sh: no fetched daemon in $here/.peers (scripts/fetch-peers.sh fetches them)" >&2
  peers=1
fi
took "the daemon tests on the fetched daemons"
# Every fuzz harness for a bounded time (FUZZ_SECONDS each, default 20) in a
# clang build in build-fuzz/; a crash or a broken property fails the command.
fuzz=0
"$here/scripts/fuzz.sh" || fuzz=$?
took "the fuzz harnesses"
# The same suite again, built with the address and undefined-behaviour
# sanitizers in build-asan/; any report fails the test that provoked it.
sanitize=0
"$here/scripts/sanitizer-test.sh" || sanitize=$?
took "the sanitizer pass"
if [ "$suite" -ne 0 ]; then
  echo "test.sh: the test suite failed (its failing tests are listed above)" >&2
  exit 1
fi
if [ "$peers" -ne 0 ]; then
  echo "test.sh: the daemon tests failed on a fetched daemon (listed above)" >&2
  exit 1
fi
if [ "$package" -ne 0 ]; then
  echo "test.sh: the package step failed (its output is above the tests)" >&2
  exit 1
fi
if [ "$fuzz" -ne 0 ]; then
  echo "test.sh: a fuzz harness failed (its reproducer is named above)" >&2
  exit 1
fi
if [ "$sanitize" -ne 0 ]; then
  echo "test.sh: the sanitizer pass failed (its failing tests are listed above)" >&2
  exit 1
fi

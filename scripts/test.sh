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
# The package step first: it builds the Debian package twice (the first time
# with its build-time tests) and requires the same bytes, checks it with
# lintian and hardening-check, installs it and runs the installed tool; its
# failure is reported again after the tests, and the test command fails.
package=0
"$here/scripts/package-test.sh" "$here/build" || package=$?
took "the package step"
suite=0
(cd "$here/build" && ctest --output-on-failure -j "$(nproc)") || suite=$?
took "the test suite"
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

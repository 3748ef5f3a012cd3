#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak checking included) and
# UndefinedBehaviorSanitizer into build-asan/ and runs the whole test suite
# there.  Test binaries that run the tool run the instrumented tool of the same
# build directory, which inherits the options below.
#
# Any report ends the process that made it at once with status 86, an exit
# status the tool itself never uses, so the test that started it fails and
# CTest prints the report with that test's output.
#
# Usage: scripts/sanitizer-test.sh [extra ctest arguments]
# Must run as root, after scripts/setup.sh has installed the packages.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/build-asan"

start=$(date +%s)
# Debug (-O0): about half the compile time of an optimised instrumented build;
# the tests wait on the daemon and the kernel far more than on our own code.
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROBAKE_SANITIZE=ON \
  -DFERROBAKE_WERROR=ON >/dev/null
cmake --build "$dir"
built=$(date +%s)

# Leak checking is on (detect_leaks=1) with no suppressions: no leak was
# found, in our code or in the libraries, so any report is a new one.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86"

status=0
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
end=$(date +%s)
echo "sanitizer pass: build $((built - start)) s, tests $((end - built)) s" >&2
exit "$status"

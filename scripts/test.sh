#!/usr/bin/env bash
# Sets everything up (packages, build) and runs every test against private
# daemons.  Must run as root: tests mount file systems and start containerd.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cd "$here/build"
ctest --output-on-failure -j "$(nproc)"

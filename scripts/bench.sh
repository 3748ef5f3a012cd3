#!/usr/bin/env bash
# The benchmark of the whole job against its floors.  Builds the tool and the
# two benchmark programs (in bench/), then, for each variant (plain layers,
# gzip layers), generates an archive of the given size, and runs the floors
# (cat, sha256sum, tar -x, the minimal client) and the built ferrobake binary,
# each against a fresh private containerd, and prints the figures per stage and
# the targets.
#
# It never fails on a figure: exit 0 with the figures, non-zero only when the
# build, the archive or a run itself fails.  Not part of the test command.
#
# Usage: sudo scripts/bench.sh [--size MiB] [--variant plain|gzip|both] [--rounds N] [--reimport]
#                             [--daemon-dir DIR]
#   --size     uncompressed layer content in MiB (default 1024; 4096 for 4 GiB)
#   --variant  which archive variants to run (default both)
#   --rounds   runs of the minimal client and the tool, alternating which goes
#              first; the quickest of each is reported (default 2)
#   --reimport instead of the floors: on one daemon, a first run, a second run
#              of the same archive once its container and snapshot are
#              removed, and a run of an archive sharing all but its top layer
#   --daemon-dir the directory holding the containerd binary every private
#              daemon runs (default $FERROBAKE_DAEMON_DIR, else /usr/bin), so
#              that the figures of one daemon version compare with another's
# Needs the packages of scripts/setup.sh, about 5 x the size free under /tmp,
# and root (it starts daemons and mounts).  FERROBAKE_BENCH_BUILD names the
# build directory (default build-bench, built RelWithDebInfo, hardened); to
# measure what the hardening flags cost, configure another directory with
# -DFERROBAKE_HARDEN=OFF first and name it here: its options are kept.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
size=1024
variant=both
rounds=2
reimport=()
daemon_dir=${FERROBAKE_DAEMON_DIR:-/usr/bin}
while [ $# -gt 0 ]; do
  case "$1" in
    --size) size=$2; shift 2 ;;
    --variant) variant=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --reimport) reimport=(--reimport); shift ;;
    --daemon-dir) daemon_dir=$2; shift 2 ;;
    *)
      echo "usage: scripts/bench.sh [--size MiB] [--variant plain|gzip|both] [--rounds N]" \
        "[--reimport] [--daemon-dir DIR]" >&2
      exit 2
      ;;
  esac
done
case "$variant" in plain|gzip|both) ;; *) echo "bench.sh: --variant plain, gzip or both" >&2; exit 2 ;; esac
if [ ! -x "$daemon_dir/containerd" ]; then
  echo "bench.sh: no executable containerd in $daemon_dir (--daemon-dir)" >&2
  exit 2
fi
daemon_dir=$(cd "$daemon_dir" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh: must run as root (it starts daemons and mounts)" >&2
  exit 1
fi

build=${FERROBAKE_BENCH_BUILD:-$here/build-bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j2 ferrobake whole_job_bench minimal_client_bench >/dev/null

# Every private daemon of the test rig runs the containerd of this directory.
export FERROBAKE_DAEMON_DIR=$daemon_dir

echo "== ferrobake $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%FT%TZ), $(nproc) CPUs, $(uname -r)"
echo "== daemon: $("$daemon_dir/containerd" --version 2>/dev/null | head -n 1) ($daemon_dir)"
for v in plain gzip; do
  if [ "$variant" = both ] || [ "$variant" = "$v" ]; then
    flags=(--size "$size" --rounds "$rounds" ${reimport[@]+"${reimport[@]}"})
    [ "$v" = gzip ] && flags+=(--gzip)
    echo
    "$build/whole_job_bench" "${flags[@]}"
  fi
done

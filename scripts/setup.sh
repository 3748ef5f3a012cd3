#!/usr/bin/env bash
# Installs what ferrobake needs on Debian 12, then builds it.
#
#   scripts/setup.sh          for developing: building, running and every test
#                             (fuzzing, packaging, other daemons and runtimes,
#                             the archive writers the tests compare with)
#   scripts/setup.sh --run    for building and running the tool and its demo only
#
# Safe to run again: each step is idempotent.
set -euo pipefail
mode=dev
case "${1:-}" in
  "") ;;
  --run) mode=run ;;
  *)
    echo "usage: scripts/setup.sh [--run]" >&2
    exit 2
    ;;
esac

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
require_root setup.sh "it installs packages"

# The daemon package ships a client program and docs the project never uses; keep them off disk.
exclude=/etc/dpkg/dpkg.cfg.d/ferrobake-daemon-only
if [ ! -f "$exclude" ]; then
  cat > "$exclude" <<'CFG'
path-exclude=/usr/bin/ctr
path-exclude=/usr/share/man/man8/ctr.8.gz
path-exclude=/usr/share/man/man1/ctr.1.gz
path-exclude=/usr/share/bash-completion/completions/ctr
path-exclude=/usr/share/zsh/vendor-completions/_ctr
path-exclude=/usr/share/doc/containerd/*
CFG
fi

# Building the tool (with its unit tests, which the build always compiles)
# and running it: the daemon and runtime, busybox-static for the sample
# archives, the Unicode tables the build reads.
packages=(
  build-essential cmake pkg-config ninja-build
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libarchive-dev zlib1g-dev pigz libssl-dev libre2-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest
  containerd runc busybox-static util-linux python3 unicode-data
)
# Developing it: /usr/bin/time for the benchmarks, archive writers of the acceptance tests,
# packaging checks, fuzzing, other runtimes (crun from Debian 12 needs
# libyajl2 on the host).
dev_packages=(
  time libyajl2
  skopeo umoci
  dpkg-dev file man-db
  lintian devscripts
  debhelper faketime locales debootstrap
  clang libclang-rt-14-dev
)
# Writers for tests: image builders and a container engine whose archives the
# tests labelled "engine" import (ctest -L '^engine$').  The tool itself needs
# none of them; those tests skip a writer that is missing.
writers_for_tests=(podman buildah docker.io)
if [ "$mode" = dev ]; then
  packages+=("${dev_packages[@]}" "${writers_for_tests[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # The engine's and the daemon's packages start system services where the
  # machine lets packages do so; the tests run private instances only, so no
  # service is started while installing (a policy the machine already has
  # stays).
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  # --no-install-recommends keeps extra container tooling off the machine.
  apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
  if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; fi
  if [ "${status:-0}" -ne 0 ]; then exit "$status"; fi
fi

# Other daemon and runtime versions the tests also run against, fetched as
# Debian packages into .peers/ (never installed; see the script).  crun from
# Debian 12 runs on the host and needs libyajl2 above.
if [ "$mode" = dev ]; then "$here/scripts/fetch-peers.sh"; fi

# The package starts a system daemon; tests and the demo run their own private
# instances and never touch it.  The project's own build treats every compiler
# warning as an error.
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROBAKE_WERROR=ON >/dev/null
cmake --build "$here/build"

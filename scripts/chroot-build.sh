#!/usr/bin/env bash
# Shows that debian/control's Build-Depends are complete: makes a minimal
# chroot of a Debian suite (bookworm, Debian 12, or trixie, Debian 13, with its
# newer compiler and libraries) with debootstrap --variant=minbase (the
# essential set, apt and little else), installs build-essential and the
# Build-Depends into it (apt-get build-dep on the source directory) and
# nothing more, then builds the source and binary packages there with
# `dpkg-buildpackage -us -uc`, build-time tests included, as an unprivileged
# user, as Debian's build daemons do.  Prints the time each step took.
#
# The packages come from the mirrors the machine's own apt uses: for the
# machine's own suite its sources as they are, so the chroot has the same
# versions as the machine; for another suite the same sources with that
# suite's name in place of the machine's (its -updates and -security suites
# alike).  Not part of the test command: it downloads a few hundred MB and
# builds the whole project.
#
# Usage: scripts/chroot-build.sh [SUITE [OUTDIR]]   (as root)
# SUITE is bookworm (the default) or trixie.
# OUTDIR receives the built packages and the build log (default: a new
# directory under /tmp, named at the end).  FERROBAKE_CHROOT_KEEP=1 keeps the
# chroot; DEB_BUILD_OPTIONS is passed on (default: parallel=<CPUs>).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
require_root chroot-build.sh "it makes a chroot"
for tool in debootstrap unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "chroot-build.sh: $tool not found; install it (scripts/setup.sh does)" >&2
    exit 1
  fi
done

suite=${1:-bookworm}
case "$suite" in
  bookworm | trixie) ;;
  *)
    echo "chroot-build.sh: unknown suite \"$suite\"; give bookworm or trixie" >&2
    exit 2
    ;;
esac
host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$host_suite" ]; then
  echo "chroot-build.sh: no VERSION_CODENAME in /etc/os-release; the machine's suite is unknown" >&2
  exit 1
fi

out=${2:-$(mktemp -d /tmp/ferrobake-chroot-out.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$(mktemp -d /tmp/ferrobake-chroot.XXXXXX)
chmod 755 "$root"  # the chroot's "/", which its unprivileged user must enter
cleanup() {
  if [ "${FERROBAKE_CHROOT_KEEP:-0}" = 1 ]; then
    echo "== kept the chroot in $root"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

# The machine's own Debian sources: the deb822 file Debian 12 installs, or
# the one-line form.  The first URI serves debootstrap; all of them, copied
# with the suite's name in place of the machine's, serve apt inside.
sources=()
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  [ -s "$f" ] && sources+=("$f")
done
mirror=${FERROBAKE_MIRROR:-}
if [ -z "$mirror" ] && [ "${#sources[@]}" -gt 0 ]; then
  mirror=$(sed -n -E 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p; s/^deb[[:space:]]+([^[:space:][]+)[[:space:]]+'"$host_suite"'[[:space:]].*/\1/p' \
    "${sources[@]}" | head -n 1)
fi
if [ -z "$mirror" ]; then
  echo "chroot-build.sh: no Debian mirror found in the machine's apt sources; set FERROBAKE_MIRROR" >&2
  exit 1
fi

step() {
  local what=$1 start=$SECONDS
  shift
  echo "== $what"
  "$@" >>"$out/chroot-build.log" 2>&1 || {
    tail -n 80 "$out/chroot-build.log" >&2
    echo "chroot-build.sh: $what failed (log: $out/chroot-build.log)" >&2
    exit 1
  }
  echo "   $((SECONDS - start)) s"
}
: >"$out/chroot-build.log"
total=$SECONDS

step "debootstrap --variant=minbase $suite $root" \
  debootstrap --variant=minbase "$suite" "$root" "$mirror"
# Suite names stand on a deb822 "Suites:" line or third on a one-line "deb"
# entry; only those are rewritten (bookworm-updates becomes trixie-updates).
# Without sources of its own the machine leaves debootstrap's.
if [ "${#sources[@]}" -gt 0 ]; then
  rm -f "$root/etc/apt/sources.list"
  for f in "${sources[@]}"; do
    entry='^(deb(-src)?[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+[[:space:]]+)'
    sed -E -e "/^Suites:/s/\\b$host_suite\\b/$suite/g" \
      -e "s/$entry$host_suite\\b/\\1$suite/" "$f" >"$root$f"
  done
fi
echo "   apt sources in the chroot:"
cat "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*.sources 2>/dev/null |
  grep -E '^(Suites:|URIs:|deb)' | sed 's/^/     /' || true

# The project's files as a clean clone has them, plus changes not yet
# committed.
version=$(cd "$here" && dpkg-parsechangelog --show-field Version)
src=/build/ferrobake-$version
copy_source "$here" "$root$src"

# in_chroot COMMAND...: COMMAND in the chroot, with /proc, /dev/pts and
# /dev/shm mounted in a mount namespace of its own, so that nothing stays
# mounted afterwards.
in_chroot() {
  unshare --mount --propagation private -- bash -c '
    root=$1
    shift
    mount -t proc proc "$root/proc"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"' chroot-build "$root" "$@"
}

step "apt-get install build-essential" \
  in_chroot sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends build-essential'
step "apt-get build-dep $src (the Build-Depends)" \
  in_chroot sh -c "cd $src && apt-get build-dep -y -q --no-install-recommends ./"
in_chroot dpkg-query -W -f='${Package} ${Version}\n' >"$out/chroot-packages.txt"
echo "   $(wc -l <"$out/chroot-packages.txt") packages in the chroot (listed in $out/chroot-packages.txt)"

# The build as a user without privileges: Rules-Requires-Root: no.
in_chroot useradd --create-home builder
chown -R "$(in_chroot id -u builder):$(in_chroot id -g builder)" "$root/build"
options=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
step "dpkg-buildpackage -us -uc as builder (DEB_BUILD_OPTIONS=$options)" \
  in_chroot chroot --userspec=builder:builder / sh -c \
  "cd $src && HOME=/home/builder DEB_BUILD_OPTIONS='$options' dpkg-buildpackage -us -uc"

cp "$root"/build/ferrobake_* "$root"/build/ferrobake-dbgsym_* "$out"/ 2>/dev/null || true
echo "== done in $((SECONDS - total)) s; the packages and the log are in $out:"
ls "$out"

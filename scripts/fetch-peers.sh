#!/usr/bin/env bash
# Fetches the daemons and runtimes the tests use as peers besides the
# system's own: Debian packages of pinned versions, downloaded through an apt
# state private to this script (its own sources list, lists, cache and
# status) and unpacked with dpkg-deb into .peers/NAME-UPSTREAM/ (for example
# .peers/containerd-1.7.24/usr/bin/containerd).  Nothing is installed and the
# system's apt configuration is neither read nor changed.  The daemon
# package's bundled client, its manual pages and completions and every
# package's docs are deleted as soon as a tree is unpacked.
#
# A runtime built against a newer C library than the host's runs in a minimal
# chroot of its own suite, .peers/chroot-SUITE/, made here with debootstrap
# and holding just the libraries the runtime's package depends on.
#
# Moving a pin: `scripts/fetch-peers.sh --list` shows what each suite carries
# now; change the version in `pins` below, run this script again (the old
# tree stays until removed by hand) and run scripts/test.sh.  A pin that the
# archive no longer carries stops this script with apt's own message.
#
# Usage: fetch-peers.sh [--list]
set -euo pipefail

# package=Debian version, then the suite that carries it.
pins=(
  "containerd=1.7.24~ds1-6+deb13u1 trixie"
  "containerd=2.1.9+ds1-5 sid"
  "runc=1.1.15+ds1-2+b4 trixie"
  "runc=1.3.6+ds1-1 sid"
  "crun=1.8.1-1+deb12u1 bookworm"
  "crun=1.28-1 sid"
)
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

here=$(cd "$(dirname "$0")/.." && pwd)
peers=$here/.peers
apt_dir=$peers/apt
say() { echo "fetch-peers.sh: $*" >&2; }

mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs"
touch "$apt_dir/status"
: > "$apt_dir/sources.list"
for suite in $(printf '%s\n' "${pins[@]}" | awk '{print $2}' | sort -u); do
  echo "deb [signed-by=$keyring] $mirror $suite main" >> "$apt_dir/sources.list"
done
# Every directory apt reads or writes is this script's own; the system's
# configuration parts are not read either (APT_CONFIG points at an empty file).
: > "$apt_dir/apt.conf"
export APT_CONFIG=$apt_dir/apt.conf
apt_options=(
  -o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::State::status=$apt_dir/status" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::Etc::Parts=/dev/null" -o "Dir::Etc::Preferences=/dev/null"
  -o "Dir::Etc::PreferencesParts=/dev/null" -o "APT::Architecture=$(dpkg --print-architecture)"
  -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root" -o "Acquire::Languages=none"
)

# The upstream part of a Debian version: no epoch, no Debian revision, no
# repack suffix (1:1.7.24~ds1-6+deb13u1 -> 1.7.24).
upstream() {
  local v=${1#*:}
  v=${v%-*}
  v=${v%%[~+]ds*}
  echo "$v"
}

# The archive's package lists, read once and only when something is fetched.
lists_read=0
read_lists() {
  [ "$lists_read" -eq 1 ] && return
  apt-get -q "${apt_options[@]}" update >/dev/null
  lists_read=1
}

if [ "${1:-}" = --list ]; then
  read_lists
  for pin in "${pins[@]}"; do apt-cache "${apt_options[@]}" madison "${pin%%=*}"; done | sort -u
  exit 0
fi

# The bundled client and what documents it, as the system package's
# install-time exclusion keeps them off disk.
strip_tree() {
  local tree=$1
  rm -f "$tree/usr/bin/ctr" "$tree"/usr/share/man/man*/ctr.* \
    "$tree/usr/share/bash-completion/completions/ctr" "$tree/usr/share/zsh/vendor-completions/_ctr"
  rm -rf "$tree/usr/share/doc"
}

# make_chroot SUITE LIBRARIES: a minimal SUITE with the comma-separated
# LIBRARIES, and the directories a runtime run binds over.
make_chroot() {
  local suite=$1 libraries=$2 root=$peers/chroot-$1
  if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$libraries" ]; then return; fi
  say "making the $suite chroot (with $libraries)"
  rm -rf "$root"
  debootstrap --variant=minbase --include="$libraries" --keyring="$keyring" \
    "$suite" "$root" "$mirror" >"$peers/chroot-$suite.log" 2>&1 || {
    say "debootstrap $suite failed; see $peers/chroot-$suite.log"
    exit 1
  }
  mkdir -p "$root/bundle" "$root/peer" "$root/state"
  echo "$libraries" > "$root/.complete"
}

declare -A chroot_libraries=()
for pin in "${pins[@]}"; do
  read -r spec suite <<<"$pin"
  package=${spec%%=*}
  version=${spec#*=}
  tree=$peers/$package-$(upstream "$version")
  if [ -f "$tree/.version" ] && [ "$(cat "$tree/.version")" = "$version $suite" ]; then
    say "$package $version is in place"
  else
    say "fetching $package $version from $suite"
    read_lists
    rm -rf "$tree" "$apt_dir/debs"/*
    (cd "$apt_dir/debs" && apt-get -q "${apt_options[@]}" download "$package=$version" >/dev/null)
    deb=$(echo "$apt_dir/debs"/*.deb)
    mkdir -p "$tree"
    dpkg-deb -x "$deb" "$tree"
    strip_tree "$tree"
    dpkg-deb -f "$deb" Depends > "$tree/.depends"
    echo "$version $suite" > "$tree/.version"
    rm -f "$deb"
  fi
  # A binary that asks for a newer C library than the host's runs in a chroot
  # of its suite with the libraries its package depends on.
  case $package in runc | crun) ;; *) continue ;; esac
  host_glibc=$(dpkg-query -W -f='${Version}' libc6)
  needed=$(grep -o 'libc6 (>= [^)]*)' "$tree/.depends" | sed 's/libc6 (>= \(.*\))/\1/' || true)
  if [ -n "$needed" ] && dpkg --compare-versions "$host_glibc" lt "$needed"; then
    libraries=$(tr ',' '\n' < "$tree/.depends" | sed 's/^ *//; s/[ (|].*//' |
      grep -v '^libc6$' | grep . | sort -u | paste -sd, -)
    chroot_libraries[$suite]=$(printf '%s\n' ${chroot_libraries[$suite]:-} ${libraries//,/ } |
      sort -u | paste -sd, -)
    echo "$suite" > "$tree/.chroot"
  else
    rm -f "$tree/.chroot"
  fi
done
for suite in "${!chroot_libraries[@]}"; do make_chroot "$suite" "${chroot_libraries[$suite]}"; done
# Each such runtime's program, copied into its chroot as /peer/TREE/PROGRAM.
for marker in "$peers"/*/.chroot; do
  [ -f "$marker" ] || continue
  tree=$(dirname "$marker")
  root=$peers/chroot-$(cat "$marker")
  name=$(basename "$tree")
  rm -rf "${root:?}/peer/$name"
  for program in "$tree"/usr/sbin/runc "$tree"/usr/bin/crun; do
    [ -f "$program" ] && install -D -m 0755 "$program" "$root/peer/$name/$(basename "$program")"
  done
done
say "peers are in $peers"

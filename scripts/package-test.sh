#!/usr/bin/env bash
# Checks the installation and the Debian package:
#  - `cmake --install` from a finished build puts exactly the tool and its
#    manual page in place, and the installed tool passes hardening-check;
#  - `dpkg-buildpackage -us -uc` builds the source and binary packages from a
#    copy of the project (its files that git tracks or would track, so work
#    not yet committed is checked too) without a compiler warning;
#  - a second build of the same files, in another directory, at another time
#    of day, with another umask, locale and time zone, gives the same .deb
#    files bit for bit;
#  - lintian on the .changes reports no error and no warning but
#    initial-upload-closes-no-bugs (its whole output is printed);
#  - the package holds the tool, its manual page, the copyright file and the
#    changelog, declares its Depends, and its tool passes hardening-check;
#  - it installs with apt (which pulls in its Depends), `man -w ferrobake`
#    finds the page, and the installed /usr/bin/ferrobake turns the sample
#    archive into a bundle that runc runs (scripts/demo.sh against a private
#    daemon of its own).
# Leaves the package installed.  Takes two builds of the project.
#
# Both builds leave out the package's build-time tests (DEB_BUILD_OPTIONS=
# nocheck), which would compile the test programs once more: the test
# command runs every test in build/ anyway, and scripts/chroot-build.sh runs
# the build with them.  FERROBAKE_PACKAGE_CHECK=1 runs them in the first build.
#
# Usage: scripts/package-test.sh [BUILD_DIR]   (as root; default: build/)
# FERROBAKE_PACKAGE_KEEP=DIR copies the built packages and logs into DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"
build=$(cd "${1:-$here/build}" && pwd)

require_root package-test.sh "it installs a package"

work=$(mktemp -d /tmp/ferrobake-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# Control-flow protection is marked on a binary only when every object the
# linker joins carries the IBT and SHSTK property, the C library's start files
# included.  Where those carry none (Debian 12's glibc is built without), no
# binary linked against them can be marked, whatever its own code has: the
# check is then left out, and says so.  Every other check stays required.
harden_check=(hardening-check)
start_file=$("${CXX:-c++}" -print-file-name=Scrt1.o)
if ! readelf --notes "$start_file" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  echo "(hardening-check: control-flow protection not required; $start_file is not marked for it)"
  harden_check+=(--nocfprotection)
fi

echo "== cmake --install: the tool and its manual page, nothing else"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$work/root" && find . -type f | sort | tr '\n' ' ')
want="./usr/bin/ferrobake ./usr/share/man/man1/ferrobake.1 "
if [ "$installed" != "$want" ]; then
  echo "package-test.sh: cmake --install installed: $installed; want: $want" >&2
  exit 1
fi
echo "== hardening-check: the installed tool"
"${harden_check[@]}" "$work/root/usr/bin/ferrobake"

# --- two builds of the same files ------------------------------------------------------
version=$(cd "$here" && dpkg-parsechangelog --show-field Version)
# build_package DIR LOG ENV...: dpkg-buildpackage in DIR with ENV set,
# its output in LOG.
build_package() {
  local dir=$1 log=$2
  shift 2
  local start=$SECONDS status=0
  (cd "$dir" && env "$@" dpkg-buildpackage -us -uc) >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$log" >&2
    echo "package-test.sh: dpkg-buildpackage failed in $dir (the end of its log is above)" >&2
    exit 1
  fi
  echo "   built in $((SECONDS - start)) s"
}
jobs=$(nproc)

options="parallel=$jobs"
[ "${FERROBAKE_PACKAGE_CHECK:-0}" = 1 ] || options="nocheck $options"
first=$work/first/ferrobake-$version
echo "== dpkg-buildpackage -us -uc in $first (DEB_BUILD_OPTIONS=$options)"
copy_source "$here" "$first"
build_package "$first" "$work/first.log" \
  DEB_BUILD_OPTIONS="$options" LC_ALL=C.UTF-8 TZ=UTC0 \
  bash -c 'umask 022 && exec "$@"' umask
# The same build as a packager's with their compiler: a warning is not an
# error there, but a change that brings one is caught here.
if grep -E '^[^ ]+:[0-9]+(:[0-9]+)?: warning:' "$work/first.log" >&2; then
  echo "package-test.sh: the package build warns (above)" >&2
  exit 1
fi

# The second build differs from the first in all that a build may not depend
# on.  Estonian sorts "z" between "s" and "t", which shows a file order taken
# from the locale; the locale is made in the work directory, so the machine's
# own locales are left alone.  The clock runs hours ahead of the first build's
# where faketime is installed.
second=$work/second/a/path/of/another/length/ferrobake-$version
echo "== dpkg-buildpackage -us -uc again in $second (another time, umask, locale, time zone)"
copy_source "$here" "$second"
variation=(DEB_BUILD_OPTIONS="nocheck parallel=$jobs" TZ=XYZ-14 LANG=et_EE.UTF-8)
mkdir "$work/locale"
if localedef -i et_EE -f UTF-8 "$work/locale/et_EE.UTF-8" 2>/dev/null; then
  variation+=(LOCPATH="$work/locale" LC_ALL=et_EE.UTF-8)
else
  variation+=(LC_ALL=C)
  echo "   (no et_EE locale could be made; LC_ALL=C instead)"
fi
clock=()
if command -v faketime >/dev/null; then
  clock=(faketime -f +7h)
  variation+=(FAKETIME_DONT_FAKE_MONOTONIC=1)
else
  echo "   (faketime is not installed; only the wall clock differs)"
fi
build_package "$second" "$work/second.log" "${variation[@]}" \
  bash -c 'umask 002 && exec "$@"' umask "${clock[@]}"

echo "== the two builds' packages, compared"
differ=0
for deb in "$work"/first/*.deb "$work"/first/*.ddeb; do
  [ -e "$deb" ] || continue
  name=$(basename "$deb")
  other=$(dirname "$second")/$name
  if [ ! -e "$other" ]; then
    echo "package-test.sh: the second build made no $name" >&2
    differ=1
  elif cmp -s "$deb" "$other"; then
    echo "   $name: the same ($(sha256sum <"$deb" | cut -c1-16)...)"
  else
    echo "package-test.sh: $name differs between the two builds" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope --text - "$deb" "$other" 2>&1 | head -n 200 >&2 || true
    fi
    differ=1
  fi
done
if [ "$differ" -ne 0 ]; then
  echo "package-test.sh: the package build is not reproducible" >&2
  exit 1
fi

# --- the first build's packages -----------------------------------------------------------
cd "$work/first"
changes=$(ls ferrobake_"$version"_*.changes)
deb=$(ls ferrobake_"$version"_*.deb)
echo "== $(ls ferrobake_"$version".dsc ferrobake_"$version".tar.* "$deb" | tr '\n' ' ')"
dpkg-deb --field "$deb" Package Version Section Depends Recommends
contents=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
want="./usr/bin/ferrobake ./usr/share/doc/ferrobake/changelog.gz"
want+=" ./usr/share/doc/ferrobake/copyright ./usr/share/man/man1/ferrobake.1.gz "
if [ "$contents" != "$want" ]; then
  echo "package-test.sh: package contents: $contents; want: $want" >&2
  exit 1
fi
if [ -z "$(dpkg-deb --field "$deb" Depends)" ]; then
  echo "package-test.sh: the package declares no Depends" >&2
  exit 1
fi

echo "== lintian $changes"
# The first upload of a package closes no bug of Debian's: the one warning
# expected.  Any other warning or error fails the check.
lintian "$changes" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -E '^[EW]: ' "$work/lintian.log" | grep -v -E '^W: ferrobake( source)?: initial-upload-closes-no-bugs( |$)' >&2; then
  echo "package-test.sh: lintian reports the error or warning above" >&2
  exit 1
fi

echo "== hardening-check: the packaged tool"
dpkg-deb --extract "$deb" "$work/deb"
"${harden_check[@]}" "$work/deb/usr/bin/ferrobake"

if [ -n "${FERROBAKE_PACKAGE_KEEP:-}" ]; then
  mkdir -p "$FERROBAKE_PACKAGE_KEEP"
  cp "$work"/first/ferrobake_* "$work"/first.log "$work"/second.log "$work"/lintian.log \
    "$FERROBAKE_PACKAGE_KEEP"/
fi

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
  --reinstall "$work/first/$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}
cd "$here"
dpkg-query -W -f='${Status}\n' ferrobake | grep -q 'install ok installed'
page=$(man -w ferrobake)
echo "man -w ferrobake: $page"
[ "$page" = /usr/share/man/man1/ferrobake.1.gz ]
# Its header names the version of the package that holds it.
installed_version=$(dpkg-query -W -f='${Version}' ferrobake)
header=$(zcat "$page" | sed -n 1p)
case "$header" in *"\"ferrobake $installed_version\""*) ;; *)
  echo "package-test.sh: the manual page does not name version $installed_version: $header" >&2
  exit 1 ;;
esac
# The page renders without a warning.
[ -z "$(MANWIDTH=80 man --warnings=w ferrobake 2>&1 >/dev/null)" ]

echo "== the installed tool on the sample archive (scripts/demo.sh)"
status=0
FERROBAKE_DEMO_SKIP_SETUP=1 FERROBAKE_BIN=/usr/bin/ferrobake \
  "$here/scripts/demo.sh" >"$work/demo.log" 2>&1 || status=$?
# The demo runs the bundle, whose command ends by printing this marker.
if [ "$status" -ne 0 ] || ! grep -q '^== ferrobake exit status: 0$' "$work/demo.log" ||
  ! grep -q '^ferrobake-sample-ok$' "$work/demo.log"; then
  cat "$work/demo.log" >&2
  echo "package-test.sh: the installed tool did not produce a runnable bundle (status $status)" >&2
  exit 1
fi
echo "== package: ok"

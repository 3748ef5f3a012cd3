#!/usr/bin/env bash
# Checks the installation from a finished build: `cmake --install` puts exactly
# the tool and its manual page in place; the Debian package built by CPack
# carries its copyright file and changelog, has no lintian error and installs
# with apt (which pulls in its Depends); both binaries pass hardening-check;
# the installed /usr/bin/ferrobake turns the sample archive into a bundle that
# runc runs (scripts/demo.sh against a private daemon of its own); `man -w
# ferrobake` finds the page.  Then builds the tool as a packager would (Release,
# the flags dpkg-buildflags gives, warnings not fatal): the build must succeed
# without a single compiler warning and its binary pass hardening-check too.
# Leaves the package installed.
#
# Usage: scripts/package-test.sh [BUILD_DIR]   (as root; default: build/)
# FERROBAKE_RELEASE_BUILD names the packager's build directory (default
# build-release; kept between runs so that ccache makes a rebuild quick).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
release=${FERROBAKE_RELEASE_BUILD:-$here/build-release}

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test.sh: must run as root (it installs a package)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/ferrobake-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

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
want="./usr/bin/ferrobake ./usr/share/man/man1/ferrobake.1.gz "
if [ "$installed" != "$want" ]; then
  echo "package-test.sh: cmake --install installed: $installed; want: $want" >&2
  exit 1
fi
echo "== hardening-check: the installed tool"
"${harden_check[@]}" "$work/root/usr/bin/ferrobake"

echo "== cpack: the Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/ferrobake_*.deb)
dpkg-deb --field "$deb" Package Version Section Depends Recommends
contents=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
want="./usr/bin/ferrobake ./usr/share/doc/ferrobake/changelog.Debian.gz"
want+=" ./usr/share/doc/ferrobake/copyright ./usr/share/man/man1/ferrobake.1.gz "
if [ "$contents" != "$want" ]; then
  echo "package-test.sh: package contents: $contents; want: $want" >&2
  exit 1
fi
if [ -z "$(dpkg-deb --field "$deb" Depends)" ]; then
  echo "package-test.sh: the package declares no Depends" >&2
  exit 1
fi
echo "== lintian $(basename "$deb")"
# Errors fail the check; warnings are printed and left to the reader.
lintian --fail-on error "$deb" || {
  echo "package-test.sh: lintian reports an error on the package" >&2
  exit 1
}
echo "== hardening-check: the packaged tool"
dpkg-deb --extract "$deb" "$work/deb"
"${harden_check[@]}" "$work/deb/usr/bin/ferrobake"

echo "== apt-get install $(basename "$deb")"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 \
  --reinstall "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2
  exit 1
}
dpkg-query -W -f='${Status}\n' ferrobake | grep -q 'install ok installed'
page=$(man -w ferrobake)
echo "man -w ferrobake: $page"
[ "$page" = /usr/share/man/man1/ferrobake.1.gz ]
# Its header names the version of the package that holds it, without the
# package's Debian revision.
version=$(dpkg-query -W -f='${Version}' ferrobake)
version=${version%-*}
header=$(zcat "$page" | sed -n 1p)
case "$header" in *"\"ferrobake $version\""*) ;; *)
  echo "package-test.sh: the manual page does not name version $version: $header" >&2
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

echo "== a packager's build: Release with the flags of dpkg-buildflags"
# From the project directory: the flags map it to "." for reproducible
# builds, and the same flags on every run let ccache serve the rebuild.
flags() { (cd "$here" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"); }
cmake -S "$here" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" >"$work/release.log" 2>&1 || {
  cat "$work/release.log" >&2
  exit 1
}
# From clean, so that every compiler warning is in this run's output (ccache,
# which replays a cached compile's warnings too, keeps that quick).
cmake --build "$release" --clean-first --target ferrobake -j2 >"$work/release.log" 2>&1 || {
  cat "$work/release.log" >&2
  echo "package-test.sh: the Release build failed" >&2
  exit 1
}
if grep -q 'warning:' "$work/release.log"; then
  cat "$work/release.log" >&2
  echo "package-test.sh: the Release build warns (above)" >&2
  exit 1
fi
"${harden_check[@]}" "$release/ferrobake"
echo "== package: ok"

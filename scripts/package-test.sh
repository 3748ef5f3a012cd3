#!/usr/bin/env bash
# Checks the installation from a finished build: `cmake --install` puts exactly
# the tool and its manual page in place; the Debian package built by CPack
# installs with apt (which pulls in its Depends); the installed
# /usr/bin/ferrobake turns the sample archive into a bundle that runc runs
# (scripts/demo.sh against a private daemon of its own); `man -w ferrobake`
# finds the page.  Leaves the package installed.
#
# Usage: scripts/package-test.sh [BUILD_DIR]   (as root; default: build/)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test.sh: must run as root (it installs a package)" >&2
  exit 1
fi

work=$(mktemp -d /tmp/ferrobake-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== cmake --install: the tool and its manual page, nothing else"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
installed=$(cd "$work/root" && find . -type f | sort | tr '\n' ' ')
want="./usr/bin/ferrobake ./usr/share/man/man1/ferrobake.1.gz "
if [ "$installed" != "$want" ]; then
  echo "package-test.sh: cmake --install installed: $installed; want: $want" >&2
  exit 1
fi

echo "== cpack: the Debian package"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  exit 1
}
deb=$(ls "$work"/ferrobake_*.deb)
dpkg-deb --field "$deb" Package Version Section Depends Recommends
contents=$(dpkg-deb --contents "$deb" | awk '$1 ~ /^-/ {print $6}' | sort | tr '\n' ' ')
if [ "$contents" != "./usr/bin/ferrobake ./usr/share/man/man1/ferrobake.1.gz " ]; then
  echo "package-test.sh: unexpected package contents: $contents" >&2
  exit 1
fi
if [ -z "$(dpkg-deb --field "$deb" Depends)" ]; then
  echo "package-test.sh: the package declares no Depends" >&2
  exit 1
fi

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
# Its header names the version of the package that holds it.
version=$(dpkg-query -W -f='${Version}' ferrobake)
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
echo "== package: ok"

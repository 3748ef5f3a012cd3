#!/usr/bin/env bash
# The quick start: sets everything up, builds the sample archives, starts a
# private containerd and runs ferrobake on the sample OCI archive, then shows
# what it wrote, mounts the bundle and runs it with runc.
#
# The demo always uses a daemon of its own, started inside a private mount
# namespace where its directory is bind-mounted on /run/containerd: the tool's
# fixed socket path then reaches the demo daemon, and a daemon the machine may
# already run is never touched.  Everything lives in one directory under /tmp,
# which is removed at the end unless FERROBAKE_DEMO_KEEP=1 is set.
#
# Usage: sudo scripts/demo.sh
#
# For working on the demo itself: FERROBAKE_DEMO_SKIP_SETUP=1 skips setup.sh,
# and FERROBAKE_BIN names another build of the tool.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/lib.sh"

if [ "${1:-}" != "--inside" ]; then
  require_root demo.sh "it installs packages, starts a daemon and mounts"
  if [ "${FERROBAKE_DEMO_SKIP_SETUP:-0}" != 1 ]; then
    "$here/scripts/setup.sh" --run
  fi
  work=$(mktemp -d /tmp/ferrobake-demo.XXXXXX)
  echo "== demo directory: $work"
  "$here/scripts/make-sample-archives.sh" "$work/archives"
  echo "== sample archives:"
  ls -l "$work/archives"
  mkdir -p /run/containerd  # the mount point; the bind mount below stays private
  status=0
  unshare --mount --propagation private -- "$BASH" "$here/scripts/demo.sh" --inside "$work" || status=$?
  if [ "${FERROBAKE_DEMO_KEEP:-0}" = 1 ]; then
    echo "== kept $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
fi

# --- inside the private mount namespace ------------------------------------------------
work=$2
daemon=$work/daemon
mkdir -p "$daemon/run"
cat > "$daemon/config.toml" <<'CFG'
version = 2
disabled_plugins = ["io.containerd.grpc.v1.cri"]
CFG
mount --bind "$daemon/run" /run/containerd

containerd --root "$daemon/root" --state "$daemon/state" \
  --address /run/containerd/containerd.sock --config "$daemon/config.toml" \
  --log-level warn >"$daemon/containerd.log" 2>&1 &
daemon_pid=$!

cleanup() {
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  # The namespace's mounts go with it; unmount the bundle and snapshot mounts
  # anyway so the directory can be removed.
  grep -o " $work[^ ]*" /proc/self/mountinfo | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}
trap cleanup EXIT

for _ in $(seq 300); do
  [ -S /run/containerd/containerd.sock ] && break
  if ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "demo.sh: containerd exited; its log:" >&2
    cat "$daemon/containerd.log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "== private containerd ready at /run/containerd/containerd.sock (pid $daemon_pid)"

bundle=$work/bundle
echo "== ferrobake $work/archives/oci-busybox.tar $bundle"
status=0
"${FERROBAKE_BIN:-$here/build/ferrobake}" "$work/archives/oci-busybox.tar" "$bundle" || status=$?
echo "== ferrobake exit status: $status"

if [ -d "$bundle" ]; then
  echo "== what it wrote:"
  ls -l "$bundle"
  for f in config.json mount.sh; do
    if [ -f "$bundle/$f" ]; then
      echo "== $f:"
      cat "$bundle/$f"
      echo
    fi
  done
fi

if [ "$status" -ne 0 ]; then
  echo "== ferrobake failed; its last line above says where."
  exit "$status"
fi

if [ -f "$bundle/mount.sh" ] && [ -f "$bundle/config.json" ]; then
  echo "== running the bundle: sh mount.sh, then runc run"
  (cd "$bundle" && sh ./mount.sh)
  # The bundle's process reads from a terminal only when there is one.
  runc --root "$work/runc" run --bundle "$bundle" ferrobake-demo </dev/null || status=$?
  umount "$bundle/rootfs" 2>/dev/null || true
  echo "== runc exit status: $status"
fi
exit "$status"

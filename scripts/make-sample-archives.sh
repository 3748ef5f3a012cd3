#!/usr/bin/env bash
# Builds the two sample image archives from Debian's busybox-static, with no
# downloads:
#
#   OUTDIR/docker-busybox.tar  the Docker "save" form (manifest.json, RepoTags
#                              ["busybox:latest"], config, <id>/layer.tar)
#   OUTDIR/oci-busybox.tar     the OCI image layout (oci-layout, index.json whose
#                              entry is annotated org.opencontainers.image.ref.name,
#                              blobs/sha256/...)
#
# Both hold the same image: two layers (the first a plain tar, the second gzip),
# a named user "app" (uid 1000, gid 1000, member of audio and video), an
# environment with "<", ">" and "&" in a value, working directory /home/app,
# entry point ["/bin/sh","-c"] and a command that prints `id`, `pwd` and a
# marker line.  The second layer also deletes a file of the first through a
# whiteout entry.
#
# The output is deterministic (fixed mtimes, sorted entries, numeric owners,
# gzip without name or time), so digests stay the same from run to run on the
# same busybox and zlib.
#
# Usage: make-sample-archives.sh [--oci-ref-name NAME] [--repo-tag TAG]... OUTDIR
set -euo pipefail

busybox=${BUSYBOX:-/bin/busybox}
if [ ! -x "$busybox" ]; then
  echo "make-sample-archives.sh: $busybox not found; install busybox-static (scripts/setup.sh)" >&2
  exit 1
fi
# Debian's interpreter, not whatever a user's PATH puts first.
python=/usr/bin/python3
if [ ! -x "$python" ]; then
  echo "make-sample-archives.sh: $python not found; install python3 (scripts/setup.sh)" >&2
  exit 1
fi

exec "$python" -I - "$busybox" "$@" <<'PY'
import argparse
import gzip
import hashlib
import io
import json
import os
import sys
import tarfile

MTIME = 1704067200  # 2024-01-01T00:00:00Z

busybox_path = sys.argv[1]
parser = argparse.ArgumentParser(prog="make-sample-archives.sh")
parser.add_argument("--oci-ref-name", default="busybox:latest",
                    help="org.opencontainers.image.ref.name of the OCI index entry")
parser.add_argument("--repo-tag", action="append", dest="repo_tags",
                    help="a RepoTags entry of the Docker form (repeatable)")
parser.add_argument("outdir")
args = parser.parse_args(sys.argv[2:])
repo_tags = args.repo_tags if args.repo_tags is not None else ["busybox:latest"]

with open(busybox_path, "rb") as f:
    busybox = f.read()


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def gzip_bytes(data):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=6) as z:
        z.write(data)
    return out.getvalue()


def make_tar(entries):
    """entries: list of (name, kind, payload, mode, uid, gid); sorted by name."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, kind, payload, mode, uid, gid in sorted(entries, key=lambda e: e[0]):
            info = tarfile.TarInfo(name)
            info.mtime = MTIME
            info.mode = mode
            info.uid, info.gid = uid, gid
            info.uname = info.gname = ""
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = payload
                tar.addfile(info)
            else:
                info.size = len(payload)
                tar.addfile(info, io.BytesIO(payload))
    return out.getvalue()


def d(name, mode=0o755, uid=0, gid=0):
    return (name, "dir", None, mode, uid, gid)


def f(name, data, mode=0o644, uid=0, gid=0):
    return (name, "file", data, mode, uid, gid)


def s(name, target):
    return (name, "symlink", target, 0o777, 0, 0)


applets = ["cat", "echo", "env", "id", "ls", "pwd", "sh", "sleep", "true"]

# Base layer, plain tar: the shell and its applets, a root-only account list and
# a file the second layer removes.
base = make_tar(
    [d("bin"), f("bin/busybox", busybox, 0o755)]
    + [s("bin/" + a, "busybox") for a in applets]
    + [d("etc"),
       f("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n"),
       f("etc/group", b"root:x:0:\n"),
       f("etc/removed-by-second-layer", b"this file is deleted by a whiteout\n"),
       d("root", 0o700),
       d("tmp", 0o1777)])

# Second layer, gzip: the application's account, its groups and its home.
app = make_tar(
    [d("etc"),
     f("etc/passwd",
       b"root:x:0:0:root:/root:/bin/sh\n"
       b"app:x:1000:1000:sample application:/home/app:/bin/sh\n"),
     f("etc/group",
       b"root:x:0:\n"
       b"audio:x:29:app\n"
       b"video:x:44:root,app\n"
       b"staff:x:50:root\n"
       b"app:x:1000:\n"),
     f("etc/.wh.removed-by-second-layer", b""),
     d("home"),
     d("home/app", 0o755, 1000, 1000),
     f("home/app/marker.txt", b"ferrobake sample image\n", 0o644, 1000, 1000)])
app_gz = gzip_bytes(app)

config = {
    "created": "2024-01-01T00:00:00Z",
    "architecture": "amd64",
    "os": "linux",
    "config": {
        "User": "app",
        "Env": [
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "GREETING=<hello> & welcome",
        ],
        "Entrypoint": ["/bin/sh", "-c"],
        "Cmd": ["id; pwd; echo ferrobake-sample-ok"],
        "WorkingDir": "/home/app",
    },
    "rootfs": {"type": "layers", "diff_ids": [sha256(base), sha256(app)]},
    "history": [
        {"created": "2024-01-01T00:00:00Z", "created_by": "busybox and its applets"},
        {"created": "2024-01-01T00:00:00Z", "created_by": "the app account"},
    ],
}
config_bytes = json.dumps(config, separators=(",", ":")).encode()
config_digest = sha256(config_bytes)
layers = [(base, False), (app_gz, True)]

os.makedirs(args.outdir, exist_ok=True)


def write(name, data):
    tmp = os.path.join(args.outdir, "." + name + ".tmp")
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, os.path.join(args.outdir, name))


# --- Docker save form ---------------------------------------------------------
entries = [f(config_digest.split(":")[1] + ".json", config_bytes)]
layer_paths = []
parent = ""
for blob, _ in layers:
    layer_id = hashlib.sha256((parent + sha256(blob)).encode()).hexdigest()
    entries += [d(layer_id),
                f(layer_id + "/VERSION", b"1.0"),
                f(layer_id + "/json",
                  json.dumps({"id": layer_id, "parent": parent} if parent else {"id": layer_id},
                             separators=(",", ":")).encode()),
                f(layer_id + "/layer.tar", blob)]
    layer_paths.append(layer_id + "/layer.tar")
    parent = layer_id
manifest = [{"Config": config_digest.split(":")[1] + ".json",
             "RepoTags": repo_tags,
             "Layers": layer_paths}]
entries.append(f("manifest.json", json.dumps(manifest, separators=(",", ":")).encode()))
repositories = {}
for tag in repo_tags:
    repo, _, version = tag.rpartition(":")
    repositories.setdefault(repo, {})[version] = parent
entries.append(f("repositories", json.dumps(repositories, separators=(",", ":")).encode()))
write("docker-busybox.tar", make_tar(entries))

# --- OCI image layout -----------------------------------------------------------
oci_manifest = {
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
               "digest": config_digest, "size": len(config_bytes)},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar" + ("+gzip" if gz else ""),
                "digest": sha256(blob), "size": len(blob)} for blob, gz in layers],
}
manifest_bytes = json.dumps(oci_manifest, separators=(",", ":")).encode()
index = {
    "schemaVersion": 2,
    "mediaType": "application/vnd.oci.image.index.v1+json",
    "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
                   "digest": sha256(manifest_bytes), "size": len(manifest_bytes),
                   "annotations": {"org.opencontainers.image.ref.name": args.oci_ref_name},
                   "platform": {"architecture": "amd64", "os": "linux"}}],
}
entries = [f("oci-layout", b'{"imageLayoutVersion":"1.0.0"}'),
           f("index.json", json.dumps(index, separators=(",", ":")).encode()),
           d("blobs"), d("blobs/sha256")]
for blob in [config_bytes, manifest_bytes] + [b for b, _ in layers]:
    entries.append(f("blobs/sha256/" + sha256(blob).split(":")[1], blob))
write("oci-busybox.tar", make_tar(entries))
PY

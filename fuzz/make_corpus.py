#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz harness into fuzz/corpus/<harness>/.

Seeds are small, well-formed examples of what each reader meets in real use
(archives of both forms with plain, gzip and link layers; index, manifest and
configuration documents; runtime configurations; image configurations with
the account files their USER is looked up in; snapshot mounts; references;
account files; mount tables), so that fuzzing starts from deep inside the formats.  Output
is deterministic.

It only adds to the corpus: a seed whose file is missing is written, one
already there is left as it is (a note is printed when its bytes differ from
what this would write; remove the file to have it written afresh).  Inputs
added by hand or merged in by a fuzzing campaign are never touched.
"""

import gzip
import hashlib
import io
import json
import os
import struct
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")

# Keep archives small: pad to whole blocks only, not to 10 KiB records.
tarfile.RECORDSIZE = tarfile.BLOCKSIZE


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def tar(entries, fmt=tarfile.USTAR_FORMAT):
    """entries: (name, kind, payload) with kind 'file', 'dir', 'symlink', 'hardlink'."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 0
            info.mode = 0o644
            if kind == "file":
                info.size = len(payload)
                t.addfile(info, io.BytesIO(payload))
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = payload
                t.addfile(info)
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = payload
                t.addfile(info)
    return buf.getvalue()


def raw_header(name, typ, size, size_field=None, checksum_delta=0):
    """One ustar header block, made by hand so that it can carry damage."""
    h = bytearray(512)
    h[0:len(name)] = name.encode()
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = size_field if size_field is not None else b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156:157] = typ
    h[257:263] = b"ustar\0"
    h[263:265] = b"00"
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % (sum(h) + checksum_delta)
    return bytes(h)


def raw_entry(name, typ, data, size_field=None, checksum_delta=0):
    return (raw_header(name, typ, len(data), size_field, checksum_delta) + data +
            b"\0" * (-len(data) % 512))


def pax_header(records):
    data = b""
    for key, value in records:
        body = b" %s=%s\n" % (key.encode(), value.encode())
        n = len(body) + 1
        while len(str(n)) + len(body) != n:
            n += 1
        data += str(n).encode() + body
    return raw_entry("PaxHeaders/entry", b"x", data)


def without_end(archive):
    """The archive without its two zero end blocks, so that entries can follow."""
    assert archive.endswith(b"\0" * 1024)
    return archive[:-1024]


def gz(data):
    return gzip.compress(data, mtime=0)


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), sort_keys=False).encode()


LAYER_A = tar([("etc/", "dir", None),
               ("etc/passwd", "file", b"root:x:0:0:root:/root:/bin/sh\napp:x:1000:1000::/home/app:/bin/sh\n"),
               ("etc/group", "file", b"root:x:0:\naudio:x:29:app\nvideo:x:44:app\napp:x:1000:\n")])
LAYER_B = tar([("home/app/", "dir", None),
               ("home/app/marker.txt", "file", b"ok\n"),
               ("etc/.wh.removed", "file", b"")])


def image_config(diff_ids, user="app"):
    return compact({
        "architecture": "amd64",
        "os": "linux",
        "created": "2024-01-02T03:04:05.123456789Z",
        "config": {"User": user, "Env": ["PATH=/bin", "GREETING=<hello> & welcome"],
                   "Entrypoint": ["/bin/sh", "-c"], "Cmd": ["id"], "WorkingDir": "/home/app",
                   "Labels": {"a": "b"}, "ExposedPorts": {"80/tcp": {}}, "Volumes": {"/data": {}}},
        "rootfs": {"type": "layers", "diff_ids": diff_ids},
        "history": [{"created": "2024-01-02T03:04:05+02:00", "created_by": "seed"},
                    {"created_by": "marker", "empty_layer": True}],
    })


def docker_archive(layers, tags, link_second=False, extra=()):
    """layers: list of (bytes, gzip?)."""
    diff_ids = [sha256(l) for l, _ in layers]
    config = image_config(diff_ids)
    config_name = hashlib.sha256(config).hexdigest() + ".json"
    entries = [(config_name, "file", config)]
    paths = []
    for i, (layer, zipped) in enumerate(layers):
        blob = gz(layer) if zipped else layer
        path = f"{i}/layer.tar"
        entries.append((f"{i}/", "dir", None))
        entries.append((path, "file", blob))
        paths.append(path)
    if link_second and layers:
        entries.append(("link/", "dir", None))
        entries.append(("link/layer.tar", "symlink", "../0/layer.tar"))
        paths.append("link/layer.tar")
    manifest = [{"Config": config_name, "RepoTags": tags, "Layers": paths}]
    entries.append(("manifest.json", "file", json.dumps(manifest).encode()))
    entries.extend(extra)
    return tar(entries)


def oci_archive(layers, ref_name, version="1.0.0"):
    blobs = {}
    descs = []
    diff_ids = []
    for layer, zipped in layers:
        blob = gz(layer) if zipped else layer
        blobs[sha256(blob)] = blob
        diff_ids.append(sha256(layer))
        descs.append({"mediaType": "application/vnd.oci.image.layer.v1.tar" + ("+gzip" if zipped else ""),
                      "digest": sha256(blob), "size": len(blob)})
    config = image_config(diff_ids)
    blobs[sha256(config)] = config
    manifest = compact({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                                   "digest": sha256(config), "size": len(config)},
                        "layers": descs})
    blobs[sha256(manifest)] = manifest
    entry = {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": sha256(manifest),
             "size": len(manifest), "platform": {"architecture": "amd64", "os": "linux"}}
    if ref_name:
        entry["annotations"] = {"org.opencontainers.image.ref.name": ref_name}
    index = compact({"schemaVersion": 2, "manifests": [entry]})
    entries = [("oci-layout", "file", compact({"imageLayoutVersion": version})),
               ("index.json", "file", index), ("blobs/", "dir", None), ("blobs/sha256/", "dir", None)]
    for digest, blob in blobs.items():
        entries.append(("blobs/sha256/" + digest.split(":")[1], "file", blob))
    return tar(entries), index, manifest, config


ADDED = []


def write(harness, name, data):
    d = os.path.join(CORPUS, harness)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    path = os.path.join(d, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() != data:
                print("kept %s: it differs from the generated seed (remove it to rewrite)"
                      % os.path.relpath(path, ROOT))
        return
    # Exclusive creation: a file that appeared meanwhile is not overwritten.
    with open(path, "xb") as f:
        f.write(data)
    ADDED.append(os.path.relpath(path, ROOT))


def main():

    # --- archives -------------------------------------------------------------
    write("archive_reader", "docker-plain", docker_archive([(LAYER_A, False)], ["busybox:latest"]))
    write("archive_reader", "docker-gzip-two-tags",
          docker_archive([(LAYER_A, False), (LAYER_B, True)],
                         ["busybox:latest", "localhost:5000/team/app:1.0"]))
    write("archive_reader", "docker-link-layer",
          docker_archive([(LAYER_A, False)], ["x/y:z"], link_second=True))
    write("archive_reader", "docker-no-tags", docker_archive([(LAYER_B, True)], []))
    write("archive_reader", "docker-hardlink-and-dot",
          docker_archive([(LAYER_A, False)], ["a@sha256:" + "0" * 64],
                         extra=[("./extra", "file", b"x"), ("hl", "hardlink", "extra")]))
    write("archive_reader", "docker-pax-long-name",
          tar([(("d" * 120) + "/layer.tar", "file", LAYER_B),
               ("manifest.json", "file", b'[{"Config":"c.json","RepoTags":null,"Layers":["' +
                (b"d" * 120) + b'/layer.tar"]}]'),
               ("c.json", "file", b'{"os":"linux","architecture":"amd64"}')], fmt=tarfile.PAX_FORMAT))
    write("archive_reader", "docker-gnu-long-name",
          tar([(("g" * 110) + "/layer.tar", "file", LAYER_A),
               ("manifest.json", "file", b'[{"Config":"c.json","Layers":["' + (b"g" * 110) + b'/layer.tar"]}]'),
               ("c.json", "file", b'{"os":"linux","architecture":"arm64","variant":"v8"}')],
              fmt=tarfile.GNU_FORMAT))
    oci, index, manifest, config = oci_archive([(LAYER_A, False), (LAYER_B, True)], "busybox:latest")
    write("archive_reader", "oci-layout", oci)
    write("archive_reader", "oci-bad-version", oci_archive([(LAYER_B, False)], "", version="2.0.0")[0])
    write("archive_reader", "empty", tar([]))
    # Hostile archives: damage the tar library would step over, a type it
    # would misread, sparse entries it would expand.
    plain = without_end(docker_archive([(LAYER_A, False)], ["busybox:latest"]))
    end = b"\0" * 1024
    write("archive_reader", "damaged-checksum-last", plain + raw_entry("extra", b"0", b"x", checksum_delta=1) + end)
    config = image_config([sha256(LAYER_B)])
    write("archive_reader", "damaged-layer-header",
          raw_entry("c.json", b"0", config) +
          raw_entry("l/layer.tar", b"0", tar([("oci-layout", "file", b'{"imageLayoutVersion":"9"}')]),
                    checksum_delta=-1) +
          raw_entry("manifest.json", b"0", b'[{"Config":"c.json","Layers":["l/layer.tar"]}]') + end)
    write("archive_reader", "non-octal-size",
          plain + raw_entry("b", b"0", b"\0" * 512, size_field=b"0000000x013\0") + end)
    write("archive_reader", "pax-size-not-a-number",
          plain + pax_header([("size", "3x")]) + raw_entry("p", b"0", b"abc") + end)
    write("archive_reader", "type-7-manifest", raw_entry("manifest.json", b"7", b"[]") + end)
    write("archive_reader", "type-7-layer",
          raw_entry("c.json", b"0", config) + raw_entry("l/layer.tar", b"7", LAYER_B) +
          raw_entry("manifest.json", b"0", b'[{"Config":"c.json","Layers":["l/layer.tar"]}]') + end)
    write("archive_reader", "gnu-sparse-type", plain + raw_entry("holes", b"S", b"abc") + end)
    write("archive_reader", "pax-sparse-terabyte",
          plain + pax_header([("GNU.sparse.realsize", str(1 << 40)),
                              ("GNU.sparse.map", "%d,3" % ((1 << 40) - 3))]) +
          raw_entry("holes", b"0", b"abc") + end)
    write("archive_reader", "pax-sparse-1.0",
          plain + pax_header([("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
                              ("GNU.sparse.name", "holes"), ("GNU.sparse.realsize", str(1 << 30))]) +
          raw_entry("GNUSparseFile.0/holes", b"0",
                    (b"1\n%d\n3\n" % ((1 << 30) - 3)).ljust(512, b"\0") + b"abc") + end)

    # --- documents ------------------------------------------------------------
    write("documents", "oci-index", index)
    write("documents", "oci-manifest", manifest)
    write("documents", "image-config", config)
    docker_manifest = compact({
        "schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.v2+json",
        "config": {"mediaType": "application/vnd.docker.container.image.v1+json",
                   "digest": sha256(config), "size": len(config)},
        "layers": [{"mediaType": "application/vnd.docker.image.rootfs.diff.tar.gzip",
                    "digest": sha256(b"l"), "size": 1, "urls": ["https://example.com/l"],
                    "annotations": {"k": "v"}}]})
    write("documents", "docker-manifest", docker_manifest)
    write("documents", "manifest-list", compact({
        "schemaVersion": 2, "mediaType": "application/vnd.docker.distribution.manifest.list.v2+json",
        "manifests": [{"mediaType": "application/vnd.docker.distribution.manifest.v2+json",
                       "digest": sha256(b"m"), "size": 7,
                       "platform": {"architecture": "arm", "os": "linux", "variant": "v7",
                                    "os.version": "1", "os.features": ["f"]}}],
        "annotations": {"org.opencontainers.image.ref.name": "1.0"}}))
    write("documents", "mixed-case-keys", b'{"SCHEMAVERSION":2,"Manifests":null,"mediatype":"x","Config":{"Digest":"d","SIZE":3}}')
    write("documents", "oci-layout", b'{"imageLayoutVersion":"1.0.0"}')
    write("documents", "docker-manifest-json",
          b'[{"Config":"c.json","RepoTags":["busybox:latest"],"Layers":["0/layer.tar","1/layer.tar"]}]')
    write("documents", "time-offset", "2006-01-02T15:04:05.999999999-07:00")
    write("documents", "time-utc", "1970-01-01T00:00:00Z")
    write("documents", "time-leap", "2016-12-31T23:59:60Z")

    # --- image documents (the store-backed readers) ----------------------------
    cfg = image_config([sha256(LAYER_A)])
    write("image_documents", "index-manifest-config",
          "application/vnd.oci.image.index.v1+json\n" +
          '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",'
          '"digest":"@1","size":1,"platform":{"architecture":"amd64","os":"linux"}},'
          '{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"@1","size":1,'
          '"platform":{"architecture":"arm64","os":"linux"}}]}\n--\n'
          '{"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json",'
          '"digest":"@2","size":1},"layers":[]}\n--\n' + cfg.decode())
    write("image_documents", "manifest-only",
          "application/vnd.docker.distribution.manifest.v2+json\n"
          '{"schemaVersion":2,"config":{"mediaType":"application/vnd.docker.container.image.v1+json",'
          '"digest":"@1","size":1},"layers":[]}\n--\n' + cfg.decode())
    write("image_documents", "nested-index-no-platform",
          "application/vnd.docker.distribution.manifest.list.v2+json\n"
          '{"manifests":[{"mediaType":"application/vnd.oci.image.index.v1+json","digest":"@1"}]}\n--\n'
          '{"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"@2"}]}\n--\n'
          '{"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"@3"}}\n--\n'
          '{"os":"linux","architecture":"x86_64","rootfs":{"diff_ids":["sha256:00"]}}')

    # --- runtime configurations ---------------------------------------------------
    for name in ("sample-docker-config.json", "sample-oci-config.json"):
        with open(os.path.join(ROOT, "testing", "golden", name), "rb") as f:
            write("runtime_spec", name, f.read())
    write("runtime_spec", "linux-resources", compact({
        "ociVersion": "1.0.2", "hostname": "h", "annotations": {"b": "2", "a": "1"},
        "hooks": {"prestart": [{"path": "/bin/true", "timeout": 0}]},
        "linux": {"uidMappings": [{"containerID": 0, "hostID": 1000, "size": 1}],
                  "resources": {"devices": [{"allow": False, "access": "rwm"}],
                                "memory": {"limit": 0, "swappiness": 18446744073709551615},
                                "cpu": {"shares": 1024, "quota": -1}},
                  "namespaces": [{"type": "pid"}], "maskedPaths": ["/proc/kcore"]},
        "process": {"terminal": True, "consoleSize": {"height": 1, "width": 2},
                    "user": {"uid": 4294967295, "gid": 0}, "cwd": "/", "oomScoreAdj": 0,
                    "rlimits": [{"type": "RLIMIT_NOFILE", "hard": 1024, "soft": 1024}]}}))
    write("runtime_spec", "windows-vm-solaris", compact({
        "ociVersion": "1.0.2", "windows": {"layerFolders": ["C:\\l"], "network": {"allowUnqualifiedDNSQuery": True},
                                           "credentialSpec": {"x": [1.5, None, "y"]}},
        "vm": {"kernel": {"path": "/k"}, "image": {"path": "/i", "format": "raw"}},
        "solaris": {"anet": [{"linkname": "l"}]}}))

    # --- nesting and size: the JSON reader's bounds ----------------------------------
    # Depth right at the bound and past it, in members the readers ignore and
    # in members they keep; ignored members of some size; keys repeated in the
    # same and in another letter case; bytes that are not UTF-8.
    def deep(n, inner=b""):
        return b"[" * n + inner + b"]" * n

    def filler(size):
        return b"[" + b"[],{},[[]],\"abc\"," * (size // 17) + b"0]"

    for harness in ("documents", "runtime_spec"):
        write(harness, "nest-ignored-at-bound", b'{"x":' + deep(999) + b',"os":"linux"}')
        write(harness, "nest-ignored-past-bound", b'{"x":' + deep(1001) + b',"os":"linux"}')
        write(harness, "nest-very-deep", b"[" * 60000)
        write(harness, "size-ignored-member", b'{"x":' + filler(256 << 10) + b',"os":"linux"}')
        write(harness, "repeated-keys",
              b'{"os":"a","OS":"b","os":"c","hostname":"h","HOSTNAME":"i",'
              b'"config":{"User":"a"},"config":{"Env":["A=1"]}}')
        write(harness, "invalid-utf8", b'{"author":"caf\xe9","hostname":"\xff\xfe","os":"linux"}')
    write("documents", "nest-in-descriptor",
          b'{"manifests":[{"digest":"d","annotations":' + deep(1001) + b"}]}")
    write("documents", "nest-in-docker-list", b'[{"Config":"c","Layers":' + deep(1001) + b"}]")
    write("documents", "nest-in-oci-layout", b'{"imageLayoutVersion":"1.0.0","x":' + deep(5000) + b"}")
    write("documents", "size-many-descriptors", b'{"manifests":[' + b"{}," * 30000 + b"{}]}")
    write("documents", "size-many-layers",
          b'{"config":{"digest":"c","size":1},"layers":[' +
          b'{"digest":"sha256:00","size":1},' * 5000 + b'{"size":2}]}')
    write("runtime_spec", "nest-credential-spec-at-bound",
          b'{"windows":{"credentialSpec":' + deep(998) + b"}}")
    write("runtime_spec", "nest-credential-spec-past-bound",
          b'{"windows":{"credentialSpec":' + deep(999) + b"}}")
    write("runtime_spec", "size-many-gids",
          b'{"process":{"user":{"additionalGids":[' + b"4294967295," * 20000 + b"0]}}}")
    write("image_documents", "nest-ignored-in-every-document",
          "application/vnd.oci.image.index.v1+json\n" +
          '{"x":' + deep(999).decode() + ',"manifests":[{"mediaType":'
          '"application/vnd.oci.image.manifest.v1+json","digest":"@1","size":1}]}\n--\n'
          '{"x":' + deep(999).decode() + ',"config":{"mediaType":'
          '"application/vnd.oci.image.config.v1+json","digest":"@2","size":1},"layers":[]}\n--\n'
          '{"x":' + deep(999).decode() + ',"os":"linux","architecture":"amd64",'
          '"rootfs":{"diff_ids":["sha256:00"]}}')
    write("image_documents", "nest-past-bound-in-config",
          "application/vnd.oci.image.manifest.v1+json\n"
          '{"config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"@1","size":1}}'
          "\n--\n" + '{"history":[{"comment":' + deep(1001).decode() + "}]}")
    write("image_documents", "size-ignored-member",
          "application/vnd.oci.image.manifest.v1+json\n"
          '{"x":' + filler(128 << 10).decode() + ',"config":{"mediaType":'
          '"application/vnd.oci.image.config.v1+json","digest":"@1","size":1}}'
          "\n--\n" + '{"os":"linux","architecture":"amd64"}')

    # --- JSON writer: byte programs ------------------------------------------------
    write("json_writer", "object", b"\x00\x03\x03key\x02\x05<a&b>\x01val\x03\x00\x00\x00\x00\x00\x00\x00\x05")
    write("json_writer", "array-of-texts", b"\x01\x03\x02\x04\xff\xfe\xe2\x80\x02\x06\xe2\x80\xa8\xed\xa0\x80\x05\x01")
    write("json_writer", "nested", b"\x00\x01\x01a\x01\x02\x00\x01\x01b\x06\x04\xff\xff\xff\xff\xff\xff\xff\xff")

    # --- references -----------------------------------------------------------------
    for i, r in enumerate(["busybox", "busybox:latest", "docker.io/library/busybox:1.36",
                           "localhost:5000/team/app:1.0",
                           "registry.example.com/a/b/c@sha256:" + "a" * 64,
                           "ubuntu:22.04@sha256:" + "0123456789abcdef" * 4,
                           "index.docker.io/x", "[::1]:5000/x:y", "Upper/case", "a" * 64,
                           "sha512:" + "f" * 128, "example.com:443/a__b.c-d"]):
        write("reference", f"ref{i:02d}", r)

    # --- account files ------------------------------------------------------------------
    write("account_files", "passwd",
          "root:x:0:0:root:/root:/bin/sh\n  app:x:1000:1000:App User,,,:/home/app:/bin/sh  \n"
          "\nbad:x:notanumber:-1\nbig:x:99999999999999999999:+7:::\r\n")
    write("account_files", "group", "root:x:0:\naudio:x:29:app,other\n   :x:5:\nvideo:x:44:app\r\n")
    write("account_files", "number", "-9223372036854775808")
    write("account_files", "unicode-space", "\u00a0app:x:1:2:g:h:s\u2028\n")

    # --- image configuration into the spec: config, then passwd and group ----------------
    passwd = ("root:x:0:0:root:/root:/bin/sh\napp:x:1000:1001::/home/app:/bin/sh\n"
              "big:x:4294967296:7::/:/bin/sh\nneg:x:-1:-2::/:/bin/sh\n")
    group = ("root:x:0:root\nwheel:x:10:root,app\napp:x:1001:app\nstaff:x:50:app,big\n"
             "audio:x:4294967297:app\n")
    def run_config(user, env=None, entrypoint=None, cmd=None, workdir=None, files=2,
                   passwd=passwd, group=group, args=None):
        config = {}
        if user is not None:
            config["User"] = user
        for key, value in (("Env", env), ("Entrypoint", entrypoint), ("Cmd", cmd),
                           ("WorkingDir", workdir)):
            if value is not None:
                config[key] = value
        doc = compact({"architecture": "amd64", "os": "linux", "config": config,
                       "rootfs": {"type": "layers", "diff_ids": []}}).decode()
        sections = [doc, passwd, group][:files + 1]
        if args is not None:
            sections.append("\n".join(args))
        return "\n--\n".join(sections)
    for name, args in [("no-user", dict(user=None, env=["A=1", "", "PATH=/bin"],
                                        entrypoint=["/bin/sh", "-c"], cmd=["echo hi"],
                                        workdir="/srv")),
                       ("name", dict(user="app")), ("number", dict(user="1000")),
                       ("number-past-32-bits", dict(user="4294967296")),
                       ("past-64-bits", dict(user="9223372036854775808")),
                       ("negative", dict(user="-1")), ("name-group", dict(user="app:wheel")),
                       ("number-number", dict(user="5:6")), ("empty-pieces", dict(user=":")),
                       ("unknown-group", dict(user="app:nogroup")),
                       ("three-pieces", dict(user="a:b:c")),
                       ("no-group-file", dict(user="app:staff", files=1)),
                       ("no-account-files", dict(user="app", files=0)),
                       ("arguments-given", dict(user="app", entrypoint=["/bin/sh"], cmd=["-i"],
                                                args=["-c", "id"])),
                       ("first-entry-wins", dict(user="app:app", passwd="app:x:5:6::/:/bin/sh\n"
                                                 "app:x:7:8::/:/bin/sh\nroot:x:5:9::/:/bin/sh\n",
                                                 group="app:x:20:app\napp:x:21:app\n"
                                                 "g:x:22:app\n")),
                       ("over-long-passwd-line", dict(user="app",
                                                      passwd="*70000 app:x:1:1:\n" + passwd))]:
        write("image_config", name, run_config(**args))

    # --- snapshot mounts into mount calls and mount.sh: type, source, rootfs, options ----
    snapshots = "/var/lib/containerd/io.containerd.snapshotter.v1.overlayfs/snapshots/"
    for name, lines in [
            ("overlay", ["overlay", "overlay", "out/rootfs", "index=off",
                         "workdir=" + snapshots + "9/work", "upperdir=" + snapshots + "9/fs",
                         "lowerdir=" + snapshots + "2/fs:" + snapshots + "1/fs"]),
            ("overlay-compacted", ["overlay", "overlay", "out/rootfs", "index=off",
                                   "workdir=" + snapshots + "200/work",
                                   "upperdir=" + snapshots + "200/fs",
                                   "lowerdir*199=" + snapshots]),
            ("overlay-compacted-absolute", ["overlay", "overlay", "/srv/b/rootfs",
                                            "lowerdir*300=/x/"]),
            ("bind-read-only", ["bind", snapshots + "1/fs", "-rootfs", "rbind", "ro"]),
            ("quotes", ["overlay", "it's", "a b/$(x)`y`;z", "lowerdir=/l'1:/l 2", ""]),
            ("space", ["tmpfs", "tmpfs", "my rootfs", "size=1m"]),
            ("relative-compacted", ["overlay", "overlay", "rootfs", "lowerdir*300=-layers/"]),
            ("trailing-slash", ["overlay", "overlay", "rootfs", "lowerdir=/x/y/:/x/y/z"]),
            ("doubled-slash", ["overlay", "overlay", "rootfs", "lowerdir=/s/a/fs:/s//b/fs"]),
            ("escaped-colon", ["overlay", "overlay", "rootfs", "lowerdir=/s/x/a\\:/s/x/q:/s/x/c"]),
            ("a-page-of-data", ["tmpfs", "tmpfs", "rootfs", "size=" + "0" * 4089 + "1m"]),
            ("no-options", ["tmpfs", "tmpfs", "rootfs"]),
            ("fuse", ["fuse.sshfs", "host:/x", "rootfs", "allow_other"])]:
        write("mount_plan", name, "\n".join(lines))

    # --- mount tables ---------------------------------------------------------------------
    write("mountinfo", "table",
          "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
          "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
          "40 22 0:35 / /with\\040space rw,nosuid - tmpfs tmpfs rw,size=65536k\n"
          "41 22 0:36 / /run/containerd/io.containerd.runtime.v2.task/x/rootfs rw - overlay overlay "
          "rw,lowerdir=/a:/b,upperdir=/u,workdir=/w")
    write("mountinfo", "escapes", "1 2 3:4 /\\x41\\u00e9\\t /m\\\\n opts a b - t s v\n")

    # --- tar header blocks of one entry (first byte: how they are cut) --------------
    def headers(blocks_):
        return b"\x03" + blocks_
    write("tar_headers", "plain", headers(raw_header("etc/passwd", b"0", 3)))
    write("tar_headers", "directory", headers(raw_header("etc/", b"5", 0)))
    pax = pax_header([("path", "x" * 150), ("size", "3")])
    write("tar_headers", "pax-path-and-size", headers(pax + raw_header("short", b"0", 3)))
    write("tar_headers", "pax-size-not-a-number", headers(pax_header([("size", "3x")]) +
                                                          raw_header("p", b"0", 3)))
    write("tar_headers", "pax-sparse", headers(pax_header([("GNU.sparse.major", "1"),
                                                           ("GNU.sparse.minor", "0")]) +
                                               raw_header("s", b"0", 512)))
    write("tar_headers", "gnu-long-name",
          headers(raw_entry("././@LongLink", b"L", b"l" * 200 + b"\0") + raw_header("l", b"0", 1)))
    write("tar_headers", "gnu-sparse", headers(raw_header("holes", b"S", 3)))
    write("tar_headers", "size-not-a-number",
          headers(raw_header("b", b"0", 0, size_field=b"0000000x013\0")))
    write("tar_headers", "size-base-256",
          headers(raw_header("big", b"0", 0, size_field=b"\x80" + b"\0" * 9 + b"\x02\x00")))
    write("tar_headers", "global-then-volume",
          headers(raw_entry("global", b"g", b"13 comment=g\n") +
                  raw_header("vol", b"V", 7) + raw_header("f", b"0", 0)))

    # --- archive entry names, as the archive reader cleans them ------------------------
    hexd = hashlib.sha256(b"layer").hexdigest()
    for name, text in [("blobs", "blobs/sha256/" + hexd), ("dot-json", "./" + hexd + ".json"),
                       ("tar", hexd + ".tar"), ("dotdot", "blobs/x/../sha256/" + hexd),
                       ("upper", hexd.upper() + ".tar"), ("nested", "a/" + hexd + ".json"),
                       ("sha512", "blobs/sha512/" + hexd + hexd)]:
        write("named_digest", name, text)

    # --- daemon answers: code, wire time (seconds, nanos), clock point, message ------
    def answer(code, seconds, nanos, point, message):
        return struct.pack("<BqiQ", code, seconds, nanos, point & (2**64 - 1)) + message.encode()
    write("daemon_answers", "not-found", answer(5, 1700000000, 5, 0, "content digest sha256:00: not found"))
    write("daemon_answers", "kind-alone", answer(6, -62135596800, 0, -1, "already exists"))
    write("daemon_answers", "unavailable-doubled",
          answer(14, -9223372037, 145224192, -(2**63), "connection closed: unavailable"))
    write("daemon_answers", "unknown-code", answer(19, 9223372036, 854775807, 2**63 - 1, ""))
    write("daemon_answers", "bad-nanos", answer(9, 253402300799, 1000000000, 1, "x: y: failed precondition"))

    for path in ADDED:
        print("added " + path)


if __name__ == "__main__":
    sys.exit(main())

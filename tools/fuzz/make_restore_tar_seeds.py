#!/usr/bin/env python3
"""Writes the seed corpus of the restore_tar fuzz target to
tools/fuzz/corpus/restore_tar (run once by hand; the files are committed).

The tar stream is read by libarchive, which the fuzz build does not
instrument, so a fuzzer that starts from nothing never learns the shape of
a tar header. These seeds give it that shape: small backups laid out as the
backup writer lays them out (config.json, policy.json, data/*.json,
data/policy_versions/..., qdrant/<snapshot>) in the tar formats libarchive
reads, and the hostile shapes the restore must refuse (paths leaving the
folder, links, devices, a FIFO, a size past the free space, bytes that are
no archive).

Each seed is what the target takes: a first byte whose low bit says whether
the target gzips the rest itself (1: the rest is a bare tar stream, which
the fuzzer can change field by field) or hands it over as it is (0: a
complete .tar.gz, or bytes that are none). Every seed stays within the
4096 bytes scripts/fuzz-smoke allows an input; the output is the same on
every run (fixed times, owners and gzip header).
"""

import gzip
import io
import os
import sys
import tarfile

MAX_LEN = 4096
BLOCK = 512
MTIME = 1_700_000_000


def entry(name, data=b"", kind=tarfile.REGTYPE, mode=0o600, link="", size=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = MTIME
    info.uid = info.gid = 1000
    info.uname = info.gname = ""
    info.linkname = link
    info.size = len(data) if size is None else size
    return info, data


def tar_bytes(entries, fmt=tarfile.PAX_FORMAT, end_blocks=2, raw_tail=b""):
    """The tar stream of entries without the record padding, ending in
    end_blocks zero blocks; raw_tail is appended as it is (a header whose
    data is missing, a cut stream)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as t:
        for info, data in entries:
            if info.size == len(data):
                t.addfile(info, io.BytesIO(data) if data else None)
            else:
                # A header that declares more than follows it.
                out.write(info.tobuf(fmt, tarfile.ENCODING, "surrogateescape"))
                out.write(data + b"\0" * (-len(data) % BLOCK))
                t.offset = out.tell()
        body_end = t.offset
    return out.getvalue()[:body_end] + raw_tail + b"\0" * (BLOCK * end_blocks)


def bare(stream):
    return b"\x01" + stream


def gz(stream):
    return b"\x00" + gzip.compress(stream, mtime=0)


def backup(snapshot=b"QDRANT-SNAPSHOT\n", extra=()):
    return [
        entry("config.json", b'{"listen_addr":"127.0.0.1:8080","collection":"vemo"}'),
        entry("data/manifest.json", b'{"docs":{}}'),
        *extra,
        entry("qdrant/vemo-1.snapshot", snapshot),
    ]


def seeds():
    small = [
        entry("config.json", b"{}"),
        entry("qdrant/s.snapshot", b"x"),
    ]
    yield "backup_pax", bare(tar_bytes(backup(), end_blocks=0))
    yield "backup_gnu", bare(tar_bytes(backup(), fmt=tarfile.GNU_FORMAT, end_blocks=0))
    yield "backup_ustar", bare(tar_bytes(small, fmt=tarfile.USTAR_FORMAT))
    yield "backup_tar_gz", gz(
        tar_bytes(
            backup(extra=[entry("policy.json", b'{"version":1}'), entry("data/policy_versions/v1.json", b'{"v":1}')])
        )
    )
    yield "backup_folders", bare(
        tar_bytes(
            [
                entry("config.json", b"{}"),
                entry("data/", kind=tarfile.DIRTYPE, mode=0o777),
                entry("./data/policy_versions/v1.json", b"v1", mode=0o6755),
                entry("qdrant/", kind=tarfile.DIRTYPE, mode=0o1777),
            ],
            fmt=tarfile.USTAR_FORMAT,
            end_blocks=1,
        )
    )
    yield "same_name_twice", bare(tar_bytes([entry("dup", b"first"), entry("dup", b"second, longer", mode=0o640)]))
    yield "empty_qdrant_folder", bare(
        tar_bytes([entry("config.json", b"{}"), entry("qdrant/", kind=tarfile.DIRTYPE, mode=0o755)])
    )
    # Names that are long or not ASCII: a pax path record, a GNU long name.
    long_name = "data/policy_versions/" + "v" * 150 + ".json"
    yield "long_name_pax", bare(tar_bytes([entry(long_name, b"{}")]))
    yield "non_ascii_name_pax", bare(tar_bytes([entry("qdrant/\u0161\u0443.snapshot", b"x")]))
    yield "long_name_gnu", bare(tar_bytes([entry(long_name, b"{}")], fmt=tarfile.GNU_FORMAT))
    # Paths that leave the folder.
    for i, name in enumerate(["../x", "/abs", "a/../../x", "..", "./../x"]):
        yield f"path_leaving_{i}", bare(tar_bytes([entry("ok", b"fine"), entry(name, b"evil")]))
    yield "path_leaving_pax", bare(
        tar_bytes([entry("config.json", b"{}"), entry("p" * 120 + "/../../../../x", b"evil")], end_blocks=1)
    )
    # Entries that are neither files nor folders.
    specials = [
        ("symlink_absolute", entry("sym", kind=tarfile.SYMTYPE, link="/etc/passwd")),
        ("symlink_up", entry("sym2", kind=tarfile.SYMTYPE, link="../..")),
        ("hardlink", entry("hard", kind=tarfile.LNKTYPE, link="ok")),
        ("char_device", entry("chr", kind=tarfile.CHRTYPE)),
        ("block_device", entry("blk", kind=tarfile.BLKTYPE)),
        ("fifo", entry("fifo", kind=tarfile.FIFOTYPE)),
    ]
    for name, special in specials:
        yield name, bare(tar_bytes([entry("ok", b"fine"), special]))
    # A symbolic link, then a file written through it.
    yield "file_through_link", bare(
        tar_bytes([entry("evil", kind=tarfile.SYMTYPE, link="/tmp"), entry("evil/x", b"evil")])
    )
    # Sizes: a header that declares 8 MiB (past the target's 4 MiB of free
    # space) with little behind it, and a stream cut inside a file.
    yield "size_past_free_space", bare(tar_bytes([entry("qdrant/s.snapshot", b"x" * 100, size=8 << 20)], end_blocks=0))
    cut = tar_bytes([entry("config.json", b"{}"), entry("qdrant/s.snapshot", bytes(range(256)) * 4)], end_blocks=0)
    yield "cut_inside_a_file", bare(cut[: len(cut) - 700])
    yield "cut_gzip", gz(tar_bytes(backup()))[:200]
    # Bytes that are no archive: garbage, and gzip around garbage.
    yield "garbage", b"\x00" + b"\x5a" * 512 + b"not an archive"
    yield "gzip_of_garbage", b"\x01" + b"\x7f" * 2000


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = os.path.join(here, "corpus", "restore_tar")
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, old))
    total = 0
    for name, data in seeds():
        if len(data) > MAX_LEN:
            sys.exit(f"seed {name} is {len(data)} bytes, more than {MAX_LEN}")
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        total += len(data)
    print(f"wrote {len(os.listdir(out_dir))} seeds, {total} bytes, to {out_dir}")


if __name__ == "__main__":
    main()

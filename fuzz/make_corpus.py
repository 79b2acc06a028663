#!/usr/bin/env python3
"""Writes the walker fuzzer's seed corpus: small valid blocks in native byte order."""

import os
import struct
import sys

HEADER = struct.Struct("=HBBIIHH32s")  # nbSize .. nbTake, then the status block
SLOTS = 84  # where a two-path record's slots begin
TWO_PATH_CODE = 0x20


def single(id_proc, id_code, path, args=b"", pad=3):
    """A single-path record: header, argument words, then the path and its zero."""
    offset = HEADER.size + len(args)
    size = offset + len(path) + 1 + pad
    head = HEADER.pack(size, offset, 0, id_proc, id_code, len(path), 0, b"")
    return head + args + path + b"\0" * (1 + pad)


def two_path(id_proc, old, new):
    """A two-path record: header, status block, nbPath2/nbTake2, then both zero-padded slots."""
    slot1 = old + b"\0" * (4 - len(old) % 4)
    slot2 = new + b"\0" * (4 - len(new) % 4)
    size = SLOTS + len(slot1) + len(slot2)
    head = HEADER.pack(size, 0, 0, id_proc, TWO_PATH_CODE, len(old), len(slot1), b"")
    ext = struct.pack("=32sHH", b"", len(new), len(slot2))
    return head + ext + slot1 + slot2


SEEDS = {
    "single.bin": single(101, 0x01, b"/home/u/notes.txt"),
    "open.bin": single(102, 0x02, b"/var/log/app.log", struct.pack("=II", 0o102, 0o644)),
    "two_path.bin": two_path(103, b"/tmp/a.part", b"/tmp/a"),
    "mixed.bin": (
        single(104, 0x04, b"/srv/x", struct.pack("=I", 7), pad=0)
        + two_path(105, b"/srv/old", b"/srv/new")
        + single(106, 0x08, b"/srv/y", struct.pack("=qq", 4096, 0))
    ),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

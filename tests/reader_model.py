"""A plain-Python model of the block walk and the readers' rules, read from the raw bytes:
the property test's oracle (tests/test_reader_property.py), and the plain-Python contrast of
the reader benchmark (bench/readers.py).

For records the device would never send it follows the module's documented choice: a record
shorter than a header or running past the block ends the walk of that block; a record whose
paths run past its own nbSize is skipped; the open flags of a record shorter than 52 bytes
count as 0.
"""

import os
import struct

# The model's own numbers, not the module's or the protocol table's: an oracle that shared their
# source would agree with any mistake in it.
DIR_BIT = 0x40000000
OVERFLOW_BIT = 0x80000000
TWO_PATH_KINDS = 0xE0
DIR_KINDS = 0x0C
OPEN_CLOSE_KINDS = 0x300
HEADER = 48
SLOTS = 84


def u16(data, at):
    return struct.unpack_from("=H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("=I", data, at)[0]


def cut_at_zero(raw):
    return raw.split(b"\0", 1)[0]


def walk(block):
    """(nbSize, idProc, idCode, mFlag, current path, previous path or None) of each record."""
    at = 0
    while at < len(block):
        if len(block) - at < HEADER:
            return
        size = u16(block, at)
        if size < HEADER or size > len(block) - at:
            return
        rec = block[at : at + size]
        code = u32(rec, 8)
        flag = u32(rec, 48) & 0xFF if size >= 52 else 0
        if code & TWO_PATH_KINDS:
            take = u16(rec, 14)
            if size >= SLOTS and SLOTS + take + u16(rec, 82) <= size:
                take2 = u16(rec, 82)
                yield (
                    size,
                    u32(rec, 4),
                    code,
                    flag,
                    cut_at_zero(rec[SLOTS + take : SLOTS + take + take2]),
                    cut_at_zero(rec[SLOTS : SLOTS + take]),
                )
        else:
            offset, length = rec[2], u16(rec, 12)
            if offset + length <= size:
                yield size, u32(rec, 4), code, flag, rec[offset : offset + length], None
        at += size


def decodes(*paths):
    try:
        for p in paths:
            p.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def is_dir_event(code, path):
    """Decided by the kind bits and the file system; a DIR bit the device set is not looked at."""
    return os.path.isdir(cut_at_zero(path)) or bool(code & DIR_KINDS)


def read_only_open_close(code, flag):
    return bool(code & OPEN_CLOSE_KINDS) and not flag & 3


def model_recv(block, patterns, ignore_open_close):
    """(wid, mask, prev_path, dir_path, file_name) of each event recv keeps."""
    for _, pid, code, flag, path, prev in walk(block):
        if ignore_open_close and read_only_open_close(code, flag):
            continue
        ok = decodes(path) if prev is None else decodes(path, prev)
        is_dir = is_dir_event(code, path)
        if not is_dir and any(path.endswith(p.encode()) for p in patterns):
            continue
        if ok:
            yield (
                pid,
                code | DIR_BIT if is_dir else code,
                prev or b"",
                os.path.dirname(path),
                os.path.basename(path),
            )


def model_get(block):
    """(wkSize, wkMask, wkPath, wkPid) of each event get keeps."""
    for size, pid, code, flag, path, prev in walk(block):
        paths = [path] if prev is None else [path, prev]
        if not decodes(*paths):
            continue
        mask = code | DIR_BIT if is_dir_event(code, path) else code
        if read_only_open_close(mask, flag):
            continue
        yield size, mask, [p.decode("utf-8") for p in paths], pid

"""Builders for what the device reads out (event records, blocks) and parsers for what it is sent
(control requests) and for what it reads out (parse_block), so that tests say what they mean
instead of spelling bytes.

Every layout is in native byte order, as the device uses it.

Event record, 48-byte header::

    @0  nbSize  u16   total record length; the next record starts exactly nbSize bytes later
    @2  nbOffset u8   where a single-path record's path starts
    @3  mFlags  u8
    @4  idProc  u32
    @8  idCode  u32   event kind bits and a type bit (FILE or FILES)
    @12 nbPath  u16   path length (of the first path in a two-path record)
    @14 nbTake  u16   two-path: length of the first path slot
    @16 tfsOrg  32 bytes, a status block (see status())

Single-path records carry a u32 word at 48 (open/close: the open flags), and their path at
nbOffset. Two-path records (idCode has a bit of TWO_PATH: SYMLINK, LINK, RENAME) carry a second
status block tfsExt at 48, nbPath2 u16 at 80, nbTake2 u16 at 82 and, from 84, two path slots
back to back: the previous path (nbTake bytes), then the current one (nbTake2 bytes).
"""

import collections
import os
import struct

SIGNATURE = 0x6B617764

# Control request kinds.
ADD_WATCH = 1
REMOVE_WATCH = 2
CHECK_WATCH = 3
READ_MODE = 4
RESET_QUEUE = 5
ADD_PATH_FILTER = 9
REMOVE_PATH_FILTER = 10
DESTROY_PATH_FILTER = 11
PATH_KINDS = frozenset({ADD_WATCH, REMOVE_WATCH, CHECK_WATCH, ADD_PATH_FILTER, REMOVE_PATH_FILTER})
REQUEST_HEADER_SIZE = 16
MAX_REQUEST_PATH = 0xFFFF

# The errno a read fails with when the device's queue overflowed.
EXFULL = 54

# Event kinds, written out here on purpose rather than read from the module or its table: the
# tests check the module and the device against these numbers, so they must not share a source.
CHMOD = 0x1
CHOWN = 0x2
MKDIR = 0x4
RMDIR = 0x8
UNLINK = 0x10
SYMLINK = 0x20
LINK = 0x40
RENAME = 0x80
OPEN = 0x100
CLOSE = 0x200
READ = 0x400
WRITE = 0x800
TRUNCATE = 0x1000
CHTIME = 0x2000
XATTR = 0x4000
ALL_EVENTS = 0x7FFF
TWO_PATH = SYMLINK | LINK | RENAME

# Type bits of idCode.
FILE = 0x10000000
FILES = 0x20000000
TYPE_BITS = FILE | FILES

# Access modes in the low two bits of an open/close record's flags word.
ACCESS_READ = 0
ACCESS_WRITE = 1
ACCESS_READ_WRITE = 2

HEADER_SIZE = 48
STATUS_SIZE = 32
SLOTS_OFFSET = 84  # where a two-path record's path slots begin
DEFAULT_OFFSET = 56
DEFAULT_PID = 1000

_HEADER = struct.Struct("=HBBIIHH")  # the header before tfsOrg
_STATUS = struct.Struct("=qIIIIII")
_WORD = struct.Struct("=I")
_TWO_PATH_TAIL = struct.Struct("=HH")  # nbPath2, nbTake2 at 80
_REQUEST = struct.Struct("=IIIHH")
assert _HEADER.size + STATUS_SIZE == HEADER_SIZE and _STATUS.size == STATUS_SIZE
assert _REQUEST.size == REQUEST_HEADER_SIZE


def _pack(layout, names, values):
    try:
        return layout.pack(*values)
    except struct.error:
        bad = ", ".join("%s=%r" % (n, v) for n, v in zip(names, values))
        raise ValueError("a field does not fit its width (%s)" % bad) from None


def _path_bytes(path, what="path"):
    if isinstance(path, str):
        return os.fsencode(path)
    if isinstance(path, (bytes, bytearray, memoryview)):
        return bytes(path)
    raise TypeError("%s must be str or bytes, not %s" % (what, type(path).__name__))


def _round8(n):
    return (n + 7) & ~7


def _typed(code, type_bit):
    if type_bit and not code & TYPE_BITS:
        return code | type_bit
    return code


def status(size=0, mtime=0, mtime_ns=0, mode=0, uid=0, gid=0, padding=0):
    """A 32-byte status block: cbSize i64, csModify, nsModify, mMode, idUser, idGroup, iPadding."""
    return _pack(
        _STATUS,
        ("size", "mtime", "mtime_ns", "mode", "uid", "gid", "padding"),
        (size, mtime, mtime_ns, mode, uid, gid, padding),
    )


def _status_block(block, what):
    if block is None:
        return bytes(STATUS_SIZE)
    block = bytes(block)
    if len(block) != STATUS_SIZE:
        raise ValueError("%s must be %d bytes, not %d" % (what, STATUS_SIZE, len(block)))
    return block


def _header(nb_size, nb_offset, flags, pid, code, nb_path, nb_take, org):
    head = _pack(
        _HEADER,
        ("nb_size", "nb_offset", "flags", "pid", "code", "nb_path", "nb_take"),
        (nb_size, nb_offset, flags, pid, code, nb_path, nb_take),
    )
    return head + _status_block(org, "org")


def _finish(body, nb_size):
    """Pad body to nb_size; a smaller nb_size is written as told but cuts nothing."""
    if len(body) < nb_size:
        body += bytes(nb_size - len(body))
    return bytes(body)


def record(
    code,
    path,
    pid=DEFAULT_PID,
    offset=DEFAULT_OFFSET,
    flag=0,
    flags=0,
    nb_size=None,
    nb_offset=None,
    nb_path=None,
    nb_take=0,
    org=None,
    type_bit=FILE,
    terminate=True,
):
    """A single-path event record.

    The path goes at `offset` (48 or more; 48 leaves no room for the word `flag` at 48), followed
    by a zero byte unless `terminate` is false, then zero fill to nbSize, which is the end of the
    path rounded up to 8 unless `nb_size` is given. `nb_offset` and `nb_path` override what the
    header says without moving anything, for records that lie. The record is never cut to a
    small `nb_size`: slice the result for that. `type_bit` is added to `code` when it has none
    (pass 0 for none). `org` is a status block (see status()).
    """
    path = _path_bytes(path)
    if offset < HEADER_SIZE:
        raise ValueError("offset %d falls inside the %d-byte header" % (offset, HEADER_SIZE))
    if flag and offset < HEADER_SIZE + 4:
        raise ValueError("offset %d leaves no room for the flag word at 48" % offset)
    end = offset + len(path) + (1 if terminate else 0)
    nb_size = _round8(end) if nb_size is None else nb_size
    body = bytearray(
        _header(
            nb_size,
            offset if nb_offset is None else nb_offset,
            flags,
            pid,
            _typed(code, type_bit),
            len(path) if nb_path is None else nb_path,
            nb_take,
            org,
        )
    )
    if offset >= HEADER_SIZE + 4:
        body += _pack(_WORD, ("flag",), (flag,))
    body += bytes(offset - len(body))
    body += path + (b"\0" if terminate else b"")
    return _finish(body, nb_size)


def _slot(path, take, terminate):
    data = path + (b"\0" if terminate else b"")
    if take is None:
        return data
    return data[:take] + bytes(max(0, take - len(data)))


def record2(
    code,
    prev_path,
    path,
    pid=DEFAULT_PID,
    take=None,
    take2=None,
    nb_size=None,
    nb_path=None,
    path2_len=None,
    nb_offset=SLOTS_OFFSET,
    flags=0,
    org=None,
    ext=None,
    type_bit=FILE,
    terminate=True,
):
    """A two-path event record (SYMLINK, LINK, RENAME): `prev_path` is the old name of a
    rename or the target of a link, `path` the current one.

    Each slot holds its path and a zero byte (none unless `terminate`), cut or zero-filled to
    `take` / `take2` bytes when given; those are written as nbTake and nbTake2. nbPath and
    nbPath2 default to the two paths' lengths (`nb_path`, `path2_len` override them). nbSize is
    the end of the slots rounded up to 8 unless `nb_size` is given; as in record(), a smaller
    `nb_size` cuts nothing. `org` and `ext` are the two status blocks.
    """
    prev, cur = _path_bytes(prev_path, "prev_path"), _path_bytes(path)
    slot1, slot2 = _slot(prev, take, terminate), _slot(cur, take2, terminate)
    nb_size = _round8(SLOTS_OFFSET + len(slot1) + len(slot2)) if nb_size is None else nb_size
    body = _header(
        nb_size,
        nb_offset,
        flags,
        pid,
        _typed(code, type_bit),
        len(prev) if nb_path is None else nb_path,
        len(slot1),
        org,
    )
    body += _status_block(ext, "ext")
    body += _pack(
        _TWO_PATH_TAIL,
        ("path2_len", "take2"),
        (len(cur) if path2_len is None else path2_len, len(slot2)),
    )
    return _finish(body + slot1 + slot2, nb_size)


def block(*records):
    """What one read returns: the records back to back."""
    return b"".join(bytes(r) for r in records)


Request = collections.namedtuple(
    "Request", "sign cb_request m_events id_request cb_folder folder fill"
)
Request.__doc__ = """A control request as the device received it. `folder` is the cbFolder path
bytes after the fixed part; `fill` is everything after them (a well-formed request's fill is
the terminating zero and zero padding)."""


def parse_request(raw):
    """Split a logged control request into its fields; ValueError if it can't hold them."""
    raw = bytes(raw)
    if len(raw) < REQUEST_HEADER_SIZE:
        raise ValueError(
            "a request has a %d-byte fixed part, got %d bytes" % (REQUEST_HEADER_SIZE, len(raw))
        )
    sign, cb_request, m_events, id_request, cb_folder = _REQUEST.unpack_from(raw)
    rest = raw[REQUEST_HEADER_SIZE:]
    if cb_folder > len(rest):
        raise ValueError(
            "cbFolder %d exceeds the %d bytes after the fixed part" % (cb_folder, len(rest))
        )
    return Request(
        sign, cb_request, m_events, id_request, cb_folder, rest[:cb_folder], rest[cb_folder:]
    )


def request_size(path_len):
    """cbRequest of a request carrying a path of path_len bytes."""
    return (path_len + 20) & ~3


def request(kind, path=None, mask=0):
    """A well-formed control request, byte for byte as a correct client sends it."""
    if kind in PATH_KINDS:
        if path is None:
            raise ValueError("request kind %d carries a path" % kind)
        folder = _path_bytes(path)
        if len(folder) > MAX_REQUEST_PATH:
            raise ValueError("a request path holds at most %d bytes" % MAX_REQUEST_PATH)
        size = request_size(len(folder))
    else:
        if path is not None:
            raise ValueError("request kind %d carries no path" % kind)
        folder, size = b"", REQUEST_HEADER_SIZE
    head = _pack(
        _REQUEST,
        ("sign", "cb_request", "mask", "kind", "cb_folder"),
        (SIGNATURE, size, mask, kind, len(folder)),
    )
    return head + folder + bytes(size - REQUEST_HEADER_SIZE - len(folder))


Status = collections.namedtuple("Status", "size mtime mtime_ns mode uid gid padding")
Status.__doc__ = "A status block's fields (see status())."

Event = collections.namedtuple("Event", "size offset flags pid code path prev_path flag org ext")
Event.__doc__ = """One event record of a block: `size` nbSize, `offset` nbOffset, `flags` mFlags,
`pid` idProc, `code` idCode (kinds and type bit), `path` the current path and `prev_path` a
two-path record's previous one (b"" otherwise), both bytes. `flag` is a single-path record's word
at 48 (an open's access mode in its low 2 bits; None when the record is too short to hold it, and
for two-path records). `org` is the status block at 16, `ext` a two-path record's second one
(None otherwise), both Status."""


def _slot_path(raw):
    return raw.split(b"\0", 1)[0]


def _parse_record(rec, at):
    nb_size, nb_offset, flags, pid, code, nb_path, nb_take = _HEADER.unpack_from(rec)
    org = Status(*_STATUS.unpack_from(rec, _HEADER.size))
    if code & TWO_PATH:
        if nb_size < SLOTS_OFFSET:
            raise ValueError(
                "two-path record at %d: nbSize %d is shorter than its %d-byte "
                "fixed part" % (at, nb_size, SLOTS_OFFSET)
            )
        ext = Status(*_STATUS.unpack_from(rec, HEADER_SIZE))
        nb_take2 = _TWO_PATH_TAIL.unpack_from(rec, HEADER_SIZE + STATUS_SIZE)[1]
        if SLOTS_OFFSET + nb_take + nb_take2 > nb_size:
            raise ValueError(
                "two-path record at %d: slots of %d and %d bytes run past nbSize %d"
                % (at, nb_take, nb_take2, nb_size)
            )
        second = SLOTS_OFFSET + nb_take
        return Event(
            nb_size,
            nb_offset,
            flags,
            pid,
            code,
            _slot_path(rec[second : second + nb_take2]),
            _slot_path(rec[SLOTS_OFFSET:second]),
            None,
            org,
            ext,
        )
    if nb_offset + nb_path > nb_size:
        raise ValueError(
            "record at %d: path of %d bytes at %d runs past nbSize %d"
            % (at, nb_path, nb_offset, nb_size)
        )
    flag = _WORD.unpack_from(rec, HEADER_SIZE)[0] if nb_size >= HEADER_SIZE + 4 else None
    return Event(
        nb_size,
        nb_offset,
        flags,
        pid,
        code,
        rec[nb_offset : nb_offset + nb_path],
        b"",
        flag,
        org,
        None,
    )


def parse_block(data):
    """The event records of a block (what one read returned), as a list of Event; ValueError
    naming the offset when a record's lengths don't fit."""
    data = bytes(data)
    events, at = [], 0
    while at < len(data):
        left = len(data) - at
        if left < HEADER_SIZE:
            raise ValueError(
                "%d bytes at %d are too few for a %d-byte header" % (left, at, HEADER_SIZE)
            )
        nb_size = struct.unpack_from("=H", data, at)[0]
        if not HEADER_SIZE <= nb_size <= left:
            raise ValueError(
                "record at %d: nbSize %d is not within %d..%d" % (at, nb_size, HEADER_SIZE, left)
            )
        events.append(_parse_record(data[at : at + nb_size], at))
        at += nb_size
    return events

"""Record and request builders, checked against layouts written out by hand."""

import struct

import pytest

from dirwake_simdev import records as R

HEAD = struct.Struct("=HBBIIHH")


def header(nb_size, nb_offset, flags, pid, code, nb_path, nb_take):
    return HEAD.pack(nb_size, nb_offset, flags, pid, code, nb_path, nb_take) + bytes(32)


def test_a_single_path_record_byte_for_byte():
    r = R.record(R.OPEN, "/a", pid=5, flag=R.ACCESS_READ_WRITE)
    # header, flags word at 48, zero fill to 56, the path and its zero, fill to 64
    assert r == (
        header(64, 56, 0, 5, R.OPEN | R.FILE, 2, 0)
        + struct.pack("=I", 2)
        + bytes(4)
        + b"/a\0"
        + bytes(5)
    )


@pytest.mark.parametrize("offset", [48, 52, 56, 60, 64, 68])
def test_the_path_sits_at_the_offset(offset):
    path = b"/w/some.txt"
    r = R.record(R.CHMOD, path, offset=offset)
    end = offset + len(path) + 1
    assert len(r) == (end + 7) // 8 * 8
    assert HEAD.unpack_from(r) == (len(r), offset, 0, R.DEFAULT_PID, R.CHMOD | R.FILE, len(path), 0)
    assert r[offset:end] == path + b"\0"
    assert r[48:offset] == bytes(offset - 48) and r[end:] == bytes(len(r) - end)


def test_a_two_path_record_byte_for_byte():
    org = R.status(size=10, mode=0o100644)
    r = R.record2(R.RENAME, "/old", "/new/name", pid=9, org=org)
    assert r == (
        HEAD.pack(104, 84, 0, 9, R.RENAME | R.FILE, 4, 5)
        + org
        + bytes(32)
        + struct.pack("=HH", 9, 10)
        + b"/old\0"
        + b"/new/name\0"
        + bytes(5)
    )


@pytest.mark.parametrize(
    "take, slot",
    [
        (4, b"/tar"),  # cut: the slot holds no zero byte
        (7, b"/target"),
        (10, b"/target\0\0\0"),  # zero-filled
    ],
)
def test_a_slot_is_cut_or_filled_to_take(take, slot):
    r = R.record2(R.LINK, "/target", "/l", take=take)
    assert struct.unpack_from("=H", r, 14)[0] == take
    assert struct.unpack_from("=HH", r, 80) == (2, 3)
    assert r[84 : 84 + take] == slot
    assert r[84 + take : 84 + take + 3] == b"/l\0"


def test_header_fields_can_lie_without_moving_the_path():
    r = R.record(R.UNLINK, "/x", nb_size=200, nb_offset=250, nb_path=999)
    assert len(r) == 200 and HEAD.unpack_from(r)[:2] == (200, 250)
    assert HEAD.unpack_from(r)[5] == 999 and r[56:59] == b"/x\0"
    short = R.record(R.UNLINK, "/x", nb_size=8)
    assert HEAD.unpack_from(short)[0] == 8 and short[56:] == b"/x\0"  # told, not cut


@pytest.mark.parametrize(
    "code, type_bit, expected",
    [
        (R.CHMOD, R.FILE, R.CHMOD | R.FILE),
        (R.CHMOD, 0, R.CHMOD),
        (R.CHMOD | R.FILES, R.FILE, R.CHMOD | R.FILES),
        (R.MKDIR, R.FILES, R.MKDIR | R.FILES),
    ],
)
def test_the_type_bit_is_added_only_when_missing(code, type_bit, expected):
    assert HEAD.unpack_from(R.record(code, "/p", type_bit=type_bit))[4] == expected


def test_status_block_layout():
    s = R.status(
        size=-1, mtime=1700000000, mtime_ns=999, mode=0o40755, uid=1000, gid=100, padding=7
    )
    assert struct.unpack("=qIIIIII", s) == (-1, 1700000000, 999, 0o40755, 1000, 100, 7)


def test_a_block_is_records_back_to_back():
    parts = [
        R.record(R.CHMOD, "/a"),
        R.record2(R.RENAME, "/b", "/c"),
        R.record(R.WRITE, "/d", offset=60),
    ]
    b = R.block(*parts)
    found, at = [], 0
    while at < len(b):
        size = struct.unpack_from("=H", b, at)[0]
        found.append(b[at : at + size])
        at += size
    assert found == parts


@pytest.mark.parametrize(
    "kind, path, mask, expected",
    [
        (
            R.ADD_WATCH,
            "/tmp/x",
            0x7FFF,
            struct.pack("=IIIHH", R.SIGNATURE, 24, 0x7FFF, 1, 6) + b"/tmp/x" + bytes(2),
        ),
        (
            R.REMOVE_WATCH,
            "/abc",
            0,
            struct.pack("=IIIHH", R.SIGNATURE, 24, 0, 2, 4) + b"/abc" + bytes(4),
        ),
        (R.CHECK_WATCH, "/ab", 0, struct.pack("=IIIHH", R.SIGNATURE, 20, 0, 3, 3) + b"/ab\0"),
        (
            R.ADD_PATH_FILTER,
            b"/\xff",
            3,
            struct.pack("=IIIHH", R.SIGNATURE, 20, 3, 9, 2) + b"/\xff\0\0",
        ),
        (R.READ_MODE, None, 1, struct.pack("=IIIHH", R.SIGNATURE, 16, 1, 4, 0)),
        (R.DESTROY_PATH_FILTER, None, 0, struct.pack("=IIIHH", R.SIGNATURE, 16, 0, 11, 0)),
    ],
)
def test_requests_byte_for_byte(kind, path, mask, expected):
    assert R.request(kind, path, mask) == expected
    parsed = R.parse_request(expected)
    assert (parsed.sign, parsed.cb_request, parsed.m_events, parsed.id_request) == (
        R.SIGNATURE,
        len(expected),
        mask,
        kind,
    )
    folder = b"" if path is None else (path if isinstance(path, bytes) else path.encode())
    assert parsed.folder == folder and parsed.fill == bytes(len(expected) - 16 - len(folder))


def test_parse_request_keeps_what_is_wrong():
    raw = struct.pack("=IIIHH", 0x12345678, 99, 5, 77, 2) + b"ab" + b"\x01\x02"
    assert R.parse_request(raw) == R.Request(0x12345678, 99, 5, 77, 2, b"ab", b"\x01\x02")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: R.request(R.ADD_WATCH), ValueError),
        (lambda: R.request(R.RESET_QUEUE, "/a"), ValueError),
        (lambda: R.request(R.ADD_WATCH, "/" * 0x10000), ValueError),
        (lambda: R.request(R.ADD_WATCH, "/a", mask=-1), ValueError),
        (lambda: R.parse_request(bytes(12)), ValueError),
        (
            lambda: R.parse_request(struct.pack("=IIIHH", R.SIGNATURE, 24, 0, 1, 9) + bytes(8)),
            ValueError,
        ),
        (lambda: R.record(R.CHMOD, "/a", pid=-1), ValueError),
        (lambda: R.record(R.CHMOD, "/a", offset=40), ValueError),
        (lambda: R.record(R.OPEN, "/a", offset=48, flag=1), ValueError),
        (lambda: R.record(R.CHMOD, 17), TypeError),
        (lambda: R.record2(R.RENAME, "/a", "/b", org=bytes(31)), ValueError),
    ],
)
def test_bad_input_is_refused_clearly(call, exc):
    with pytest.raises(exc):
        call()

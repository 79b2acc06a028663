"""CyDirwake.test_dirwake: the laid-out check-watch request, printed."""

import builtins
import struct
import sys

import pytest

from dirwake import CyDirwake
from dirwake_simdev import records

SIGNATURE = struct.pack("=I", records.SIGNATURE)


def header(path_len):
    return list(
        struct.pack(
            "=IIIHH", records.SIGNATURE, (path_len + 20) & ~3, 0, records.CHECK_WATCH, path_len
        )
    )


# path, printed byte list, printed tail
CASES = [
    (b"/tmp", header(4) + [47, 116, 109, 112, 0], "b'tmp'"),
    (b"/", header(1) + [47, 0], "b''"),
    (b"", header(0) + [0], "b''"),
    (bytearray(b"/tmp"), header(4) + [47, 116, 109, 112, 0], "b'tmp'"),
    (b"/tmp\x00rest", header(4) + [47, 116, 109, 112, 0], "b'tmp'"),
    (b"/\xff\x80", header(3) + [47, 255, 128, 0], "b'\\xff\\x80'"),
]


@pytest.mark.parametrize("path,numbers,tail", CASES)
def test_printed_lines_and_result(capsys, path, numbers, tail):
    result = CyDirwake.test_dirwake(path)
    assert capsys.readouterr().out.splitlines() == [str(numbers), tail, "88", "48"]
    assert result == SIGNATURE + bytes([(len(path.split(b"\0")[0]) + 20) & ~3])
    assert type(result) is bytes


def test_through_an_instance(capsys):
    assert CyDirwake.__new__(CyDirwake).test_dirwake(b"/tmp") == SIGNATURE + b"\x18"
    assert capsys.readouterr().out.splitlines()[1] == "b'tmp'"


def test_longest_path_that_fits_the_work_buffer(capsys):
    path = b"/" + b"p" * 4078
    CyDirwake.test_dirwake(path)
    lines = capsys.readouterr().out.splitlines()
    assert len(eval(lines[0])) == 17 + 4079
    assert lines[1] == str(path[1:])


@pytest.mark.parametrize(
    "path,exc",
    [
        ("/tmp", TypeError),
        (object(), TypeError),
        (b"/" + b"p" * 4079, ValueError),
    ],
)
def test_refusals_print_nothing(capsys, path, exc):
    before = sys.getrefcount(path)
    with pytest.raises(exc):
        CyDirwake.test_dirwake(path)
    assert capsys.readouterr().out == ""
    assert sys.getrefcount(path) == before


def test_print_failure_is_reported_as_unraisable(capsys, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)

    def broken_print(*args):
        raise OSError("stdout is gone")

    monkeypatch.setattr(builtins, "print", broken_print)
    assert CyDirwake.test_dirwake(b"/tmp") == SIGNATURE + b"\x18"
    monkeypatch.undo()
    (report,) = seen
    assert report.exc_type is OSError and str(report.exc_value) == "stdout is gone"
    assert report.object == "dirwake.test_dirwake"
    assert "OSError: stdout is gone" in capsys.readouterr().err

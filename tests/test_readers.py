"""The two event readers against the simulated device and a real temporary tree."""

import errno
import gc
import os
import select
import signal
import sys
import threading

import pytest

import dirwake
from dirwake import CyDirwake, CyDirwakeError, CyDirwakeEvent, CyFsNotifyEevent
from dirwake_simdev import records as R

import leaks

DIR = dirwake.C_WKET_DIR
OVERFLOW = dirwake.C_WKET_OVERFLOW
PID = 4242


@pytest.fixture
def tree(tmp_path):
    """A real tree: a file, a directory, a link to each, a dangling link, a removed directory."""
    root = os.fsencode(tmp_path)
    os.mkdir(root + b"/dir")
    with open(root + b"/dir/file.txt", "wb") as f:
        f.write(b"x")
    os.symlink(root + b"/dir", root + b"/dirlink")
    os.symlink(root + b"/dir/file.txt", root + b"/filelink")
    os.symlink(root + b"/nowhere", root + b"/dangling")
    os.mkdir(root + b"/gone")
    os.rmdir(root + b"/gone")
    return root


def queue(simdev, *recs):
    simdev.queue_block(R.block(*recs))


def recv(w, **kwargs):
    events = []
    assert w.recv_fs_dirwake_events(events, **kwargs) is None
    return events


def fs_fields(event):
    assert type(event) is CyFsNotifyEevent
    return event.wid, event.mask, event.prev_path, event.dir_path, event.file_name


def plain_fields(event):
    assert type(event) is CyDirwakeEvent
    return event.wkSize, event.wkMask, event.wkPath, event.wkPid


def single(code, path, **kwargs):
    return R.record(code, path, pid=PID, **kwargs)


def rename(prev, path, code=R.RENAME, **kwargs):
    return R.record2(code, prev, path, pid=PID, type_bit=R.FILES, **kwargs)


# --- the values of each event ----------------------------------------------------------------

W, F, FS = R.WRITE, R.FILE, R.FILES

# record (given the tree's root), then recv's (mask, prev_path, dir_path, file_name) and
# get's (mask, path list)
VALUE_ROWS = [
    (
        "write on a file",
        lambda t: single(W, t + b"/dir/file.txt"),
        lambda t: (W | F, b"", t + b"/dir", b"file.txt"),
        lambda t: (W | F, [t.decode() + "/dir/file.txt"]),
    ),
    (
        "chmod on a directory",
        lambda t: single(R.CHMOD, t + b"/dir"),
        lambda t: (R.CHMOD | F | DIR, b"", t, b"dir"),
        lambda t: (R.CHMOD | F | DIR, [t.decode() + "/dir"]),
    ),
    (
        "mkdir of an existing directory",
        lambda t: single(R.MKDIR, t + b"/dir"),
        lambda t: (R.MKDIR | F | DIR, b"", t, b"dir"),
        lambda t: (R.MKDIR | F | DIR, [t.decode() + "/dir"]),
    ),
    (
        "rmdir of a removed directory",
        lambda t: single(R.RMDIR, t + b"/gone"),
        lambda t: (R.RMDIR | F | DIR, b"", t, b"gone"),
        lambda t: (R.RMDIR | F | DIR, [t.decode() + "/gone"]),
    ),
    (
        "write through a link to a directory",
        lambda t: single(W, t + b"/dirlink"),
        lambda t: (W | F | DIR, b"", t, b"dirlink"),
        lambda t: (W | F | DIR, [t.decode() + "/dirlink"]),
    ),
    (
        "unlink of a dangling link",
        lambda t: single(R.UNLINK, t + b"/dangling"),
        lambda t: (R.UNLINK | F, b"", t, b"dangling"),
        lambda t: (R.UNLINK | F, [t.decode() + "/dangling"]),
    ),
    (
        "path that does not exist",
        lambda t: single(W, t + b"/missing/f"),
        lambda t: (W | F, b"", t + b"/missing", b"f"),
        lambda t: (W | F, [t.decode() + "/missing/f"]),
    ),
    (
        "path without a slash",
        lambda t: single(W, b"plain"),
        lambda t: (W | F, b"", b"", b"plain"),
        lambda t: (W | F, ["plain"]),
    ),
    (
        "path with a trailing slash",
        lambda t: single(W, b"/srv/a/"),
        lambda t: (W | F, b"", b"/srv/a", b""),
        lambda t: (W | F, ["/srv/a/"]),
    ),
    (
        "root-level path",
        lambda t: single(W, b"//top"),
        lambda t: (W | F, b"", b"//", b"top"),
        lambda t: (W | F, ["//top"]),
    ),
    (
        "rename of a file",
        lambda t: rename(t + b"/dir/old.txt", t + b"/dir/file.txt"),
        lambda t: (R.RENAME | FS, t + b"/dir/old.txt", t + b"/dir", b"file.txt"),
        lambda t: (R.RENAME | FS, [t.decode() + "/dir/file.txt", t.decode() + "/dir/old.txt"]),
    ),
    (
        "rename onto a directory",
        lambda t: rename(t + b"/d0", t + b"/dir"),
        lambda t: (R.RENAME | FS | DIR, t + b"/d0", t, b"dir"),
        lambda t: (R.RENAME | FS | DIR, [t.decode() + "/dir", t.decode() + "/d0"]),
    ),
    (
        "hard link",
        lambda t: rename(t + b"/dir/file.txt", t + b"/hard", code=R.LINK),
        lambda t: (R.LINK | FS, t + b"/dir/file.txt", t, b"hard"),
        lambda t: (R.LINK | FS, [t.decode() + "/hard", t.decode() + "/dir/file.txt"]),
    ),
    (
        "symbolic link",
        lambda t: rename(b"target", t + b"/sym", code=R.SYMLINK),
        lambda t: (R.SYMLINK | FS, b"target", t, b"sym"),
        lambda t: (R.SYMLINK | FS, [t.decode() + "/sym", "target"]),
    ),
    (
        "type bits kept as sent",
        lambda t: single(W | 0x3F000000, b"/a/b", type_bit=0),
        lambda t: (W | 0x3F000000, b"", b"/a", b"b"),
        lambda t: (W | 0x3F000000, ["/a/b"]),
    ),
    (
        "record at another path offset",
        lambda t: single(W, b"/a/b", offset=68),
        lambda t: (W | F, b"", b"/a", b"b"),
        lambda t: (W | F, ["/a/b"]),
    ),
]


@pytest.mark.parametrize(
    "make,expected,_", [row[1:] for row in VALUE_ROWS], ids=[row[0] for row in VALUE_ROWS]
)
def test_recv_event_values(simdev, watcher, tree, make, expected, _):
    queue(simdev, make(tree))
    (event,) = recv(watcher)
    assert fs_fields(event) == (PID,) + expected(tree)


@pytest.mark.parametrize(
    "make,_,expected", [row[1:] for row in VALUE_ROWS], ids=[row[0] for row in VALUE_ROWS]
)
def test_get_event_values(simdev, watcher, tree, make, _, expected):
    record = make(tree)
    queue(simdev, record)
    (event,) = watcher.get_dirwake_events()
    mask, paths = expected(tree)
    assert plain_fields(event) == (len(record), mask, paths, PID)


def test_events_come_in_device_order_across_blocks(simdev, watcher):
    paths = [b"/srv/%d" % i for i in range(6)]
    queue(simdev, *(single(W, p) for p in paths[:3]))
    queue(simdev, *(single(W, p) for p in paths[3:]))
    assert [e.file_name for e in recv(watcher)] == [b"%d" % i for i in range(6)]
    queue(simdev, *(single(W, p) for p in paths))
    assert [e.wkPath for e in watcher.get_dirwake_events()] == [[p.decode()] for p in paths]


# --- the open/close rule ---------------------------------------------------------------------

# code, word at 48, kept by recv with ignore_open_close true (and always by get)
OPEN_CLOSE_ROWS = [
    (R.OPEN, 0, False),
    (R.OPEN, 1, True),
    (R.OPEN, 2, True),
    (R.OPEN, 3, True),
    (R.CLOSE, 0, False),
    (R.CLOSE, 0o100002, True),
    (R.CLOSE, 0x100, False),
    (R.OPEN | R.CLOSE, 4, False),
    (R.READ, 0, True),
    (W, 0, True),
    (R.CHMOD, 0, True),
]


@pytest.mark.parametrize("code,flag,kept", OPEN_CLOSE_ROWS)
def test_open_close_rule(simdev, watcher, code, flag, kept):
    record = single(code, b"/srv/f", flag=flag)
    for ignore in (True, 1, "yes"):
        queue(simdev, record)
        assert len(recv(watcher, ignore_open_close=ignore)) == int(kept)
    for ignore in (False, 0, None, ""):
        queue(simdev, record)
        assert len(recv(watcher, timeout=0, ignore_open_close=ignore)) == 1
    queue(simdev, record)
    assert len(watcher.get_dirwake_events()) == int(kept)


def test_open_close_option_tested_once_per_record(simdev, watcher):
    class Counting:
        calls = 0

        def __bool__(self):
            Counting.calls += 1
            if Counting.calls == 3:
                raise ZeroDivisionError("third record")
            return True

    queue(simdev, *(single(W, b"/srv/%d" % i) for i in range(4)))
    events = []
    with pytest.raises(ZeroDivisionError):
        watcher.recv_fs_dirwake_events(events, 0, Counting())
    assert [e.file_name for e in events] == [b"0", b"1"]


def test_record_too_short_for_the_flag_word_counts_as_read_only(simdev, watcher):
    short_open = single(R.OPEN, b"", offset=48, terminate=False, nb_size=48)
    # The next record's first byte (its nbSize, 57) would read as write-only access.
    following = single(W, b"/f", offset=52, nb_size=57)
    queue(simdev, short_open, following)
    assert [e.file_name for e in recv(watcher)] == [b"f"]


# --- exclusion patterns ----------------------------------------------------------------------

# patterns, record kind and path, kept
EXCLUSION_ROWS = [
    ([".tmp"], W, b"/srv/a/x.tmp", False),
    ([".tmp"], W, b"/srv/a/x.tmp.1", True),
    (["x.tmp"], W, b"/srv/ax.tmp", False),
    (["X.TMP"], W, b"/srv/a/x.tmp", True),
    (["*.tmp"], W, b"/srv/a/x.tmp", True),
    ([""], W, b"/srv/a/anything", False),
    ([".log", ".tmp"], W, b"/srv/a/x.tmp", False),
    ((".tmp",), W, b"/srv/a/x.tmp", False),
    ([".tmp"], R.MKDIR, b"/srv/a/y.tmp", True),
    ([""], R.RMDIR, b"/srv/a/z", True),
    (["é"], W, "/srv/a/café".encode(), False),
    ([], W, b"/srv/a/x.tmp", True),
]


@pytest.mark.parametrize("patterns,code,path,kept", EXCLUSION_ROWS)
def test_exclusion_patterns(simdev, watcher, patterns, code, path, kept):
    watcher.exclude_file_pats = patterns
    queue(simdev, single(code, path))
    assert len(recv(watcher)) == int(kept)
    queue(simdev, single(code, path))
    assert len(watcher.get_dirwake_events()) == 1


def test_directory_events_are_never_excluded(simdev, watcher, tree):
    watcher.exclude_file_pats = [""]
    queue(
        simdev,
        rename(tree + b"/old", tree + b"/dir"),
        single(W, tree + b"/dirlink"),
        single(W, tree + b"/dir/file.txt"),
    )
    assert [e.file_name for e in recv(watcher)] == [b"dir", b"dirlink"]


class Pattern:
    """A pattern whose encode() the test scripts."""

    def __init__(self, result, log):
        self.result, self.log = result, log

    def encode(self):
        self.log.append(self)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def test_pattern_objects(simdev, watcher):
    log = []
    first, second = Pattern(b".tmp", log), Pattern(b".tmp", log)
    watcher.exclude_file_pats = [first, second]
    queue(simdev, single(W, b"/srv/x.tmp"), single(W, b"/srv/x.txt"))
    assert [e.file_name for e in recv(watcher)] == [b"x.txt"]
    assert log == [first, first, second]  # the first match ends the scan
    for result, kept in [((b".a", b".tmp"), 0), (bytearray(b".tmp"), 0), (b"", 0), (b".z", 1)]:
        watcher.exclude_file_pats = [Pattern(result, [])]
        queue(simdev, single(W, b"/srv/x.tmp"))
        assert len(recv(watcher)) == kept


@pytest.mark.parametrize("error", [Warning("any"), UserWarning("user"), DeprecationWarning("old")])
def test_warning_during_the_scan_counts_as_a_match(simdev, watcher, error):
    watcher.exclude_file_pats = [Pattern(error, [])]
    queue(simdev, single(W, b"/srv/x"), single(R.MKDIR, b"/srv/d"))
    assert [e.file_name for e in recv(watcher)] == [b"d"]


# patterns that cannot be used, and what refuses them
UNUSABLE_PATTERNS = [
    ([b".tmp"], TypeError),
    ([".a", None], TypeError),
    ((".a", bytearray(b".b")), TypeError),
    (42, TypeError),
    (["\udc80"], UnicodeEncodeError),
]


@pytest.mark.parametrize("patterns,exc", UNUSABLE_PATTERNS)
def test_unusable_patterns_are_refused_before_reading(simdev, watcher, patterns, exc):
    watcher.exclude_file_pats = patterns
    queue(simdev, single(R.MKDIR, b"/srv/d"), single(W, b"/srv/f"))
    events = []
    with pytest.raises(exc):
        watcher.recv_fs_dirwake_events(events)
    assert events == [] and simdev.reads() == [] and simdev.queued() == 1
    watcher.exclude_file_pats = []
    assert [e.file_name for e in recv(watcher)] == [b"d", b"f"]


# patterns whose own encode() fails, and the exception the first non-directory event raises
FAILING_PATTERNS = [
    ([Pattern(ValueError("bad pattern"), [])], ValueError),
    ([Pattern(".tmp", [])], TypeError),  # encode() gave a str: bytes.endswith refuses it
]


@pytest.mark.parametrize("patterns,exc", FAILING_PATTERNS)
def test_failing_pattern_ends_the_call_and_the_rest_is_kept(simdev, watcher, patterns, exc):
    watcher.exclude_file_pats = patterns
    queue(simdev, single(R.MKDIR, b"/srv/d"), single(W, b"/srv/f"), single(W, b"/srv/g"))
    events = []
    with pytest.raises(exc):
        watcher.recv_fs_dirwake_events(events)
    assert [e.file_name for e in events] == [b"d"]
    watcher.exclude_file_pats = []
    assert [e.file_name for e in recv(watcher)] == [b"f", b"g"]


def test_patterns_are_read_afresh_for_each_record(simdev, watcher):
    class Growing(list):
        def append(self, event):
            super().append(event)
            watcher.exclude_file_pats = [".b"]

    queue(simdev, single(W, b"/srv/1.b"), single(W, b"/srv/2.b"))
    events = Growing()
    watcher.recv_fs_dirwake_events(events)
    assert [e.file_name for e in events] == [b"1.b"]


# --- paths -----------------------------------------------------------------------------------

UNDECODABLE = [
    b"/srv/\xff",
    b"/srv/\xc3",
    b"/srv/\xed\xa0\x80",
    b"/srv/\xc0\xaf",
    b"/srv/\xf4\x90\x80\x80",
]


@pytest.mark.parametrize("bad", UNDECODABLE)
def test_undecodable_paths_are_dropped(simdev, watcher, bad):
    good = "/srv/ok-é-\U0001f600".encode()
    recs = [
        single(W, good),
        single(W, bad),
        rename(bad, good),
        rename(good, bad),
        single(R.MKDIR, good),
    ]
    queue(simdev, *recs)
    assert [e.mask & 0xFF for e in recv(watcher)] == [0, R.MKDIR]
    queue(simdev, *recs)
    assert [e.wkPath for e in watcher.get_dirwake_events()] == [[good.decode()]] * 2


# slots (prev, current) with their nbTake values, expected previous and current paths
SLOT_ROWS = [
    ((b"/a/old", None), (b"/a/new", None), b"/a/old", b"/a/new"),
    ((b"/a/old", 6), (b"/a/new", 6), b"/a/old", b"/a/new"),  # slots without a zero byte
    ((b"/a/old", 10), (b"/a/new", 12), b"/a/old", b"/a/new"),  # zero-filled slots
    ((b"", 4), (b"/a/new", None), b"", b"/a/new"),  # first byte zero
    ((b"/a/old", None), (b"/a/new", 0), b"/a/old", b""),  # empty second slot
    ((b"/a/old\x00junk", 11), (b"/a/n\x00ew", 7), b"/a/old", b"/a/n"),
]


@pytest.mark.parametrize("prev,cur,expected_prev,expected_cur", SLOT_ROWS)
def test_two_path_slots(simdev, watcher, prev, cur, expected_prev, expected_cur):
    record = rename(prev[0], cur[0], take=prev[1], take2=cur[1], terminate=prev[1] is None)
    queue(simdev, record)
    (event,) = recv(watcher)
    assert event.prev_path == expected_prev
    assert (event.dir_path, event.file_name) == (
        os.path.dirname(expected_cur),
        os.path.basename(expected_cur),
    )
    queue(simdev, record)
    (event,) = watcher.get_dirwake_events()
    assert event.wkPath == [expected_cur.decode(), expected_prev.decode()]


def test_single_path_is_taken_whole(simdev, watcher, tree):
    path = tree + b"/dir\x00tail"
    queue(simdev, single(W, path))
    (event,) = recv(watcher)
    # The stat stops at the zero byte, where the path names the directory.
    assert event.mask == W | F | DIR and event.file_name == b"dir\x00tail"
    queue(simdev, single(W, path))
    (event,) = watcher.get_dirwake_events()
    assert event.wkPath == [tree.decode() + "/dir\x00tail"] and event.wkMask & DIR


# --- the read cycle --------------------------------------------------------------------------


def test_nothing_readable(simdev, watcher):
    events = ["kept"]
    assert watcher.recv_fs_dirwake_events(events, 0.05) is None
    assert events == ["kept"]
    assert watcher.get_dirwake_events(timeout=0.01) == []
    assert simdev.reads() == []


def test_empty_read_adds_nothing(simdev, watcher):
    simdev.queue_block(b"")
    assert recv(watcher) == []
    simdev.queue_block(b"")
    assert watcher.get_dirwake_events() == []
    assert [e.result for e in simdev.reads()] == [0, 0]


class CountingSelect:
    def __init__(self):
        self.calls = []

    def __call__(self, rlist, wlist, xlist, timeout):
        self.calls.append((list(rlist), wlist, xlist, timeout))
        return dirwake_select(rlist, wlist, xlist, timeout)


dirwake_select = dirwake.select


@pytest.mark.parametrize("reader", ["recv", "get"])
def test_overflow_marker_and_one_reset(simdev, watcher, monkeypatch, reader):
    select = CountingSelect()
    monkeypatch.setattr(dirwake, "select", select)
    queue(simdev, single(W, b"/srv/before"))
    simdev.queue_error(R.EXFULL)
    queue(simdev, single(W, b"/srv/after"))
    if reader == "recv":
        events = [fs_fields(e) for e in recv(watcher, timeout=0.25)]
        assert events == [
            (PID, W | F, b"", b"/srv", b"before"),
            (0, OVERFLOW, b"", b"", b""),
            (PID, W | F, b"", b"/srv", b"after"),
        ]
    else:
        events = [plain_fields(e) for e in watcher.get_dirwake_events(0.25)]
        assert [e[1:] for e in events] == [
            (W | F, ["/srv/before"], PID),
            (OVERFLOW, [], 0),
            (W | F, ["/srv/after"], PID),
        ]
        assert events[1][0] == 0
    assert [e.data for e in simdev.writes()] == [R.request(R.RESET_QUEUE)]
    # The read after the overflow is made at once, without a wait.
    assert len(select.calls) == 3
    assert all(call == ([watcher.wk_fd], [], [], 0.25) for call in select.calls)


def test_overflow_marker_texts(simdev, watcher):
    simdev.queue_error(R.EXFULL)
    (marker,) = watcher.get_dirwake_events()
    assert repr(marker) == "CyDirwakeEvent(0, 0x80000000, [], 0)"
    assert str(marker) == "0: [] / [0x80000000] | <0>"


@pytest.mark.parametrize("reader", ["recv", "get"])
def test_endless_overflow_ends_with_an_error(simdev, watcher, reader):
    for _ in range(70):
        simdev.queue_error(R.EXFULL)
    events = []
    with pytest.raises(CyDirwakeError, match=r"^Read dirwake event Error! errno = -54$"):
        if reader == "recv":
            watcher.recv_fs_dirwake_events(events)
        else:
            watcher.get_dirwake_events()
    if reader == "recv":
        assert [e.mask for e in events] == [OVERFLOW] * 64
    assert len(simdev.writes()) == 64 and simdev.queued() == 6


def test_overflow_count_restarts_after_a_successful_read(simdev, watcher):
    for _ in range(2):
        for _ in range(40):
            simdev.queue_error(R.EXFULL)
        queue(simdev, single(W, b"/srv/f"))
    events = recv(watcher)
    assert [e.mask for e in events] == ([OVERFLOW] * 40 + [W | F]) * 2


@pytest.mark.parametrize("err", [errno.EIO, errno.EBADF])
def test_read_error_keeps_earlier_events_in_the_callers_list(simdev, watcher, err):
    queue(simdev, single(W, b"/srv/first"))
    simdev.queue_error(err)
    events = []
    message = r"^Read dirwake event Error! errno = %d$" % -err
    with pytest.raises(CyDirwakeError, match=message):
        watcher.recv_fs_dirwake_events(events)
    assert [e.file_name for e in events] == [b"first"]
    queue(simdev, single(W, b"/srv/first"))
    simdev.queue_error(err)
    with pytest.raises(CyDirwakeError, match=message):
        watcher.get_dirwake_events()


def always_readable(rlist, wlist, xlist, timeout):
    return rlist, wlist, xlist


@pytest.mark.parametrize(
    "fd,exc,message",
    [
        (-1, CyDirwakeError, "^Read dirwake event Error! errno = -22$"),
        (2**31, OverflowError, "value too large to convert to int32_t"),
        ("x", TypeError, "an integer is required"),
    ],
)
def test_descriptor_read_afresh_for_the_read(simdev, watcher, monkeypatch, fd, exc, message):
    monkeypatch.setattr(dirwake, "select", always_readable)
    own = watcher.wk_fd
    watcher.wk_fd = fd
    try:
        with pytest.raises(exc, match=message):
            recv(watcher)
        with pytest.raises(exc, match=message):
            watcher.get_dirwake_events()
    finally:
        watcher.wk_fd = own
    assert simdev.reads() == []


@pytest.mark.parametrize(
    "result,message",
    [
        (([],), "not enough values to unpack (expected 3, got 1)"),
        (([], [], [], []), "too many values to unpack (expected 3)"),
    ],
)
def test_select_result_must_unpack_into_three(simdev, watcher, monkeypatch, result, message):
    monkeypatch.setattr(dirwake, "select", lambda *args: result)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        recv(watcher)
    with pytest.raises(ValueError):
        watcher.get_dirwake_events()


def test_rebound_module_globals_take_effect(simdev, watcher, monkeypatch):
    monkeypatch.setattr(dirwake, "dirname", lambda p: b"D:" + p)
    monkeypatch.setattr(dirwake, "basename", lambda p: None)
    monkeypatch.setattr(dirwake, "C_WKET_DIR", 0x01000000)
    monkeypatch.setattr(dirwake, "C_WKET_OVERFLOW", 0x7)
    queue(simdev, single(R.MKDIR, b"/srv/d"))
    simdev.queue_error(R.EXFULL)
    assert [fs_fields(e) for e in recv(watcher)] == [
        (PID, R.MKDIR | F | 0x01000000, b"", b"D:/srv/d", None),
        (0, 7, b"", b"", b""),
    ]

    class Event(CyDirwakeEvent):
        pass

    class Error(RuntimeError):
        pass

    monkeypatch.setattr(dirwake, "CyDirwakeEvent", Event)
    monkeypatch.setattr(dirwake, "CyDirwakeError", Error)
    queue(simdev, single(R.MKDIR, b"/srv/d"))
    (event,) = watcher.get_dirwake_events()
    assert type(event) is Event and event.wkMask == R.MKDIR | F | 0x01000000
    simdev.queue_error(errno.EIO)
    with pytest.raises(Error, match="errno = -5"):
        watcher.get_dirwake_events()


@pytest.mark.parametrize(
    "name,value,exc",
    [
        ("dirname", lambda p: p.decode(), TypeError),
        ("basename", lambda p: bytearray(p), TypeError),
        ("C_WKET_DIR", "x", TypeError),
        ("C_WKET_DIR", -1, OverflowError),
    ],
)
def test_rebound_globals_of_the_wrong_kind(simdev, watcher, monkeypatch, name, value, exc):
    monkeypatch.setattr(dirwake, name, value)
    queue(simdev, single(R.MKDIR, b"/srv/d"))
    with pytest.raises(exc):
        recv(watcher)


def test_dirname_result_type_message(simdev, watcher, monkeypatch):
    monkeypatch.setattr(dirwake, "dirname", lambda p: p.decode())
    queue(simdev, single(W, b"/srv/f"))
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        recv(watcher)


def test_deleted_module_global_is_a_name_error(simdev, watcher):
    namespace = vars(dirwake)
    saved = dict(namespace)
    del namespace["CyDirwakeEvent"]
    try:
        queue(simdev, single(W, b"/srv/f"))
        with pytest.raises(NameError, match="CyDirwakeEvent"):
            watcher.get_dirwake_events()
    finally:
        # Put every name back in its place: the namespace's order is part of the module.
        namespace.clear()
        namespace.update(saved)


# --- code run between records ------------------------------------------------------------------
# What code run for one record changes (a module global, the patterns, the file system) holds
# from the next record of the same block on.


class Watcher(CyDirwake):
    pass


BETWEEN_ROWS = [
    (
        "dirname rebound",
        [".b"],
        lambda m, w, t: m.setattr(dirwake, "dirname", lambda p: b"D"),
        lambda t: single(W, b"/srv/2.x"),
        lambda got: got[1].dir_path == b"D",
    ),
    (
        "directory bit rebound",
        [],
        lambda m, w, t: m.setattr(dirwake, "C_WKET_DIR", 0x01000000),
        lambda t: single(R.MKDIR, b"/srv/d"),
        lambda got: got[1].mask == R.MKDIR | F | 0x01000000,
    ),
    (
        "instance patterns deleted",
        [".b"],
        lambda m, w, t: delattr(w, "_ignore_files"),
        lambda t: single(W, b"/srv/2.b"),
        lambda got: len(got) == 2,
    ),
    (
        "class patterns become a property",
        [],
        lambda m, w, t: m.setattr(
            Watcher, "_ignore_files", property(lambda self: [".b"]), raising=False
        ),
        lambda t: single(W, b"/srv/2.b"),
        lambda got: len(got) == 1,
    ),
    (
        "path made a directory",
        [],
        lambda m, w, t: os.mkdir(t + b"/made"),
        lambda t: single(W, t + b"/made"),
        lambda got: got[1].mask == W | F | DIR,
    ),
]


@pytest.mark.parametrize(
    "patterns,action,second,check",
    [row[1:] for row in BETWEEN_ROWS],
    ids=[row[0] for row in BETWEEN_ROWS],
)
def test_changes_by_code_between_records_hold_from_the_next_one(
    simdev, tree, monkeypatch, patterns, action, second, check
):
    w = Watcher()
    w._ignore_files = list(patterns)

    class After:
        def __init__(self):
            self.got = []

        def append(self, event):
            self.got.append(event)
            if len(self.got) == 1:
                action(monkeypatch, w, tree)

    try:
        queue(simdev, single(W, b"/srv/1.x"), second(tree))
        sink = After()
        w.recv_fs_dirwake_events(sink)
        assert check(sink.got)
    finally:
        w.__del__()


def test_event_class_making_a_directory_for_a_later_record(simdev, tree, watcher, monkeypatch):
    class Event(CyDirwakeEvent):
        def __init__(self, size, mask, path, pid):
            super().__init__(size, mask, path, pid)
            os.makedirs(tree + b"/later", exist_ok=True)

    monkeypatch.setattr(dirwake, "CyDirwakeEvent", Event)
    queue(simdev, single(W, b"/srv/1"), single(W, tree + b"/later"))
    assert [e.wkMask for e in watcher.get_dirwake_events()] == [W | F, W | F | DIR]


def test_finaliser_rebinding_a_global_waits_for_the_end_of_the_block(
    simdev, tree, watcher, monkeypatch
):
    """A collection that a block's allocations ask for runs once the block's events are made,
    on every interpreter (as from 3.12 on): a finaliser that rebinds a global in it changes
    nothing of that block, and holds for the blocks after it."""
    events, last = [], tree + b"/last"

    def dirname_making_the_last_directory(path):
        os.makedirs(last, exist_ok=True)
        return b"D"

    class Cycle:
        armed = True

        def __init__(self):
            self.me = self

        def __del__(self):
            if events:
                dirwake.dirname = dirname_making_the_last_directory
            elif Cycle.armed:
                Cycle()

    monkeypatch.setattr(dirwake, "dirname", dirwake.dirname)
    free_list = [CyFsNotifyEevent() for _ in range(100)]  # new events come from the allocator
    queue(simdev, *(single(W, b"/srv/%d" % i) for i in range(8)), single(W, last))
    simdev.queue_block(single(W, b"/srv/next"))
    old = gc.get_threshold()
    Cycle()
    gc.set_threshold(1)
    try:
        watcher.recv_fs_dirwake_events(events)
    finally:
        gc.set_threshold(*old)
        Cycle.armed = False
    del free_list
    assert [e.dir_path for e in events] == [b"/srv"] * 8 + [tree, b"D"]
    # The directory was made while the next block's event was made, after last's.
    assert events[-2].mask == W | F and os.path.isdir(last)


# --- the caller's container ------------------------------------------------------------------


def test_custom_append_receives_the_events(simdev, watcher):
    class Sink:
        def __init__(self):
            self.got = []

        def append(self, event):
            self.got.append(event.file_name)

    class Listish(list):
        def append(self, event):
            super().append(("wrapped", event.file_name))

    for sink, expected in [
        (Sink(), [b"a", b"b"]),
        (Listish(), [("wrapped", b"a"), ("wrapped", b"b")]),
    ]:
        queue(simdev, single(W, b"/srv/a"), single(W, b"/srv/b"))
        watcher.recv_fs_dirwake_events(sink)
        assert (sink.got if isinstance(sink, Sink) else list(sink)) == expected


def test_append_is_looked_up_for_each_event(simdev, watcher):
    got = []

    class Sink:
        def append(self, event):
            got.append(1)
            self.append = lambda event: got.append(2)

    queue(simdev, single(W, b"/srv/a"), single(W, b"/srv/b"), single(W, b"/srv/c"))
    watcher.recv_fs_dirwake_events(Sink())
    assert got == [1, 2, 2]


def test_container_without_append(simdev, watcher):
    queue(simdev, single(W, b"/srv/a"))
    with pytest.raises(AttributeError):
        watcher.recv_fs_dirwake_events(())


def test_reader_reentered_during_a_walk(simdev, watcher):
    inner = []

    class Reentrant(list):
        def append(self, event):
            super().append(event)
            if len(self) == 1:
                watcher.recv_fs_dirwake_events(inner)

    queue(simdev, *(single(W, b"/srv/outer%d" % i) for i in range(3)))
    queue(simdev, *(single(W, b"/srv/inner%d" % i) for i in range(3)))
    outer = Reentrant()
    watcher.recv_fs_dirwake_events(outer)
    assert [e.file_name for e in outer] == [b"outer0", b"outer1", b"outer2"]
    assert [e.file_name for e in inner] == [b"inner0", b"inner1", b"inner2"]


def test_reader_on_a_small_stack_thread(simdev, watcher):
    queue(simdev, *(single(W, b"/srv/%d" % i) for i in range(100)))
    queue(simdev, *(single(W, b"/srv/%d" % i) for i in range(100)))
    results = []

    def work():
        results.append(len(recv(watcher)))
        queue(simdev, single(W, b"/srv/x"))
        results.append(len(watcher.get_dirwake_events()))

    old = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert results == [200, 1]


def test_no_leaked_references_or_descriptors(simdev, watcher):
    block = R.block(
        single(W, b"/srv/a"),
        rename(b"/srv/b", b"/srv/c"),
        single(R.MKDIR, b"/srv/d"),
        single(W, b"/srv/\xff"),
        single(R.OPEN, b"/srv/e"),
    )
    timeout, events = float("0.0"), []

    def drain():
        simdev.queue_block(block)
        watcher.recv_fs_dirwake_events(events, timeout, False)
        simdev.queue_block(block)
        watcher.get_dirwake_events(timeout)
        simdev.queue_error(R.EXFULL)
        del events[:]
        watcher.recv_fs_dirwake_events(events, timeout)
        del events[:]

    drain()
    refs = sys.getrefcount(timeout), sys.getrefcount(events)
    deltas = leaks.measure(drain)
    assert (sys.getrefcount(timeout), sys.getrefcount(events)) == refs
    assert not leaks.leaked(deltas)


def init_with_marker(self, size, mask, path, pid):
    self.wkSize, self.wkMask, self.wkPath, self.wkPid = size, mask, path, "changed"


class Shouting:
    """A data descriptor over an attribute of the event class."""

    def __get__(self, obj, owner=None):
        return obj.__dict__.get("_shout") if obj is not None else self

    def __set__(self, obj, value):
        obj.__dict__["_shout"] = str(value).upper()


def record_setattr(self, name, value):
    object.__setattr__(self, name, ("set", value))


# class attribute changed, then what the event built by the reader shows
CLASS_CHANGES = [
    ("__init__", init_with_marker, lambda e: e.wkPid == "changed"),
    ("wkPath", Shouting(), lambda e: e.wkPath == "['/SRV/F']"),
    ("__setattr__", record_setattr, lambda e: e.wkPid == ("set", PID)),
]


@pytest.mark.parametrize("name,value,check", CLASS_CHANGES, ids=[c[0] for c in CLASS_CHANGES])
def test_changes_to_the_event_class_take_effect(simdev, watcher, monkeypatch, name, value, check):
    queue(simdev, single(W, b"/srv/f"))
    (before,) = watcher.get_dirwake_events()
    assert plain_fields(before) == (before.wkSize, W | F, ["/srv/f"], PID)
    monkeypatch.setattr(CyDirwakeEvent, name, value)
    queue(simdev, single(W, b"/srv/f"))
    (event,) = watcher.get_dirwake_events()
    assert check(event)
    monkeypatch.undo()
    queue(simdev, single(W, b"/srv/f"))
    (after,) = watcher.get_dirwake_events()
    assert vars(after) == vars(before)


SPLIT_PATHS = [
    b"",
    b"/",
    b"///",
    b"a",
    b"a/",
    b"/a",
    b"a//b",
    b"/a/b//c",
    b"//a//",
    b"/a/b/",
    b"x/\x00/y",
    "/d/é".encode(),
]


def test_paths_split_as_os_path_does(simdev, watcher):
    queue(simdev, *(single(W, p) for p in SPLIT_PATHS))
    events = recv(watcher)
    assert [(e.dir_path, e.file_name) for e in events] == [
        (os.path.dirname(p), os.path.basename(p)) for p in SPLIT_PATHS
    ]


# --- keeping what was read -------------------------------------------------------------------


def interrupt_second_wait(monkeypatch):
    waits = []

    def select_then_interrupt(*args):
        waits.append(args)
        if len(waits) == 2:
            raise KeyboardInterrupt
        return select.select(*args)

    monkeypatch.setattr(dirwake, "select", select_then_interrupt)


# how a call ends after reading one block: the exception it raises
ENDINGS = [
    ("read error", lambda simdev, monkeypatch: simdev.queue_error(errno.EIO), CyDirwakeError),
    (
        "interrupt in the second wait",
        lambda simdev, monkeypatch: interrupt_second_wait(monkeypatch),
        KeyboardInterrupt,
    ),
]


@pytest.mark.parametrize("end,exc", [row[1:] for row in ENDINGS], ids=[row[0] for row in ENDINGS])
def test_get_keeps_the_events_of_a_call_that_raised(simdev, watcher, monkeypatch, end, exc):
    queue(simdev, *(single(W, b"/srv/%d" % i) for i in range(3)))
    end(simdev, monkeypatch)
    with pytest.raises(exc):
        watcher.get_dirwake_events()
    monkeypatch.undo()
    assert simdev.queued() == 0
    # Returned first by the next call, ahead of what it reads; then gone.
    queue(simdev, single(W, b"/srv/3"))
    assert [e.wkPath for e in watcher.get_dirwake_events()] == [["/srv/%d" % i] for i in range(4)]
    assert watcher.get_dirwake_events() == []


@pytest.mark.parametrize("end,exc", [row[1:] for row in ENDINGS], ids=[row[0] for row in ENDINGS])
def test_a_failed_get_leaves_every_record_it_read_to_recv(simdev, watcher, monkeypatch, end, exc):
    # Two blocks: the first is read over by the second, the second is still in the read
    # buffer when the call fails; recv needs the records of both, not get's events.
    blocks = [[b"/srv/a%d" % i for i in range(3)], [b"/srv/b%d" % i for i in range(2)]]
    for paths in blocks:
        queue(simdev, *(single(W, p) for p in paths))
    end(simdev, monkeypatch)
    with pytest.raises(exc):
        watcher.get_dirwake_events()
    monkeypatch.undo()
    assert read_with("recv", watcher) == blocks[0] + blocks[1]
    assert read_with("recv", watcher) == []


def test_kept_events_survive_a_second_failing_call(simdev, watcher):
    for path in (b"/srv/a", b"/srv/b"):
        queue(simdev, single(W, path))
        simdev.queue_error(errno.EIO)
        with pytest.raises(CyDirwakeError):
            watcher.get_dirwake_events()
    # With nothing readable the call returns just them, in device order.
    assert [e.wkPath for e in watcher.get_dirwake_events()] == [["/srv/a"], ["/srv/b"]]


def path_of(event):
    """The current path of either reader's event; None for an overflow marker."""
    if isinstance(event, CyFsNotifyEevent):
        return None if event.mask == OVERFLOW else event.dir_path + b"/" + event.file_name
    return None if event.wkMask == OVERFLOW else event.wkPath[0].encode()


def read_with(reader, w):
    if reader == "recv":
        return [path_of(e) for e in recv(w)]
    return [path_of(e) for e in w.get_dirwake_events()]


class FailAt:
    """Raises LookupError at its n-th call."""

    def __init__(self, n):
        self.n = n

    def __call__(self):
        self.n -= 1
        if self.n == 0:
            raise LookupError("failed here")


def recv_append_fails(w, monkeypatch, tick):
    class Sink(list):
        def append(self, event):
            tick()
            super().append(event)

    sink = Sink()
    with pytest.raises(LookupError):
        w.recv_fs_dirwake_events(sink)
    return [path_of(e) for e in sink]


def recv_pattern_fails(w, monkeypatch, tick):
    class Ticking:
        def encode(self):
            tick()
            return b".none"

    w.exclude_file_pats = [Ticking()]
    events = []
    with pytest.raises(LookupError):
        w.recv_fs_dirwake_events(events)
    w.exclude_file_pats = []
    return [path_of(e) for e in events]


def get_event_class_fails(w, monkeypatch, tick):
    class Event(CyDirwakeEvent):
        def __init__(self, *args):
            tick()
            super().__init__(*args)

    monkeypatch.setattr(dirwake, "CyDirwakeEvent", Event)
    with pytest.raises(LookupError):
        w.get_dirwake_events()
    monkeypatch.undo()
    return []


# how a call fails, and at which hand-over (the fourth is the overflow marker)
MID_BLOCK_FAILURES = [
    ("recv, append at the 3rd event", recv_append_fails, 3),
    ("recv, append at the overflow marker", recv_append_fails, 4),
    ("recv, a pattern at the 3rd record", recv_pattern_fails, 3),
    ("get, the event class at the 3rd event", get_event_class_fails, 3),
    ("get, the event class after the overflow marker", get_event_class_fails, 5),
]


@pytest.mark.parametrize("next_reader", ["recv", "get"])
@pytest.mark.parametrize(
    "fail,at", [row[1:] for row in MID_BLOCK_FAILURES], ids=[row[0] for row in MID_BLOCK_FAILURES]
)
def test_records_a_failed_call_took_come_first_in_the_next(
    simdev, watcher, monkeypatch, fail, at, next_reader
):
    paths = [b"/srv/%d" % i for i in range(5)]
    queue(simdev, *(single(W, p) for p in paths[:3]))
    simdev.queue_error(R.EXFULL)
    queue(simdev, *(single(W, p) for p in paths[3:]))
    handed = fail(watcher, monkeypatch, FailAt(at))
    queue(simdev, single(W, b"/srv/later"))
    rest = read_with(next_reader, watcher)
    assert handed + rest == paths[:3] + [None] + paths[3:] + [b"/srv/later"]
    assert read_with(next_reader, watcher) == []
    assert [e.data for e in simdev.writes()] == [R.request(R.RESET_QUEUE)]


def test_signal_storm_loses_no_record(simdev, watcher, monkeypatch):
    """Signal handlers raising inside the Python code that both readers run for each record,
    every half millisecond: every record arrives once, in order, whichever reader asks."""

    class Stop(Exception):
        pass

    class Event(CyDirwakeEvent):
        def __init__(self, *args):
            super().__init__(*args)

    def own_dirname(path):
        return os.path.dirname(path)

    stop_in = {Event.__init__.__code__, own_dirname.__code__}

    def stop(signum, frame):
        if frame is not None and frame.f_code in stop_in:
            raise Stop

    monkeypatch.setattr(dirwake, "CyDirwakeEvent", Event)
    monkeypatch.setattr(dirwake, "dirname", own_dirname)
    paths = [b"/srv/%d" % i for i in range(4000)]
    for i in range(0, len(paths), 200):
        queue(simdev, *(single(W, p) for p in paths[i : i + 200]))
    got, stops = [], 0
    previous = signal.signal(signal.SIGALRM, stop)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    try:
        for call in range(20000):
            if len(got) == len(paths):
                break
            events = []
            try:
                if call % 2:
                    watcher.recv_fs_dirwake_events(events)
                else:
                    events = watcher.get_dirwake_events()
            except Stop:
                stops += 1
            got += [path_of(e) for e in events]
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert got == paths
    assert stops > 0


def test_kept_events_belong_to_their_watcher(simdev, watcher):
    queue(simdev, single(W, b"/srv/a"))
    simdev.queue_error(errno.EIO)
    with pytest.raises(CyDirwakeError):
        watcher.get_dirwake_events()
    other = CyDirwake()
    try:
        assert other.get_dirwake_events() == []
    finally:
        other.__del__()
    assert len(watcher.get_dirwake_events()) == 1


# --- time-outs and interruptions -------------------------------------------------------------


@pytest.mark.parametrize("reader", ["recv", "get"])
def test_timeout_none_blocks_for_the_first_wait_only(simdev, watcher, monkeypatch, reader):
    timeouts = []

    def recording_select(rlist, wlist, xlist, timeout):
        timeouts.append(timeout)
        return select.select(rlist, wlist, xlist, timeout)

    monkeypatch.setattr(dirwake, "select", recording_select)
    events = []
    call = (
        (lambda: watcher.recv_fs_dirwake_events(events, None))
        if reader == "recv"
        else (lambda: events.extend(watcher.get_dirwake_events(None)))
    )
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(0.2)
    assert thread.is_alive()  # waiting for the device
    queue(simdev, single(W, b"/srv/a"))
    thread.join(10)
    assert not thread.is_alive() and len(events) == 1
    assert timeouts == [None, 0]


@pytest.mark.parametrize("reader", ["recv", "get"])
def test_interrupted_read_is_retried(simdev, watcher, reader):
    queue(simdev, single(W, b"/srv/a"))
    simdev.queue_error(errno.EINTR)
    queue(simdev, single(W, b"/srv/b"))
    events = recv(watcher) if reader == "recv" else watcher.get_dirwake_events()
    assert len(events) == 2 and simdev.queued() == 0
    assert [e.result for e in simdev.reads()][1] == -errno.EINTR

"""Every public operation of the module, error paths included, leaks no reference, memory block or
descriptor (see leaks.py). Slow, so it runs on a debug interpreter, where reference counts can be
seen (CI's leak stage), or when DIRWAKE_LEAK_CHECKS=1."""

import builtins
import contextlib
import copy
import errno
import gc
import io
import os
import pickle
import sys
import types
import weakref

import pytest

import dirwake
from dirwake import CyDirwake, CyDirwakeError, CyDirwakeEvent, CyFsNotifyEevent, packobj
from dirwake_simdev import records as R

import leaks

try:
    from dirwake_watch import Event, Kind, _batch, _native, _process, _watcher, fold
    from dirwake_watch._event import SyntheticEvent
except ImportError:  # the package's native reader is not built
    _native = None

pytestmark = pytest.mark.skipif(
    not (leaks.HAVE_REFCOUNT or os.environ.get("DIRWAKE_LEAK_CHECKS") == "1"),
    reason="leak checks run on a debug interpreter or with DIRWAKE_LEAK_CHECKS=1",
)

# Each kind of record the readers keep or drop: a file, a directory, a rename, a read-only open
# (dropped), a write open, an undecodable path (dropped), a path excluded by ".swp".
BLOCK = R.block(
    R.record(R.WRITE, b"/nonexistent/a/f.txt"),
    R.record(R.CHMOD, b"/"),
    R.record2(R.RENAME, b"/nonexistent/old", b"/nonexistent/new", type_bit=R.FILES),
    R.record(R.OPEN, b"/nonexistent/r", flag=R.ACCESS_READ),
    R.record(R.OPEN, b"/nonexistent/w", flag=R.ACCESS_WRITE),
    R.record(R.WRITE, b"/nonexistent/\xff"),
    R.record(R.WRITE, b"/nonexistent/x.swp"),
)


def expect(exc, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exc:
        return
    raise AssertionError("%s did not raise %s" % (fn, exc))


def queue(dev, *items):
    """Queue blocks (bytes) and read errors (ints), with the device's log cleared."""
    dev.clear_log()
    for item in items:
        if isinstance(item, int):
            dev.queue_error(item)
        else:
            dev.queue_block(item)


def open_close(many=True, pats=None):
    w = CyDirwake(many) if pats is None else CyDirwake(many, pats)
    w.__del__()


class FalseRaises:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class RefusingSink:
    def append(self, event):
        raise ValueError("full")


def recv(w, dev, *items, **kwargs):
    queue(dev, *items)
    events = []
    w.recv_fs_dirwake_events(events, **kwargs)


def recv_fails(exc, w, dev, *items, events_buf=None):
    queue(dev, *items)
    expect(exc, w.recv_fs_dirwake_events, [] if events_buf is None else events_buf)


class SinkFailingAt(list):
    def __init__(self, n):
        super().__init__()
        self.n = n

    def append(self, event):
        self.n -= 1
        if self.n == 0:
            raise ValueError("full")
        super().append(event)


def get_mid_block_fails(w, dev):
    """get fails at the third event of BLOCK (after the overflow marker): the watcher keeps
    the records and the events made before."""
    made = [0]

    def fail_at_third(size, mask, path, pid):
        made[0] += 1
        if made[0] == 3:
            raise ValueError("third")
        return CyDirwakeEvent(size, mask, path, pid)

    queue(dev, R.EXFULL, BLOCK)
    dirwake.CyDirwakeEvent = fail_at_third
    try:
        expect(ValueError, w.get_dirwake_events)
    finally:
        dirwake.CyDirwakeEvent = CyDirwakeEvent


def get_fails(w, dev, *items):
    queue(dev, *items)
    expect(CyDirwakeError, w.get_dirwake_events)
    w.get_dirwake_events()  # takes whatever the failed call kept


class CycleHolder:
    """A watcher held in a reference cycle whose finaliser still uses it."""

    def __init__(self):
        self.me = self
        self.w = CyDirwake()

    def __del__(self):
        expect(CyDirwakeError, self.w.reset)


def watcher_in_a_collected_cycle():
    CycleHolder()
    gc.collect()


def closed_watcher_calls(w, dev):
    closed = CyDirwake()
    closed.__del__()
    for call in (closed.reset, closed.get_dirwake_events, lambda: closed.add_watch(b"/srv", 1)):
        expect((CyDirwakeError, OSError), call)  # select itself may refuse the closed number
    closed.__del__()


def event_round_trip():
    e = CyFsNotifyEevent(5, 0x4000, b"", b"/srv/a", b"x.txt")
    e.extra = [1]
    str(e), repr(e), e.__reduce__(), e.__dict__, weakref.ref(e)()
    pickle.loads(pickle.dumps(e))
    copy.copy(e)


def event_field_errors():
    e = CyFsNotifyEevent()
    for name, value, exc in (
        ("mask", -1, OverflowError),
        ("wid", 2**32, OverflowError),
        ("wid", "1", TypeError),
        ("dir_path", "text", TypeError),
        ("prev_path", bytearray(b"x"), TypeError),
    ):
        expect(exc, setattr, e, name, value)
    expect(NotImplementedError, delattr, e, "wid")
    expect(TypeError, CyFsNotifyEevent, 1, 2, b"", b"", b"", 6)
    expect(TypeError, CyFsNotifyEevent, bogus=1)
    expect(OverflowError, CyFsNotifyEevent, 0, 2**32)
    expect(TypeError, CyFsNotifyEevent, 0, 0, "prev")


def event_chain():
    head = None
    for _ in range(200):
        e = CyFsNotifyEevent()
        e.next = head
        head = e


def plain_event():
    e = CyDirwakeEvent(1, 2, ["p"], 3)
    repr(e), str(e)
    expect(TypeError, repr, CyDirwakeEvent.__new__(CyDirwakeEvent))
    expect(TypeError, CyDirwakeEvent, 1, 2, 3)


def packobj_calls():
    fields = {"size": 1, "mask": 2, "path": ["p"], "pid": 3}
    packobj(CyDirwakeEvent, fields)
    packobj(CyDirwakeEvent, list(fields.items()))
    packobj(CyFsNotifyEevent, {"wid": 1, "file_name": b"f"})
    expect(TypeError, packobj, CyDirwakeEvent, None)
    expect(TypeError, packobj, CyFsNotifyEevent, {"bogus": 1})
    expect(TypeError, packobj, CyDirwakeEvent)


def self_test(path):
    with contextlib.redirect_stdout(io.StringIO()):
        CyDirwake.test_dirwake(path)


def self_test_print_fails(monkeypatch):
    def refuse(*args, **kwargs):
        raise RuntimeError("no printing")

    monkeypatch.setattr(builtins, "print", refuse)
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    monkeypatch.setattr(sys, "stderr", io.StringIO())


def truncate_stderr():
    sys.stderr.seek(0)
    sys.stderr.truncate()
    CyDirwake.test_dirwake(b"/tmp")


PATH_METHODS = [
    ("check_watch", R.CHECK_WATCH),
    ("add_watch", R.ADD_WATCH),
    ("rm_watch", R.REMOVE_WATCH),
    ("add_path_filter", R.ADD_PATH_FILTER),
    ("remove_path_filter", R.REMOVE_PATH_FILTER),
]
FIXED_METHODS = [("reset", R.RESET_QUEUE), ("destroy_path_filter", R.DESTROY_PATH_FILTER)]


def path_call(name):
    def call(w, dev):
        dev.clear_log()
        if name == "add_watch":
            w.add_watch(b"/srv/data", R.ALL_EVENTS)
        else:
            getattr(w, name)(b"/srv/data")

    return call


class Watch:
    """A watch as dirwake_watch's trees hold it."""

    def __init__(self, root, mask, recursive):
        self.root, self.mask, self.recursive = root, mask, recursive


BITS = (_watcher._KEPT_BITS, _watcher._GONE, _watcher._CAME) if _native is not None else ()


def native_reader(w, suffixes=(), patterns=(), watches=None, bits=BITS, pids=None):
    return _native.Reader(
        w.wk_fd,
        CyDirwakeError,
        True,
        list(suffixes),
        Event,
        Kind,
        Event(Kind.OVERFLOW, 0, ""),
        "utf-8",
        "surrogateescape",
        {} if watches is None else watches,
        {},
        list(patterns),
        _watcher.DEVICE,
        bits,
        pids,
    )


class FailingFilter(_process.PidFilter if _native is not None else object):
    """A process filter whose tree cannot be told: its drops raises."""

    __slots__ = ()

    def drops(self, pid):
        raise OSError(errno.EMFILE, "no descriptor left to look at /proc")


def native_read_filtered(w, dev):
    """The package's reader with each kind of process filter, routed through a watched
    /nonexistent: records by this process, by others, and by none; a mkdir that the trees
    follow though the filter leaves it out; and a filter whose drops fails."""
    watch = Watch("/nonexistent", 0xFFFF, True)
    me = os.getpid()
    block = R.block(
        R.record(R.WRITE, b"/nonexistent/a", pid=me),
        R.record(R.MKDIR, b"/nonexistent/d", pid=me),
        R.record(R.WRITE, b"/nonexistent/\xff", pid=2),
        R.record(R.WRITE, b"/nonexistent/b", pid=0),
    )
    # "[ab]" is matched in Python: every event goes to route, or follow
    options = [
        ((), "tree", None, ["[ab]"]),
        ((2,), False, None, ["[ab]"]),
        ((), False, (me, 3), ()),
    ]
    for ignored, ignore_self, only, patterns in options:
        reader = native_reader(
            w,
            patterns=patterns,
            watches={"/nonexistent": watch},
            pids=_process.PidFilter(ignored, ignore_self, only),
        )
        queue(dev, block)
        events = []
        reader.read(
            events.append,
            lambda event, bits: events.append(event),
            lambda: None,
            None,
            0,
            0xFFFFFFFF,
            lambda event, bits: None,
        )
    reader = native_reader(w, pids=FailingFilter((), "tree", None))
    queue(dev, block)
    expect(OSError, reader.read, [].append)  # drops failed: the rest is kept
    expect(OSError, reader.read, [].append)  # and comes first, to fail again


def native_read(w, dev, *items, routed=False):
    """The package's reader over the watcher's descriptor, routed through a watched
    /nonexistent when asked (its mkdir, the rename's old name and the excluded write reach
    route or are left out)."""
    watch = Watch("/nonexistent", 0xFFFF, True)
    reader = native_reader(
        w,
        [".tmp"],
        ["*.swp", "[ab]"] if routed else (),
        {"/nonexistent": watch, "/nonexistent/old": watch},
    )
    queue(dev, *items)
    events = []
    reader.read(
        events.append,
        (lambda event, bits: events.append(event)) if routed else None,
        (lambda: None) if routed else None,
    )


def native_fails_then_reads(w, dev):
    reader = native_reader(w)
    queue(dev, BLOCK, errno.EIO)
    expect(ValueError, reader.read, SinkFailingAt(2).append)  # the rest is kept
    assert isinstance(reader.read([].append), OSError)  # the device's failure, returned
    reader.close()
    assert isinstance(reader.read([].append), OSError)


def native_fold():
    """The fold's native loop: events it folds, one it leaves to Python, and its errors."""
    made = [
        Event(Kind.WRITE, 1, "/d/a"),
        Event(Kind.CHMOD, 2, "/d/a"),
        Event(Kind.RENAME, 1, "/d/b", "/d/a"),
        Event(Kind.WRITE, 0, "/d/c"),
        (int(Kind.WRITE), True, "/d/c", None),
        # a directory moved, a scan's find in it, a write under its old name
        Event(Kind.RENAME | Kind.DIR, 1, "/d/y", "/d/x"),
        SyntheticEvent(Kind.WRITE, 0, "/d/y/f"),
        Event(Kind.WRITE, 1, "/d/x/g"),
    ]
    fold(made, {"/d/c"})
    expect(TypeError, fold, made[:1] + [Event(Kind.CHMOD, 1, ["/d/b"])])
    expect(TypeError, _native.fold_events, None, [], ())
    expect(ValueError, _native.fold_events, None, [], _batch._RULES, -1)
    expect(TypeError, _native.untrack, (), _batch.Change)
    expect(AttributeError, _native.fold_events, None, [], _batch._RULES, 0)


def no_setup(w, dev, monkeypatch):
    pass


def op(name, call, setup=no_setup):
    return pytest.param(setup, call, id=name)


def refused(name, kind):
    args = () if (name, kind) in FIXED_METHODS else (b"/srv/data", 1)[: 1 + (name == "add_watch")]
    return op(
        name + "-refused",
        lambda w, dev: (dev.clear_log(), expect(CyDirwakeError, getattr(w, name), *args)),
        lambda w, dev, mp: dev.set_write_error(kind, errno.EIO),
    )


OPERATIONS = [
    op("init-del", lambda w, dev: open_close()),
    op("init-del-args", lambda w, dev: open_close(False, [".tmp"])),
    op("init-again", lambda w, dev: (w.__init__(), w.__init__(False))),
    op(
        "init-open-fails",
        lambda w, dev: expect(CyDirwakeError, CyDirwake),
        lambda w, dev, mp: dev.set_open_error(errno.ENOENT),
    ),
    op("init-bad-keyword", lambda w, dev: expect(TypeError, CyDirwake, bogus=1)),
    op(
        "init-truth-test-raises", lambda w, dev: expect(ZeroDivisionError, CyDirwake, FalseRaises())
    ),
    op(
        "exclude-file-pats",
        lambda w, dev: (setattr(w, "exclude_file_pats", (".a",)), w.exclude_file_pats),
    ),
    op(
        "exclude-file-pats-del",
        lambda w, dev: expect(AttributeError, delattr, w, "exclude_file_pats"),
    ),
    *[op(name, path_call(name)) for name, _ in PATH_METHODS],
    *[
        op(name, lambda w, dev, name=name: (dev.clear_log(), getattr(w, name)()))
        for name, _ in FIXED_METHODS
    ],
    *[refused(name, kind) for name, kind in PATH_METHODS + FIXED_METHODS],
    op(
        "path-method-bad-path",
        lambda w, dev: [
            expect(TypeError, getattr(w, name), 5, 1)
            if name == "add_watch"
            else expect(TypeError, getattr(w, name), 5)
            for name, _ in PATH_METHODS
        ],
    ),
    op(
        "path-method-null-byte",
        lambda w, dev: [
            expect(ValueError, getattr(w, name), b"/a\0b", 1)
            if name == "add_watch"
            else expect(ValueError, getattr(w, name), b"/a\0b")
            for name, _ in PATH_METHODS
        ],
    ),
    op(
        "add-watch-bad-masks",
        lambda w, dev: [
            expect(exc, w.add_watch, b"/srv", mask)
            for mask, exc in ((2**32, OverflowError), ("x", TypeError), (0x8000, CyDirwakeError))
        ],
    ),
    op("add-watch-no-watch-mask", lambda w, dev: expect(AttributeError, w.add_watch, b"/srv")),
    op("closed-watcher", closed_watcher_calls),
    op("watcher-in-a-collected-cycle", lambda w, dev: watcher_in_a_collected_cycle()),
    op(
        "copy-refused",
        lambda w, dev: (expect(TypeError, copy.copy, w), expect(TypeError, pickle.dumps, w)),
    ),
    op("recv", lambda w, dev: recv(w, dev, BLOCK, R.EXFULL, BLOCK, b"")),
    op("recv-keep-open-close", lambda w, dev: recv(w, dev, BLOCK, ignore_open_close=False)),
    op(
        "recv-excluded",
        lambda w, dev: recv(w, dev, BLOCK),
        lambda w, dev, mp: setattr(w, "exclude_file_pats", [".swp", ".txt"]),
    ),
    op("recv-nothing-readable", lambda w, dev: recv(w, dev)),
    op("recv-read-error", lambda w, dev: recv_fails(CyDirwakeError, w, dev, BLOCK, errno.EIO)),
    op(
        "recv-bytes-pattern",
        lambda w, dev: (recv_fails(TypeError, w, dev, BLOCK), dev.reset()),
        lambda w, dev, mp: setattr(w, "exclude_file_pats", [b".swp"]),
    ),
    op(
        "recv-append-raises",
        lambda w, dev: (
            recv_fails(ValueError, w, dev, BLOCK, events_buf=RefusingSink()),
            recv(w, dev),
        ),
    ),
    op(
        "recv-mid-block-then-get",
        lambda w, dev: (
            recv_fails(ValueError, w, dev, BLOCK, R.EXFULL, events_buf=SinkFailingAt(2)),
            w.get_dirwake_events(),
        ),
    ),
    op("get-mid-block-then-recv", lambda w, dev: (get_mid_block_fails(w, dev), recv(w, dev))),
    op(
        "get-mid-block-then-get",
        lambda w, dev: (get_mid_block_fails(w, dev), w.get_dirwake_events()),
    ),
    op("recv-bad-timeout", lambda w, dev: expect(ValueError, w.recv_fs_dirwake_events, [], -1)),
    op("get", lambda w, dev: (queue(dev, BLOCK, R.EXFULL, BLOCK, b""), w.get_dirwake_events())),
    op("get-nothing-readable", lambda w, dev: w.get_dirwake_events()),
    op("get-read-error", lambda w, dev: get_fails(w, dev, BLOCK, errno.EIO)),
    op("get-bad-timeout", lambda w, dev: expect(TypeError, w.get_dirwake_events, "soon")),
    op("event", lambda w, dev: event_round_trip()),
    op("event-field-errors", lambda w, dev: event_field_errors()),
    op("event-chain", lambda w, dev: event_chain()),
    op("plain-event", lambda w, dev: plain_event()),
    op("packobj", lambda w, dev: packobj_calls()),
    op("test-dirwake", lambda w, dev: self_test(b"/tmp")),
    op(
        "test-dirwake-bad-paths",
        lambda w, dev: (
            expect(TypeError, CyDirwake.test_dirwake, "/t"),
            expect(ValueError, CyDirwake.test_dirwake, b"x" * 5000),
        ),
    ),
    op(
        "test-dirwake-print-fails",
        lambda w, dev: truncate_stderr(),
        lambda w, dev, mp: self_test_print_fails(mp),
    ),
]
if _native is not None:
    OPERATIONS += [
        op("native-read", lambda w, dev: native_read(w, dev, BLOCK, R.EXFULL, BLOCK, b"")),
        op(
            "native-read-routed",
            lambda w, dev: native_read(
                w, dev, BLOCK, R.block(R.record(R.MKDIR, b"/nonexistent/d")), R.EXFULL, routed=True
            ),
        ),
        op("native-fails-then-reads", native_fails_then_reads),
        op("native-fold", lambda w, dev: native_fold()),
        op(
            "native-bad-options",
            lambda w, dev: (
                expect(TypeError, native_reader, w, [b".swp"]),
                expect(UnicodeEncodeError, native_reader, w, ["\udcff"]),
            ),
        ),
        op("native-read-filtered", native_read_filtered),
        op(
            "native-bad-bits-and-pids",
            lambda w, dev: (
                [
                    expect(TypeError, native_reader, w, bits=bits)
                    for bits in [
                        BITS[:2],
                        list(BITS),
                        (BITS[0], BITS[1], 1 << 32),
                        (BITS[0], BITS[1], "2"),
                    ]
                ]
                + [
                    expect(exc, native_reader, w, pids=pids)
                    for exc, pids in [
                        (AttributeError, object()),
                        (AttributeError, FailingFilter.__new__(FailingFilter)),
                        (TypeError, types.SimpleNamespace(ignored=[1], only=None, tree=0)),
                        (TypeError, types.SimpleNamespace(ignored=frozenset(), only=[1], tree=0)),
                        (
                            TypeError,
                            types.SimpleNamespace(ignored=frozenset(), only=None, tree="1"),
                        ),
                    ]
                ]
            ),
        ),
    ]


@pytest.mark.parametrize("setup,call", OPERATIONS)
def test_operation_leaks_nothing(simdev, watcher, monkeypatch, request, setup, call):
    setup(watcher, simdev, monkeypatch)
    deltas = leaks.measure(lambda: call(watcher, simdev))
    report = os.environ.get("DIRWAKE_LEAK_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(
                "%-28s refs %s blocks %s fds %s\n"
                % (request.node.callspec.id, deltas.refs, deltas.blocks, deltas.fds)
            )
    assert not leaks.leaked(deltas), leaks.leaked(deltas)

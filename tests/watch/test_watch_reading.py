"""dirwake_watch.Watcher on scripted device queues: watches, refusals, reading, stopping."""

import asyncio
import copy
import errno
import gc
import os
import pathlib
import pickle
import selectors
import signal
import threading
import time

import pytest

import dirwake
from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher


def write(path, pid=1000):
    return R.record(R.WRITE, path, pid=pid)


def later(delay, action, *args):
    timer = threading.Timer(delay, action, args)
    timer.daemon = True
    timer.start()
    return timer


@pytest.fixture
def pkg_watcher(simdev):
    """An open dirwake_watch.Watcher with nothing watched, its opening cleared from the log
    (`watcher` is the module's CyDirwake)."""
    with Watcher() as w:
        simdev.clear_log()
        yield w
    assert simdev.open_count() == 0


def test_events_carry_kind_pid_and_both_paths(simdev, pkg_watcher):
    simdev.queue_block(
        R.block(
            write("/srv/a/f.txt", pid=7),
            R.record2(R.RENAME, "/srv/a/old", "/srv/a/new", pid=8),
            R.record2(R.SYMLINK, "target", "/srv/a/link", pid=9),
            R.record(R.RMDIR, "/srv/a/gone", pid=10),
            R.record(R.CHMOD, "/f", pid=11),
        )
    )
    assert pkg_watcher.read(0) == [
        Event(Kind.WRITE, 7, "/srv/a/f.txt"),
        Event(Kind.RENAME, 8, "/srv/a/new", "/srv/a/old"),
        Event(Kind.SYMLINK, 9, "/srv/a/link", "target"),
        Event(Kind.RMDIR | Kind.DIR, 10, "/srv/a/gone"),
        Event(Kind.CHMOD, 11, "/f"),
    ]


def test_an_open_and_a_close_carry_their_flags(simdev):
    made = os.O_RDWR | os.O_CREAT | os.O_TRUNC  # the whole word, not its low byte alone
    simdev.queue_block(
        R.block(
            R.record(R.OPEN, "/srv/new", pid=7, flag=made),
            write("/srv/new", pid=7),
            R.record(R.CLOSE, "/srv/new", pid=7, flag=os.O_RDWR),
            R.record(R.OPEN, "/srv/read", pid=8, flag=os.O_RDONLY),
        )
    )
    with Watcher(read_only_opens=True) as watcher:
        opened, written, closed, read_only = watcher.read(0)
    assert [e.flags for e in (opened, written, closed, read_only)] == [made, 0, os.O_RDWR, 0]
    # still the four fields: unpacked, compared and hashed as before, the flags beside them
    kind, pid, path, prev_path = opened
    assert opened == Event(Kind.OPEN, 7, "/srv/new") and hash(opened) == hash(tuple(opened))
    assert repr(opened) == (
        "Event(kind=Kind.OPEN, pid=7, path='/srv/new', prev_path=None, flags=%#x)" % made
    )
    assert type(read_only) is Event and repr(read_only).endswith("prev_path=None)")
    copies = [pickle.loads(pickle.dumps(opened, n)) for n in range(pickle.HIGHEST_PROTOCOL + 1)]
    for other in copies + [copy.copy(opened), copy.deepcopy(opened)]:
        assert other == opened and other.flags == made
    # made by hand, as for fold(): the same; flags that are no u32 are refused
    assert repr(Event(Kind.OPEN, 7, "/srv/new").with_flags(made)) == repr(opened)
    assert type(opened.with_flags(0)) is Event
    for bad, error in (
        (-1, ValueError),
        (1 << 32, ValueError),
        ("2", TypeError),
        (True, TypeError),
    ):
        with pytest.raises(error):
            opened.with_flags(bad)


@pytest.mark.parametrize(
    "path", ["/srv/data", b"/srv/data", pathlib.Path("/srv/data"), "/srv/data/", "/srv//data"]
)
def test_paths_of_every_type(simdev, pkg_watcher, path):
    pkg_watcher.add(path, Kind.WRITE | Kind.RENAME)
    [request] = simdev.requests()
    assert (request.id_request, request.folder, request.m_events) == (
        R.ADD_WATCH,
        b"/srv/data",
        Kind.WRITE | Kind.RENAME,
    )
    assert pkg_watcher.paths == ("/srv/data",)
    pkg_watcher.remove(path)
    assert simdev.requests()[-1].id_request == R.REMOVE_WATCH
    assert pkg_watcher.paths == ()


def test_relative_paths_are_made_absolute(simdev, pkg_watcher, tmp_path, monkeypatch):
    monkeypatch.chdir(str(tmp_path))
    pkg_watcher.add("sub")
    assert simdev.requests()[0].folder == os.fsencode(str(tmp_path / "sub"))


@pytest.mark.parametrize(
    "path, kinds, error",
    [
        (42, Kind.WRITE, TypeError),
        (None, Kind.WRITE, TypeError),
        ("/srv/a\0b", Kind.WRITE, ValueError),  # the module would send only "/srv/a"
        (b"/srv/a\0b", Kind.WRITE, ValueError),
        ("/srv", 0, ValueError),
        ("/srv", Kind.DIR, ValueError),
        ("/srv", Kind.WRITE | Kind.OVERFLOW, ValueError),
        ("/srv", 1 << 15, ValueError),
        ("/srv", "write", TypeError),
        ("/srv", True, TypeError),
    ],
)
def test_bad_arguments_write_nothing(simdev, pkg_watcher, path, kinds, error):
    with pytest.raises(error):
        pkg_watcher.add(path, kinds)
    assert simdev.writes() == []


# Out of watches, the text names the limit (the device's, with mirror mode off).
LIMIT_TEXT = "the device's limit on watches is reached: watch fewer directories"


@pytest.mark.parametrize(
    "code, cls, strerror",
    [
        (errno.ENOENT, FileNotFoundError, os.strerror(errno.ENOENT)),
        (errno.ENOTDIR, NotADirectoryError, os.strerror(errno.ENOTDIR)),
        (errno.EACCES, PermissionError, os.strerror(errno.EACCES)),
        (errno.ENOSPC, OSError, LIMIT_TEXT),
    ],
)
def test_refused_watch_is_an_os_error(simdev, pkg_watcher, code, cls, strerror):
    simdev.set_write_error(R.ADD_WATCH, code)
    with pytest.raises(cls) as caught:
        pkg_watcher.add(pathlib.Path("/srv/missing"))
    exc = caught.value
    assert (type(exc), exc.errno, exc.strerror[: len(strerror)], exc.filename) == (
        cls,
        code,
        strerror,
        "/srv/missing",
    )
    assert isinstance(exc.__cause__, dirwake.CyDirwakeError)
    assert "errno = -%d" % code in str(exc.__cause__)
    assert pkg_watcher.paths == ()


def test_refused_remove_is_an_os_error_and_the_watch_is_forgotten(simdev, pkg_watcher):
    pkg_watcher.add(b"/srv/a")
    simdev.set_write_error(R.REMOVE_WATCH, errno.EIO)
    with pytest.raises(OSError) as caught:
        pkg_watcher.remove(b"/srv/a")
    assert (caught.value.errno, caught.value.filename) == (errno.EIO, b"/srv/a")
    assert pkg_watcher.paths == ()
    with pytest.raises(ValueError, match="not watched"):
        pkg_watcher.remove("/srv/never")


@pytest.mark.parametrize(
    "code, cls", [(errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError)]
)
def test_device_that_does_not_open(simdev, code, cls):
    simdev.set_open_error(code)
    with pytest.raises(cls) as caught:
        Watcher("/srv")
    assert (caught.value.errno, caught.value.filename) == (code, "/dev/dirwake")
    assert isinstance(caught.value.__cause__, dirwake.CyDirwakeError)
    assert simdev.open_count() == 0


def test_failed_add_in_the_constructor_closes_everything(simdev):
    simdev.set_write_error(R.ADD_WATCH, errno.ENOENT)
    fds = len(os.listdir("/proc/self/fd"))
    with pytest.raises(FileNotFoundError):
        Watcher("/srv/missing")
    assert simdev.open_count() == 0
    assert len(os.listdir("/proc/self/fd")) == fds


def test_a_watcher_dropped_unclosed_leaks_no_descriptor(simdev):
    fds = len(os.listdir("/proc/self/fd"))
    w = Watcher("/srv")
    del w
    gc.collect()
    assert simdev.open_count() == 0
    assert len(os.listdir("/proc/self/fd")) == fds


def test_close_is_idempotent_and_later_use_is_an_error(simdev):
    w = Watcher("/srv")
    fd = w.fileno()
    w.close()
    w.close()
    assert w.closed and simdev.closes()[-1].fd == fd and simdev.open_count() == 0
    for use in (
        w.read,
        w.fileno,
        lambda: iter(w),
        lambda: w.add("/srv"),
        lambda: w.remove("/srv"),
        w.__enter__,
        w.__aiter__,
    ):
        with pytest.raises(ValueError, match="closed Watcher"):
            use()
    w.stop()  # harmless


def test_fileno_works_with_selectors(simdev, pkg_watcher):
    with selectors.DefaultSelector() as sel:
        sel.register(pkg_watcher, selectors.EVENT_READ)
        assert sel.select(0) == []
        simdev.queue_block(R.block(write("/srv/x")))
        [(key, _)] = sel.select(1)
        assert key.fileobj is pkg_watcher
        assert pkg_watcher.read(0) == [Event(Kind.WRITE, 1000, "/srv/x")]


def test_read_waits_for_the_first_event_only(simdev, pkg_watcher):
    # A device that does not go quiet for 2 s: the module's readers would not return while it
    # talks, read() returns with what came first.
    def chatter():
        for _ in range(100):
            simdev.queue_block(R.block(write("/srv/more")))
            time.sleep(0.02)

    simdev.queue_block(R.block(write("/srv/first"), write("/srv/second")))
    thread = threading.Thread(target=chatter, daemon=True)
    thread.start()
    events = pkg_watcher.read(timeout=60)
    assert thread.is_alive()
    assert [e.path for e in events[:2]] == ["/srv/first", "/srv/second"]
    thread.join()


def test_read_gives_what_is_queued_without_waiting_again(simdev, pkg_watcher):
    simdev.queue_block(R.block(write("/srv/1")))
    simdev.queue_block(R.block(write("/srv/2")))
    simdev.queue_block(R.block(write("/srv/3")))
    assert [e.path for e in pkg_watcher.read(60)] == ["/srv/1", "/srv/2", "/srv/3"]
    start = time.monotonic()
    assert pkg_watcher.read(0.2) == []
    assert time.monotonic() - start >= 0.2


def test_iterator_yields_each_event_as_it_comes(simdev, pkg_watcher):
    it = iter(pkg_watcher)
    for n in range(3):
        later(0.05, simdev.queue_block, R.block(write("/srv/%d" % n)))
        assert next(it) == Event(Kind.WRITE, 1000, "/srv/%d" % n)
    assert simdev.queued() == 0


def test_stop_from_another_thread_ends_a_blocked_iteration(simdev, pkg_watcher):
    later(0.2, pkg_watcher.stop)
    start = time.monotonic()
    assert list(pkg_watcher) == []
    assert time.monotonic() - start < 10
    # The watcher goes on: a new iteration sees later events.
    simdev.queue_block(R.block(write("/srv/after")))
    assert next(iter(pkg_watcher)).path == "/srv/after"


def test_stop_from_a_signal_handler(simdev, pkg_watcher):
    old = signal.signal(signal.SIGUSR1, lambda *_: pkg_watcher.stop())
    try:
        later(0.2, os.kill, os.getpid(), signal.SIGUSR1)
        assert pkg_watcher.read() == []
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_stop_keeps_the_events_not_yet_handed_out(simdev, pkg_watcher):
    simdev.queue_block(R.block(*[write("/srv/%d" % n) for n in range(4)]))
    seen = []
    for event in pkg_watcher:
        seen.append(event.path)
        if len(seen) == 2:
            pkg_watcher.stop()
    assert seen == ["/srv/0", "/srv/1"]
    assert [e.path for e in pkg_watcher.read(0)] == ["/srv/2", "/srv/3"]


def test_stop_before_iterating_ends_the_next_iteration(simdev, pkg_watcher):
    pkg_watcher.stop()
    assert list(pkg_watcher) == []
    simdev.queue_block(R.block(write("/srv/x")))
    assert [e.path for e in pkg_watcher.read(0)] == ["/srv/x"]


@pytest.fixture
def reader_waiting(pkg_watcher):
    """A thread iterating the watcher without a time-out, once it waits on the device: (the
    thread, the events it got). Stopped after the test, or after 30 s, so that a call that
    waits for it fails instead of hanging."""
    in_wait = threading.Event()
    wait = pkg_watcher._device.wait

    def noting(timeout_ms):
        if timeout_ms is None:
            in_wait.set()
        return wait(timeout_ms)

    pkg_watcher._device.wait = noting
    events = []
    reader = threading.Thread(target=lambda: events.extend(pkg_watcher), daemon=True)
    reader.start()
    assert in_wait.wait(30)
    guard = later(30, pkg_watcher.stop)
    yield reader, events
    guard.cancel()
    pkg_watcher.stop()
    reader.join(30)


def test_watches_change_while_another_thread_waits(simdev, pkg_watcher, reader_waiting):
    reader, events = reader_waiting
    adder = threading.Thread(
        target=lambda: (pkg_watcher.add("/srv/x"), pkg_watcher.remove("/srv/x"))
    )
    adder.start()
    adder.join(30)  # no event is queued: an add that waited for the reader would never end
    assert not adder.is_alive() and reader.is_alive()
    assert [r.id_request for r in simdev.requests()] == [R.ADD_WATCH, R.REMOVE_WATCH]
    pkg_watcher.stop()
    reader.join(30)
    assert events == []


async def collected(events):
    return [event async for event in events]


TIMED_CALLS = {
    "read(0.2)": lambda w: w.read(0.2),
    "read(0)": lambda w: w.read(0),
    "events(0.2)": lambda w: list(w.events(0.2)),
    "aevents(0.2)": lambda w: asyncio.run(collected(w.aevents(0.2))),
}


def until(condition):
    deadline = time.monotonic() + 30
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.001)
    return condition()


@pytest.mark.parametrize("call", sorted(TIMED_CALLS))
def test_a_time_out_holds_while_another_thread_waits_without_one(
    simdev, pkg_watcher, reader_waiting, call
):
    reader, events = reader_waiting
    assert TIMED_CALLS[call](pkg_watcher) == []
    assert reader.is_alive()  # the call ended by its own time-out, not by the guard's stop
    simdev.queue_block(R.block(write("/srv/a")))
    assert until(lambda: events) and [e.path for e in events] == ["/srv/a"]


def test_events_queued_while_two_threads_wait_reach_one_of_them(
    simdev, pkg_watcher, reader_waiting
):
    reader, events = reader_waiting
    lock = pkg_watcher._device.wait_lock
    paths = ["/srv/%d" % n for n in range(3)]

    class QueueingLock:
        """Queues the events as a reader with a time-out first starts to wait for the lock,
        which the other thread holds in its wait."""

        queued = False

        def acquire(self, blocking=True, timeout=-1):
            if timeout >= 0 and not self.queued:
                self.queued = True
                simdev.queue_block(R.block(*[write(path) for path in paths]))
            return lock.acquire(blocking, timeout)

        def release(self):
            lock.release()

        def __enter__(self):
            return lock.__enter__()

        def __exit__(self, *exc):
            return lock.__exit__(*exc)

    pkg_watcher._device.wait_lock = QueueingLock()
    got = pkg_watcher.read(0.2)
    pkg_watcher._device.wait_lock = lock
    assert until(lambda: len(got) + len(events) >= len(paths))
    assert sorted(e.path for e in got + events) == paths  # none lost, none twice
    assert reader.is_alive()


def test_close_from_another_thread_ends_a_blocked_iteration(simdev):
    w = Watcher("/srv")
    waiting, wait = threading.Event(), w._device.wait

    def noting(timeout_ms):
        waiting.set()
        return wait(timeout_ms)

    w._device.wait = noting
    closer = threading.Thread(target=lambda: waiting.wait(60) and w.close())
    closer.start()
    assert list(w) == []
    closer.join()
    assert w.closed and simdev.open_count() == 0


def test_overflow_is_an_event_in_its_place(simdev, pkg_watcher):
    simdev.queue_block(R.block(write("/srv/before")))
    simdev.queue_error(R.EXFULL)
    simdev.queue_block(R.block(write("/srv/after")))
    events = pkg_watcher.read(0)
    assert events == [
        Event(Kind.WRITE, 1000, "/srv/before"),
        Event(Kind.OVERFLOW, 0, ""),
        Event(Kind.WRITE, 1000, "/srv/after"),
    ]
    assert events[1].overflow and not events[0].overflow
    assert [r.id_request for r in simdev.requests()] == [R.RESET_QUEUE]


def test_read_error_comes_after_the_events_read_before_it(simdev, pkg_watcher):
    simdev.queue_block(R.block(write("/srv/1"), write("/srv/2")))
    simdev.queue_error(errno.EIO)
    simdev.queue_block(R.block(write("/srv/3")))
    it = iter(pkg_watcher)
    assert [next(it).path, next(it).path] == ["/srv/1", "/srv/2"]
    with pytest.raises(OSError) as caught:
        next(it)
    assert (type(caught.value), caught.value.errno, caught.value.filename) == (
        OSError,
        errno.EIO,
        "/dev/dirwake",
    )
    assert isinstance(caught.value.__cause__, dirwake.CyDirwakeError)
    assert [e.path for e in pkg_watcher.read(0)] == ["/srv/3"]


def test_suffixes_and_read_only_opens_reach_the_module(simdev):
    opened = [R.record(R.OPEN, "/srv/r", flag=0), R.record(R.OPEN, "/srv/w", flag=1)]
    with Watcher(suffixes=[".tmp"]) as w:
        simdev.queue_block(R.block(write("/srv/x.tmp"), write("/srv/x.txt"), *opened))
        assert [e.path for e in w.read(0)] == ["/srv/x.txt", "/srv/w"]
    with Watcher(read_only_opens=True) as w:
        simdev.queue_block(R.block(*opened))
        assert [e.path for e in w.read(0)] == ["/srv/r", "/srv/w"]
    for bad in (".tmp", [b".tmp"], [""]):
        with pytest.raises((TypeError, ValueError)):
            Watcher(suffixes=bad)
    assert simdev.open_count() == 0


def test_exclude_leaves_out_paths_under_each_watch(simdev, tmp_path):
    root = str(tmp_path)
    with Watcher(root, exclude=["*.swp", ".git/**"]) as w:
        simdev.queue_block(
            R.block(
                write(root + "/a.txt"),
                write(root + "/.a.txt.swp"),
                write(root + "/.git"),
                R.record2(R.RENAME, root + "/a.txt", root + "/a.txt.swp"),  # a name that went
                R.record2(R.RENAME, root + "/b.swp", root + "/c.swp"),
                write("/elsewhere/x.swp"),  # not under a watch
            )
        )
        assert [(e.path, e.prev_path) for e in w.read(0)] == [
            (root + "/a.txt", None),
            (root + "/a.txt.swp", root + "/a.txt"),
            ("/elsewhere/x.swp", None),
        ]
    with pytest.raises(TypeError, match="not a str"):
        Watcher(exclude="*.swp")


@pytest.mark.parametrize("timeout", [1e300, float("inf"), 30 * 86400, 10**400])
def test_long_time_outs_wait_as_asked(simdev, pkg_watcher, timeout):
    later(0.1, simdev.queue_block, R.block(write("/srv/late")))
    assert [e.path for e in pkg_watcher.read(timeout)] == ["/srv/late"]
    later(0.1, pkg_watcher.stop)
    assert list(pkg_watcher.events(timeout)) == []


@pytest.mark.parametrize(
    "timeout, error",
    [
        (float("nan"), ValueError),
        (-1, ValueError),
        (-0.001, ValueError),
        ("1", TypeError),
        (b"1", TypeError),
        ([1], TypeError),
        (True, TypeError),
    ],
)
def test_bad_time_outs(simdev, pkg_watcher, timeout, error):
    simdev.queue_block(R.block(write("/srv/x")))
    for call in (pkg_watcher.read, pkg_watcher.events, pkg_watcher.aevents):
        with pytest.raises(error, match="timeout"):
            call(timeout)
    assert [e.path for e in pkg_watcher.read(0)] == ["/srv/x"]


@pytest.mark.parametrize("path", ["", b""])
def test_empty_path_is_not_the_current_directory(simdev, pkg_watcher, path):
    with pytest.raises(FileNotFoundError):
        pkg_watcher.add(path)
    assert simdev.writes() == [] and pkg_watcher.paths == ()


def test_iteration_with_a_time_out_yields_nothing_after_it(simdev, pkg_watcher):
    def chatter():
        for n in range(1, 40):
            simdev.queue_block(R.block(write("/srv/%d" % n)))
            time.sleep(0.01)

    simdev.queue_block(R.block(write("/srv/0")))  # at least this one comes within the time-out
    thread = threading.Thread(target=chatter, daemon=True)
    start = time.monotonic()
    thread.start()
    seen = [e.path for e in pkg_watcher.events(timeout=0.15)]
    took = time.monotonic() - start
    thread.join()
    assert 0.15 <= took < 10 and seen
    rest = [e.path for e in pkg_watcher.read(0)]
    assert seen + rest == ["/srv/%d" % n for n in range(40)]  # none lost, none twice

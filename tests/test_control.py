"""The watcher's lifecycle and its control requests, byte for byte against the simulated device."""

import contextlib
import copy
import errno
import gc
import os
import pickle
import select as select_module
import signal
import sys
import threading
import time

import pytest

import dirwake
from dirwake import CyDirwake, CyDirwakeError
from dirwake_simdev import records


def sent(simdev):
    """The raw bytes of every request written since the log was cleared."""
    return [entry.data for entry in simdev.writes()]


# method name, request kind, failure message format (%s path, %d result)
PATH_METHODS = [
    ("check_watch", records.CHECK_WATCH, "Check dirwake watch '%s' Error! errno = %d"),
    ("add_watch", records.ADD_WATCH, "Add dirwake watch '%s' Error! errno = %d"),
    ("rm_watch", records.REMOVE_WATCH, "Remove dirwake watch '%s' Error! errno = %d"),
    ("add_path_filter", records.ADD_PATH_FILTER, "Add dirwake path filter '%s' Error! errno = %d"),
    (
        "remove_path_filter",
        records.REMOVE_PATH_FILTER,
        "Remove dirwake path filter '%s' Error! errno = %d",
    ),
]
FIXED_METHODS = [
    ("reset", records.RESET_QUEUE, "Reset dirwake queue error, errno = %d"),
    (
        "destroy_path_filter",
        records.DESTROY_PATH_FILTER,
        "Destroy dirwake path filter error, errno = %d",
    ),
]
MASK = dirwake.C_WKE_DEFAULT_MASK


def call(watcher, name, path):
    if name == "add_watch":
        return watcher.add_watch(path, MASK)
    return getattr(watcher, name)(path)


# path given, bytes sent as the path
PATHS = [
    (b"", b""),
    (b"/", b"/"),
    (b"/ab", b"/ab"),
    (b"/abc", b"/abc"),
    (b"/abcdef", b"/abcdef"),
    (b"/abcdefg", b"/abcdefg"),
    (bytearray(b"/srv/data"), b"/srv/data"),
    (type("Path", (bytes,), {})(b"/sub"), b"/sub"),
    (b"/" + b"x" * 65534, b"/" + b"x" * 65534),
]


@pytest.mark.parametrize("name,kind,_", PATH_METHODS)
@pytest.mark.parametrize("path,folder", PATHS, ids=lambda p: repr(bytes(p))[:20])
def test_path_request_bytes(simdev, watcher, name, kind, _, path, folder):
    assert call(watcher, name, path) is None
    expected = records.request(kind, folder, MASK if kind == records.ADD_WATCH else 0)
    assert sent(simdev) == [expected]
    request = records.parse_request(expected)
    assert request.cb_request == len(expected) == (len(folder) + 20) & ~3
    assert request.fill == bytes(len(expected) - 16 - len(folder))


@pytest.mark.parametrize(
    "size,cb_request", [(0, 20), (1, 20), (2, 20), (3, 20), (4, 24), (7, 24), (8, 28)]
)
def test_request_size_rule(simdev, watcher, size, cb_request):
    watcher.check_watch(b"x" * size)
    (raw,) = sent(simdev)
    assert records.parse_request(raw).cb_request == len(raw) == cb_request


@pytest.mark.parametrize("name,kind,_", FIXED_METHODS)
def test_fixed_request_bytes(simdev, watcher, name, kind, _):
    assert getattr(watcher, name)() is None
    assert sent(simdev) == [records.request(kind)]
    assert len(sent(simdev)[0]) == 16


@pytest.mark.parametrize("name,kind,message", PATH_METHODS)
@pytest.mark.parametrize("path", [b"/srv/data", bytearray(b"/srv/data")])
def test_device_refusal_of_path_requests(simdev, watcher, name, kind, message, path):
    simdev.set_write_error(kind, errno.ENOENT)
    with pytest.raises(CyDirwakeError) as info:
        call(watcher, name, path)
    assert str(info.value) == message % (path, -2)
    assert info.value.args == (str(info.value),)
    assert len(sent(simdev)) == 1


def test_refusal_message_shows_bytes_inside_quotes(simdev, watcher):
    simdev.set_write_error(records.ADD_WATCH, errno.ENOENT)
    with pytest.raises(
        CyDirwakeError, match=r"^Add dirwake watch 'b'/srv/data'' Error! errno = -2$"
    ):
        watcher.add_watch(b"/srv/data", 1)


@pytest.mark.parametrize("name,kind,message", FIXED_METHODS)
@pytest.mark.parametrize("err", [errno.EIO, errno.EBUSY])
def test_device_refusal_of_fixed_requests(simdev, watcher, name, kind, message, err):
    simdev.set_write_error(kind, err)
    with pytest.raises(CyDirwakeError) as info:
        getattr(watcher, name)()
    assert str(info.value) == message % -err


def test_only_the_refused_kind_fails(simdev, watcher):
    simdev.set_write_error(records.RESET_QUEUE, errno.EIO)
    watcher.check_watch(b"/a")
    watcher.destroy_path_filter()
    assert len(sent(simdev)) == 2


@pytest.mark.parametrize("name,_,message", PATH_METHODS)
def test_negative_descriptor_refuses_path_requests(simdev, watcher, name, _, message):
    watcher.wk_fd = -1
    with pytest.raises(CyDirwakeError) as info:
        call(watcher, name, b"/x")
    assert str(info.value) == message % (b"/x", -22)
    assert sent(simdev) == []


def test_negative_descriptor_for_fixed_requests(simdev, watcher):
    watcher.wk_fd = -1
    with pytest.raises(CyDirwakeError, match="^Reset dirwake queue error, errno = -22$"):
        watcher.reset()
    # The destroy request makes no check of its own: the write itself fails.
    with pytest.raises(CyDirwakeError, match="^Destroy dirwake path filter error, errno = -9$"):
        watcher.destroy_path_filter()


@pytest.mark.parametrize("name,_,message", PATH_METHODS)
def test_path_too_long_for_a_request_is_refused(simdev, watcher, name, _, message):
    path = b"/" + b"x" * 65535
    with pytest.raises(CyDirwakeError) as info:
        call(watcher, name, path)
    assert str(info.value).endswith("Error! errno = -22")
    assert sent(simdev) == []


# argument, exception, message
BAD_PATHS = [
    ("/srv/data", TypeError, "expected bytes, str found"),
    (None, TypeError, "expected bytes, NoneType found"),
    (memoryview(b"/a"), TypeError, "expected bytes, memoryview found"),
    (7, TypeError, "expected bytes, int found"),
    (b"/srv/allowed\x00/../../etc", ValueError, "^embedded null byte$"),
    (bytearray(b"/srv\x00"), ValueError, "^embedded null byte$"),
    (b"\x00", ValueError, "^embedded null byte$"),
]


@pytest.mark.parametrize("name,_,__", PATH_METHODS)
@pytest.mark.parametrize("path,exc,message", BAD_PATHS)
def test_bad_paths_write_nothing(simdev, watcher, name, _, __, path, exc, message):
    before = sys.getrefcount(path)
    with pytest.raises(exc, match=message):
        call(watcher, name, path)
    assert sys.getrefcount(path) == before
    assert sent(simdev) == []


# mask, exception, message
BAD_MASKS = [
    (-1, OverflowError, "can't convert negative value to uint32_t"),
    (2**32, OverflowError, "value too large to convert to uint32_t"),
    (2**80, OverflowError, "value too large to convert to uint32_t"),
    ("x", TypeError, "an integer is required"),
    (1.5, TypeError, "an integer is required"),
]


@pytest.mark.parametrize("mask,exc,message", BAD_MASKS)
def test_bad_masks_write_nothing(simdev, watcher, mask, exc, message):
    path = b"/x"
    before = sys.getrefcount(path), sys.getrefcount(mask)
    with pytest.raises(exc, match=message):
        watcher.add_watch(path, mask)
    assert (sys.getrefcount(path), sys.getrefcount(mask)) == before
    assert sent(simdev) == []


@pytest.mark.parametrize("mask", [0x8000, 0xFFFFFFFF, 0x7FFF | 0x10000])
def test_mask_outside_event_kinds_is_refused(simdev, watcher, mask):
    with pytest.raises(CyDirwakeError, match=r"^Add dirwake watch 'b'/x'' Error! errno = -22$"):
        watcher.add_watch(b"/x", mask)
    assert sent(simdev) == []


@pytest.mark.parametrize("mask", [None, 0, False, ""])
def test_false_mask_falls_back_to_watch_mask(simdev, watcher, mask):
    with pytest.raises(AttributeError, match="watch_mask"):
        watcher.add_watch(b"/x", mask)
    assert sent(simdev) == []
    watcher.watch_mask = dirwake.C_WK_MKDIR
    watcher.add_watch(b"/x", mask)
    assert sent(simdev) == [records.request(records.ADD_WATCH, b"/x", dirwake.C_WK_MKDIR)]


def test_watch_mask_from_a_subclass_and_mask_left_out(simdev):
    class Watcher(CyDirwake):
        watch_mask = dirwake.C_WK_ALL

    w = Watcher()
    simdev.clear_log()
    w.add_watch(b"/x")
    w.add_watch(dir_path=b"/y", mask=dirwake.C_WK_OPEN)
    assert sent(simdev) == [
        records.request(records.ADD_WATCH, b"/x", 0x7FFF),
        records.request(records.ADD_WATCH, b"/y", 0x100),
    ]


# wk_fd, exception, message
BAD_DESCRIPTORS = [
    (2**31, OverflowError, "value too large to convert to int32_t"),
    (-(2**31) - 1, OverflowError, "value too large to convert to int32_t"),
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
]


@pytest.mark.parametrize("fd,exc,message", BAD_DESCRIPTORS)
@pytest.mark.parametrize(
    "operation",
    [
        lambda w: w.check_watch(b"/x"),
        lambda w: w.add_watch(b"/x", 1),
        lambda w: w.rm_watch(b"/x"),
        lambda w: w.reset(),
        lambda w: w.destroy_path_filter(),
        lambda w: w.add_path_filter(b"/x"),
        lambda w: w.remove_path_filter(b"/x"),
    ],
)
def test_bad_descriptors_write_nothing(simdev, watcher, fd, exc, message, operation):
    own = watcher.wk_fd
    watcher.wk_fd = fd
    with pytest.raises(exc, match=message):
        operation(watcher)
    assert sent(simdev) == []
    watcher.wk_fd = own


def test_arguments_keep_their_reference_counts(simdev, watcher):
    path, mask = b"/" + b"refs", int("4660")  # objects of their own, not shared constants
    before = sys.getrefcount(path), sys.getrefcount(mask)
    for _ in range(3):
        watcher.add_watch(path, mask)
        watcher.check_watch(path)
    simdev.set_write_error(records.CHECK_WATCH, errno.EPERM)
    for _ in range(3):
        with pytest.raises(CyDirwakeError):
            watcher.check_watch(path)
    assert (sys.getrefcount(path), sys.getrefcount(mask)) == before


# --- constructor -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "many,mode",
    [
        ((), 1),
        ((True,), 1),
        ((False,), 0),
        ((0,), 0),
        ((None,), 0),
        (("",), 0),
        (("x",), 1),
        (([1],), 1),
        (([],), 0),
    ],
)
def test_constructor_opens_read_write_and_sends_read_mode(simdev, many, mode):
    w = CyDirwake(*many)
    (opened,) = simdev.opens()
    assert opened.flags == os.O_RDWR and opened.mode == 0
    assert w.wk_fd == opened.fd >= 0
    assert [(e.kind, e.data) for e in simdev.log()] == [
        ("open", b""),
        ("write", records.request(records.READ_MODE, mask=mode)),
    ]
    w.__del__()


@pytest.mark.parametrize("err", [errno.ENOENT, errno.EACCES])
def test_open_failure(simdev, err):
    simdev.set_open_error(err)
    pats = [".tmp"]
    w = CyDirwake.__new__(CyDirwake)
    with pytest.raises(CyDirwakeError) as info:
        w.__init__(True, pats)
    assert str(info.value) == "Open dirwake dev Error! errno = %d" % -err
    assert w.wk_fd == -err and w._ignore_files is pats
    assert simdev.writes() == []
    w.__del__()
    assert simdev.closes() == []


def test_read_mode_refusal_does_not_fail_the_constructor(simdev):
    simdev.set_write_error(records.READ_MODE, errno.EIO)
    w = CyDirwake()
    assert w.wk_fd >= 0 and len(simdev.writes()) == 1
    w.__del__()


def test_truth_test_of_many_raising_leaves_the_device_open(simdev):
    class Falsy:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    w = CyDirwake.__new__(CyDirwake)
    with pytest.raises(ZeroDivisionError):
        w.__init__(Falsy())
    assert w.wk_fd >= 0 and simdev.open_count() == 1 and simdev.writes() == []
    del w
    gc.collect()
    assert simdev.open_count() == 0


def test_constructor_ignores_a_rebound_device_constant(simdev, monkeypatch):
    monkeypatch.setattr(dirwake, "C_SZP_DIRWAKE_DEVICE", b"/dev/null")
    w = CyDirwake()
    assert simdev.open_count() == 1
    w.__del__()


def test_watcher_settings(simdev):
    a, b = CyDirwake(), CyDirwake()
    assert a.exclude_file_pats is b.exclude_file_pats is CyDirwake.__init__.__defaults__[1]
    own = [".log"]
    c = CyDirwake(exclude_file_pats=own)
    assert c.exclude_file_pats is own and c._ignore_files is own
    pats = (".tmp", ".swp")
    c.exclude_file_pats = pats
    assert c.exclude_file_pats is pats and c._ignore_files is pats
    with pytest.raises(AttributeError):
        del c.exclude_file_pats
    assert not hasattr(a, "watch_mask")
    bare = CyDirwake.__new__(CyDirwake)
    assert bare.exclude_file_pats is CyDirwake._ignore_files and bare.wk_fd == 0
    for w in (a, b, c):
        w.__del__()


# --- finaliser -------------------------------------------------------------------------------


def test_finaliser_closes_once_and_keeps_the_number(simdev):
    w = CyDirwake()
    fd = w.wk_fd
    assert w.__del__() is None
    assert [e.fd for e in simdev.closes()] == [fd] and w.wk_fd == fd
    # The number now belongs to another open file, which a second run must not close.
    other = os.open(os.devnull, os.O_RDONLY)
    try:
        assert other == fd
        w.__del__()
        del w
        gc.collect()
        os.fstat(other)
    finally:
        os.close(other)
    assert len(simdev.closes()) == 1


def test_collected_watcher_closes_its_descriptor(simdev):
    w = CyDirwake()
    fd = w.wk_fd
    del w
    gc.collect()
    assert [e.fd for e in simdev.closes()] == [fd] and simdev.open_count() == 0


def test_subclass_overriding_the_finaliser_still_releases_the_descriptor(simdev):
    class Quiet(CyDirwake):
        def __del__(self):
            pass

    w = Quiet()
    del w
    gc.collect()
    assert simdev.open_count() == 0 and len(simdev.closes()) == 1


@pytest.mark.parametrize(
    "setup",
    [
        lambda: CyDirwake.__new__(CyDirwake),  # never constructed: wk_fd is the class's 0
        lambda: CyDirwake(1, [], 3),  # constructor refused its arguments
    ],
)
def test_finaliser_of_a_watcher_that_never_opened_closes_nothing(simdev, setup):
    try:
        w = setup()
    except TypeError:
        w = CyDirwake.__new__(CyDirwake)
    w.__del__()
    os.fstat(0)
    assert simdev.closes() == []


def test_finaliser_closes_only_its_own_descriptor(simdev):
    w = CyDirwake()
    own = w.wk_fd
    other = os.open(os.devnull, os.O_RDONLY)
    try:
        w.wk_fd = other
        w.__del__()
        os.fstat(other)
    finally:
        os.close(other)
    assert simdev.open_count() == 1
    w.wk_fd = own
    w.__del__()
    assert simdev.open_count() == 0


def test_second_constructor_call_releases_the_first_descriptor(simdev):
    w = CyDirwake()
    w.__init__()
    assert simdev.open_count() == 1
    w.__del__()
    assert simdev.open_count() == 0


def test_constructor_rerun_from_threads_closes_every_descriptor_once(simdev):
    w = CyDirwake()
    start = threading.Barrier(4)

    def rerun(watcher):
        start.wait()
        for _ in range(200):
            watcher.__init__()

    threads = [threading.Thread(target=rerun, args=(w,)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert simdev.open_count() == 1
    w.reset()  # wk_fd shows the descriptor the watcher holds
    assert simdev.writes()[-1].fd == w.wk_fd and simdev.writes()[-1].result == 16
    del w
    gc.collect()
    assert simdev.open_count() == 0
    closed = [entry.fd for entry in simdev.closes()]
    assert len(closed) == len(simdev.opens()) == 801


@contextlib.contextmanager
def reader_held_in_its_wait(monkeypatch, w):
    """A thread reading w, held inside the module's select for the length of the block; the
    reader's result goes into the list it yields."""
    waiting, go = threading.Event(), threading.Event()

    def held_select(rlist, wlist, xlist, timeout):
        waiting.set()
        go.wait(10)
        return select_module.select(rlist, wlist, xlist, timeout)

    monkeypatch.setattr(dirwake, "select", held_select)
    results = []
    reader = threading.Thread(target=lambda: results.append(w.get_dirwake_events(timeout=0)))
    reader.start()
    try:
        assert waiting.wait(10)
        yield results
    finally:
        go.set()
        reader.join()


def test_a_number_in_use_is_let_go_of_once_the_call_is_done(simdev, monkeypatch):
    # A reader waits on the descriptor while another thread closes the watcher: the watcher
    # shows closed at once, but until the wait is over no other file may take the number.
    w = CyDirwake()
    fd = w.wk_fd
    with reader_held_in_its_wait(monkeypatch, w) as results:
        w.__del__()
        with pytest.raises(CyDirwakeError, match="errno = -9"):
            w.reset()
        other = os.open(os.devnull, os.O_RDONLY)
        os.close(other)
        assert other != fd and simdev.open_count() == 1
    assert results == [[]]
    assert simdev.open_count() == 0 and [entry.fd for entry in simdev.closes()] == [fd]


# Forking beside a thread is the case itself; the child only closes and exits.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_child_forked_during_a_call_closes_at_once(simdev, monkeypatch):
    # The reader thread is not in the child, so the child's close cannot wait for its call.
    w = CyDirwake()
    fd = w.wk_fd
    with reader_held_in_its_wait(monkeypatch, w):
        pid = os.fork()
        if pid == 0:
            w.__del__()
            try:
                os.fstat(fd)
            except OSError as e:
                os._exit(0 if e.errno == errno.EBADF else 2)
            os._exit(1)
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 0
        os.fstat(fd)  # the parent's copy stays open while its reader waits


@pytest.mark.parametrize(
    "fd,exc,message",
    [
        ("x", TypeError, "an integer is required"),
        (2**40, OverflowError, "value too large to convert to int"),
    ],
)
def test_finaliser_conversion_errors(simdev, fd, exc, message):
    w = CyDirwake()
    own = w.wk_fd
    w.wk_fd = fd
    with pytest.raises(exc, match=message):
        w.__del__()
    assert simdev.open_count() == 1
    w.wk_fd = own
    w.__del__()


def test_no_descriptor_leaks_across_many_watchers(simdev):
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        CyDirwake()
    gc.collect()
    assert simdev.open_count() == 0
    assert len(os.listdir("/proc/self/fd")) == before


def test_raising_sites_use_the_error_class_bound_now(simdev, watcher, monkeypatch):
    class Mine(Exception):
        pass

    own = watcher.wk_fd
    watcher.wk_fd = -1
    monkeypatch.setattr(dirwake, "CyDirwakeError", Mine)
    with pytest.raises(Mine, match="^Reset dirwake queue error, errno = -22$"):
        watcher.reset()
    monkeypatch.setattr(dirwake, "CyDirwakeError", lambda message: message)
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        watcher.check_watch(b"/x")
    watcher.wk_fd = own


# --- a finalised watcher ---------------------------------------------------------------------

# every method that reaches the device, and its message for a closed descriptor
CLOSED_CALLS = (
    [(name, message % (b"/srv", -9)) for name, _, message in PATH_METHODS]
    + [(name, message % -9) for name, _, message in FIXED_METHODS]
    + [
        ("recv_fs_dirwake_events", "Read dirwake event Error! errno = -9"),
        ("get_dirwake_events", "Read dirwake event Error! errno = -9"),
    ]
)


def call_any(watcher, name):
    if name == "recv_fs_dirwake_events":
        return watcher.recv_fs_dirwake_events([])
    if any(name == row[0] for row in PATH_METHODS):
        return call(watcher, name, b"/srv")
    return getattr(watcher, name)()


@pytest.fixture
def finalised(simdev, tmp_path):
    """A finalised watcher whose old descriptor number now belongs to a user's file, read up to
    offset 3."""
    w = CyDirwake()
    fd = w.wk_fd
    w.__del__()
    user_file = tmp_path / "user"
    user_file.write_bytes(b"user data")
    user = os.open(user_file, os.O_RDWR)
    if user != fd:
        os.dup2(user, fd)
        os.close(user)
    os.lseek(fd, 3, os.SEEK_SET)
    simdev.clear_log()
    yield w, user_file
    os.close(fd)


@pytest.mark.parametrize("name,message", CLOSED_CALLS, ids=[row[0] for row in CLOSED_CALLS])
def test_finalised_watcher_touches_no_descriptor(simdev, finalised, name, message):
    w, user_file = finalised
    with pytest.raises(CyDirwakeError) as info:
        call_any(w, name)
    assert str(info.value) == message
    w.__del__()
    # The user's file is open, unread, unwritten.
    assert os.lseek(w.wk_fd, 0, os.SEEK_CUR) == 3
    assert user_file.read_bytes() == b"user data"


def test_watcher_collected_with_a_cycle_stays_closed_for_its_finalisers(simdev, tmp_path):
    """The collector runs the watcher's weak-reference callbacks before the finalisers of the
    cycle: a finaliser that uses the watcher then meets the closed state, whatever file has its
    old number by then."""
    user_file = tmp_path / "user"
    user_file.write_bytes(b"user data")
    seen = []

    class Holder:
        def __init__(self):
            self.me = self
            self.w = CyDirwake()

        def __del__(self):
            fd = self.w.wk_fd
            user = os.open(user_file, os.O_RDWR)
            if user != fd:
                os.dup2(user, fd)
                os.close(user)
            try:
                for name, _ in CLOSED_CALLS:
                    with pytest.raises(CyDirwakeError) as info:
                        call_any(self.w, name)
                    seen.append(str(info.value))
            finally:
                os.close(fd)

    gc.collect()
    gc.disable()
    try:
        Holder()
        simdev.clear_log()
        gc.collect()
    finally:
        gc.enable()
    assert seen == [message for _, message in CLOSED_CALLS]
    assert user_file.read_bytes() == b"user data"
    assert simdev.writes() == [] and simdev.open_count() == 0


class SubWatcher(CyDirwake):
    pass


COPIES = [("copy", copy.copy), ("deepcopy", copy.deepcopy)] + [
    ("pickle protocol %d" % p, lambda w, p=p: pickle.dumps(w, p))
    for p in range(pickle.HIGHEST_PROTOCOL + 1)
]


@pytest.mark.parametrize("cls", [CyDirwake, SubWatcher])
@pytest.mark.parametrize("make_copy", [c[1] for c in COPIES], ids=[c[0] for c in COPIES])
def test_watchers_are_neither_copied_nor_pickled(simdev, cls, make_copy):
    w = cls()
    try:
        with pytest.raises(TypeError, match="^cannot pickle '%s' object$" % cls.__name__):
            make_copy(w)
        assert simdev.open_count() == 1
    finally:
        w.__del__()


def test_finalised_watcher_works_again_once_constructed_again(simdev, finalised):
    w, _ = finalised
    w.__init__()
    try:
        assert w.reset() is None and w.get_dirwake_events() == []
    finally:
        w.__del__()


# --- interrupted requests --------------------------------------------------------------------


def after_first_refusal(simdev, action, *args):
    """A thread that runs action(*args) once the device has answered a write."""

    def wait_then_act():
        while not simdev.writes():
            time.sleep(0.001)
        action(*args)

    thread = threading.Thread(target=wait_then_act)
    thread.start()
    return thread


def test_interrupted_request_is_retried(simdev, watcher):
    simdev.set_write_error(records.RESET_QUEUE, errno.EINTR)

    def accept_from_now_on():
        simdev.clear_log()
        simdev.set_write_error(records.RESET_QUEUE, 0)

    # The retries go on until the device stops answering EINTR.
    thread = after_first_refusal(simdev, accept_from_now_on)
    assert watcher.reset() is None
    thread.join()
    answers = [entry.result for entry in simdev.writes()]
    assert answers[-1] == 16 and set(answers[:-1]) <= {-errno.EINTR}


def test_signal_handler_exception_ends_an_interrupted_request(simdev, watcher):
    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop

    previous = signal.signal(signal.SIGUSR1, stop)
    simdev.set_write_error(records.RESET_QUEUE, errno.EINTR)
    thread = after_first_refusal(
        simdev, signal.pthread_kill, threading.main_thread().ident, signal.SIGUSR1
    )
    try:
        with pytest.raises(Stop):
            watcher.reset()
    finally:
        thread.join()
        signal.signal(signal.SIGUSR1, previous)

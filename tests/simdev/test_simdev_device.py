"""The simulated /dev/dirwake as a process sees it through plain system calls."""

import contextlib
import ctypes
import errno
import fcntl
import io
import os
import platform
import select
import struct
import subprocess
import sys
import threading

import pytest

from dirwake_simdev import Entry, records

DEV = "/dev/dirwake"
CLOEXEC = os.O_CLOEXEC  # os.open adds it to every open
LIBC = ctypes.CDLL(None, use_errno=True)


def readable(fd):
    return select.select([fd], [], [], 0)[0] == [fd]


def read_errno(fd, size=65536):
    with pytest.raises(OSError) as caught:
        os.read(fd, size)
    return caught.value.errno


@pytest.fixture
def dev(simdev):
    fd = os.open(DEV, os.O_RDWR)
    yield fd
    with contextlib.suppress(OSError):
        os.close(fd)


def test_readable_exactly_while_the_queue_holds_an_item(simdev, dev):
    assert not readable(dev)
    simdev.queue_block(b"first")
    simdev.queue_error(errno.EIO)
    simdev.queue_block(b"")  # an empty block is an item too
    assert readable(dev)
    assert os.read(dev, 4096) == b"first"
    assert readable(dev)
    assert read_errno(dev) == errno.EIO
    assert readable(dev)
    assert os.read(dev, 4096) == b""
    assert not readable(dev)
    assert simdev.queued() == 0
    assert os.read(dev, 4096) == b""  # nothing queued: 0 at once, never blocks
    assert not readable(dev)


def test_every_descriptor_shares_one_queue(simdev, dev):
    simdev.queue_block(b"shared")
    late = os.open(DEV, os.O_RDONLY)  # opened while an item waits: readable at once
    try:
        assert readable(late) and readable(dev)
        assert os.read(late, 64) == b"shared"
        assert not readable(late) and not readable(dev)
        simdev.queue_block(b"again")
        assert readable(late) and readable(dev)
    finally:
        os.close(late)


def test_blocks_come_back_whole_and_in_order(simdev, dev):
    blocks = [
        records.block(records.record(records.CHMOD, "/w/a")),
        records.block(
            records.record2(records.RENAME, "/w/old", "/w/new"),
            records.record(records.UNLINK, "/w/gone", offset=64),
        ),
        bytes(range(256)) * 40,
    ]
    for b in blocks:
        simdev.queue_block(b)
    assert [os.read(dev, 1 << 16) for _ in blocks] == blocks
    assert [e.data for e in simdev.reads()] == blocks


@pytest.mark.parametrize("err", [records.EXFULL, errno.EIO, errno.ENODEV])
def test_a_queued_errno_fails_one_read(simdev, dev, err):
    simdev.queue_error(err)
    simdev.queue_block(b"after")
    assert read_errno(dev) == err
    assert os.read(dev, 64) == b"after"
    assert simdev.reads()[0] == Entry("read", dev, -err, size=65536)


def test_a_buffer_smaller_than_the_block_gets_einval_and_the_block_stays(simdev, dev):
    block = bytes(range(64))
    simdev.queue_block(block)
    assert read_errno(dev, 63) == errno.EINVAL
    assert simdev.queued() == 1 and readable(dev)
    assert os.read(dev, 64) == block
    assert simdev.reads() == [
        Entry("read", dev, -errno.EINVAL, size=63),
        Entry("read", dev, 64, size=64, data=block),
    ]


def _raw_request(sign=records.SIGNATURE, cb=None, mask=0, kind=records.ADD_WATCH, tail=b""):
    cb = 16 + len(tail) if cb is None else cb
    return struct.pack("=IIIHH", sign, cb, mask, kind, 0) + tail


GOOD = records.request(records.ADD_WATCH, "/tmp/watched", records.ALL_EVENTS)


@pytest.mark.parametrize(
    "raw, answer",
    [
        pytest.param(GOOD, len(GOOD), id="well-formed"),
        pytest.param(records.request(records.RESET_QUEUE), 16, id="no-path-kind"),
        pytest.param(b"", -errno.EINVAL, id="empty"),
        pytest.param(GOOD[:12], -errno.EINVAL, id="below-fixed-part"),
        pytest.param(_raw_request(tail=b"ab"), -errno.EINVAL, id="not-a-multiple-of-4"),
        pytest.param(GOOD + bytes(4), -errno.EINVAL, id="length-differs-from-cbRequest"),
        pytest.param(_raw_request(cb=20), -errno.EINVAL, id="cbRequest-differs-from-length"),
        pytest.param(_raw_request(sign=0x6B617765), -errno.EINVAL, id="wrong-signature"),
    ],
)
def test_a_write_is_validated_and_logged(simdev, dev, raw, answer):
    if answer >= 0:
        assert os.write(dev, raw) == answer
    else:
        with pytest.raises(OSError) as caught:
            os.write(dev, raw)
        assert caught.value.errno == -answer
    assert simdev.writes() == [Entry("write", dev, answer, size=len(raw), data=raw)]


def test_write_answers_are_chosen_per_kind(simdev, dev):
    add = GOOD
    remove = records.request(records.REMOVE_WATCH, "/tmp/watched")
    check = records.request(records.CHECK_WATCH, "/tmp/watched")
    simdev.set_write_error(records.ADD_WATCH, errno.ENOSPC)
    simdev.set_write_error(records.CHECK_WATCH, errno.ENOENT)

    def answer(raw):
        try:
            return os.write(dev, raw)
        except OSError as e:
            return -e.errno

    assert answer(add) == -errno.ENOSPC
    assert answer(remove) == len(remove)
    assert answer(check) == -errno.ENOENT
    assert answer(_raw_request(sign=0)) == -errno.EINVAL  # malformed beats the chosen answer
    simdev.set_write_error(records.ADD_WATCH, 0)
    assert answer(add) == len(add)
    assert [e.result for e in simdev.writes()] == [
        -errno.ENOSPC,
        len(remove),
        -errno.ENOENT,
        -errno.EINVAL,
        len(add),
    ]


def test_a_write_answer_can_let_a_number_of_requests_through_first(simdev, dev):
    add = GOOD
    remove = records.request(records.REMOVE_WATCH, "/tmp/watched")
    simdev.set_write_error(records.ADD_WATCH, errno.ENOSPC, after=2)

    def answer(raw):
        try:
            return os.write(dev, raw)
        except OSError as e:
            return -e.errno

    got = [answer(add), answer(remove), answer(_raw_request(sign=0)), answer(add), answer(add)]
    assert got == [len(add), len(remove), -errno.EINVAL, len(add), -errno.ENOSPC]
    assert answer(add) == -errno.ENOSPC  # it goes on refusing
    simdev.set_write_error(records.ADD_WATCH, errno.ENOSPC, after=1)  # counts afresh
    assert [answer(add), answer(add)] == [len(add), -errno.ENOSPC]


def test_the_queue_reset_request_leaves_the_queue_alone(simdev, dev):
    simdev.queue_block(b"kept")
    reset = records.request(records.RESET_QUEUE)
    assert os.write(dev, reset) == len(reset)
    assert simdev.queued() == 1 and readable(dev)
    assert os.read(dev, 64) == b"kept"


@pytest.mark.parametrize("err", [errno.ENOENT, errno.EACCES, errno.EBUSY])
def test_an_open_can_be_made_to_fail(simdev, err):
    simdev.set_open_error(err)
    before = sorted(os.listdir("/proc/self/fd"))
    with pytest.raises(OSError) as caught:
        os.open(DEV, os.O_RDWR)
    assert caught.value.errno == err
    assert sorted(os.listdir("/proc/self/fd")) == before
    assert simdev.open_count() == 0
    assert simdev.log() == [Entry("open", -1, -err, flags=os.O_RDWR | CLOEXEC)]
    simdev.set_open_error(0)
    fd = os.open(DEV, os.O_RDWR)
    os.close(fd)
    assert simdev.open_count() == 0


def test_the_log_is_byte_exact_and_in_order(simdev):
    fd = os.open(DEV, os.O_RDWR | os.O_NONBLOCK | os.O_CREAT, 0o640)
    request = records.request(records.ADD_WATCH, "/srv/data", records.MKDIR | records.RENAME)
    block = records.block(records.record(records.MKDIR, "/srv/data/new"))
    os.write(fd, request)
    simdev.queue_block(block)
    os.read(fd, 4096)
    os.read(fd, 4096)
    os.close(fd)
    assert simdev.log() == [
        Entry("open", fd, fd, flags=os.O_RDWR | os.O_NONBLOCK | os.O_CREAT | CLOEXEC, mode=0o640),
        Entry("write", fd, len(request), size=len(request), data=request),
        Entry("read", fd, len(block), size=4096, data=block),
        Entry("read", fd, 0, size=4096),
        Entry("close", fd, 0),
    ]
    assert simdev.requests()[0].folder == b"/srv/data"
    simdev.clear_log()
    assert simdev.log() == []


AT_FDCWD = -100
FLAGS = os.O_RDWR | os.O_CLOEXEC


def _libc_opener(name, *before):
    def opener():
        fn = getattr(LIBC, name)
        fn.restype = ctypes.c_int
        fd = fn(*before, DEV.encode(), FLAGS)
        assert fd >= 0, os.strerror(ctypes.get_errno())
        return fd, lambda: os.close(fd), FLAGS

    return opener


def _os_open_at():
    dirfd = os.open("/tmp", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fd = os.open(DEV, os.O_RDWR, dir_fd=dirfd)
    finally:
        os.close(dirfd)
    return fd, lambda: os.close(fd), os.O_RDWR | CLOEXEC


def _io_open():
    f = io.open(DEV, "rb", buffering=0)
    return f.fileno(), f.close, os.O_RDONLY | CLOEXEC


OPENERS = {name: _libc_opener(name) for name in ("open", "open64", "__open_2", "__open64_2")}
OPENERS.update(
    {
        name: _libc_opener(name, AT_FDCWD)
        for name in ("openat", "openat64", "__openat_2", "__openat64_2")
    }
)
OPENERS["os.open-dir_fd"] = _os_open_at
OPENERS["io.open"] = _io_open


@pytest.mark.parametrize("opener", OPENERS.values(), ids=list(OPENERS))
def test_every_open_entry_reaches_the_device(simdev, opener):
    fd, close, flags = opener()
    simdev.queue_block(b"ping")
    assert os.read(fd, 16) == b"ping"
    close()
    assert simdev.open_count() == 0
    assert simdev.opens() == [Entry("open", fd, fd, flags=flags)]
    assert simdev.closes() == [Entry("close", fd, 0)]


def test_fortified_read_reaches_the_device_and_other_descriptors(simdev, dev):
    read_chk = LIBC.__read_chk
    read_chk.restype = ctypes.c_ssize_t
    read_chk.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t]
    buf = ctypes.create_string_buffer(32)
    simdev.queue_block(b"fortified")
    assert read_chk(dev, buf, 32, 32) == 9 and buf.raw[:9] == b"fortified"
    r, w = os.pipe()
    try:
        os.write(w, b"pipe")
        assert read_chk(r, buf, 32, 32) == 4 and buf.raw[:4] == b"pipe"
    finally:
        os.close(r)
        os.close(w)
    assert [e.kind for e in simdev.log()] == ["open", "read"]


def test_other_paths_and_descriptors_pass_through(simdev, tmp_path):
    path = tmp_path / "plain.txt"
    with open(path, "w") as f:
        f.write("hello\n")
    with open(path) as f:
        assert f.read() == "hello\n"
    fd = os.open(path, os.O_RDONLY)
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD, 50)
    os.dup2(fd, copy)
    assert os.read(copy, 64) == b"hello\n"
    os.closerange(copy, copy + 1)
    os.close(fd)
    r, w = os.pipe()
    os.write(w, b"through")
    assert os.read(r, 64) == b"through"
    os.close(r)
    os.close(w)
    for other in ("/dev/dirwake0", "/dev/dirwake/", "/dev//dirwake"):
        with pytest.raises(FileNotFoundError):
            os.open(other, os.O_RDONLY)
    dev_dir = os.open("/dev", os.O_RDONLY | os.O_DIRECTORY)
    try:  # only the absolute path is the device
        with pytest.raises(FileNotFoundError):
            os.open("dirwake", os.O_RDONLY, dir_fd=dev_dir)
    finally:
        os.close(dev_dir)
    assert simdev.log() == []


def _raw_close(fd):
    number = {"x86_64": 3, "aarch64": 57}[platform.machine()]
    assert LIBC.syscall(number, fd) == 0


# How a device descriptor gets closed, and whether the library sees it happen.
CLOSERS = {
    "close": (os.close, True),
    "os.closerange": (lambda fd: os.closerange(fd, fd + 1), True),
    "close_range": (lambda fd: LIBC.close_range(fd, fd, 0), True),
}
if platform.machine() in ("x86_64", "aarch64"):
    CLOSERS["raw-syscall"] = (_raw_close, False)


@pytest.mark.parametrize("closer, seen", CLOSERS.values(), ids=list(CLOSERS))
def test_a_descriptor_closed_behind_its_back_becomes_an_ordinary_one(
    simdev, tmp_path, closer, seen
):
    path = tmp_path / "file"
    path.write_bytes(b"ordinary")
    fd = os.open(DEV, os.O_RDWR)
    simdev.queue_block(b"device")
    closer(fd)
    reused = os.open(path, os.O_RDONLY)  # the lowest free number: the one just closed
    try:
        assert reused == fd
        assert os.read(reused, 64) == b"ordinary"
        assert simdev.open_count() == 0
        assert simdev.queued() == 1
    finally:
        os.close(reused)
    assert simdev.closes() == ([Entry("close", fd, 0)] if seen else [])


def test_dup2_of_another_file_over_a_device_descriptor(simdev, tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"ordinary")
    fd = os.open(DEV, os.O_RDWR)
    other = os.open(path, os.O_RDONLY)
    try:
        os.dup2(other, fd)
        assert simdev.open_count() == 0
        assert os.read(fd, 64) == b"ordinary"
        assert simdev.closes() == [Entry("close", fd, 0)]
    finally:
        os.close(other)
        os.close(fd)


def test_dup2_of_one_device_descriptor_over_another(simdev):
    first = os.open(DEV, os.O_RDWR)
    second = os.open(DEV, os.O_RDWR)
    os.dup2(first, second)
    assert simdev.open_count() == 2
    assert simdev.closes() == [Entry("close", second, 0)]
    simdev.queue_block(b"x")
    assert os.read(second, 8) == b"x"
    os.close(first)
    os.close(second)
    assert simdev.open_count() == 0


HIGH = 300  # a free number to duplicate onto


DUPLICATORS = {
    "dup": os.dup,
    "dup2": lambda fd: os.dup2(fd, HIGH),
    "dup3": lambda fd: os.dup2(fd, HIGH, inheritable=False),
    "F_DUPFD": lambda fd: fcntl.fcntl(fd, fcntl.F_DUPFD, HIGH),
    "F_DUPFD_CLOEXEC": lambda fd: fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, HIGH),
}


@pytest.mark.parametrize("duplicate", DUPLICATORS.values(), ids=list(DUPLICATORS))
def test_a_duplicate_is_a_device_descriptor_too(simdev, duplicate):
    fd = os.open(DEV, os.O_RDWR)
    copy = duplicate(fd)
    assert copy != fd and simdev.open_count() == 2
    simdev.queue_block(b"one")
    assert readable(copy)
    assert os.read(copy, 8) == b"one"
    os.close(fd)
    assert simdev.open_count() == 1
    simdev.queue_block(b"two")
    assert readable(copy)
    assert os.read(copy, 8) == b"two"
    request = records.request(records.READ_MODE, mask=1)
    assert os.write(copy, request) == len(request)
    os.close(copy)
    assert simdev.open_count() == 0
    assert simdev.closes() == [Entry("close", fd, 0), Entry("close", copy, 0)]


def test_closefrom_forgets_the_descriptors_it_closes(simdev, tmp_path):
    script = (
        "import ctypes, os, dirwake_simdev as s\n"
        "fd = os.open('/dev/dirwake', os.O_RDWR)\n"
        "copy = os.dup(fd)\n"
        "ctypes.CDLL(None).closefrom(fd)\n"
        "print(s.open_count(), [e.fd for e in s.closes()] == [fd, copy])\n"
    )
    out = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, check=True)
    assert out.stdout.split() == [b"0", b"True"]


def test_a_forked_child_leaves_the_parents_device_alone(simdev, dev):
    import dirwake_simdev

    simdev.queue_block(b"parent")
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        try:
            os.close(dev)
            os._exit(0 if dirwake_simdev.open_count() == 0 else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert simdev.open_count() == 1
    assert os.read(dev, 64) == b"parent"


def test_a_spawned_program_leaves_the_device_alone(simdev, dev):
    # The child closes every inherited descriptor before exec, possibly while it shares this
    # process's memory (vfork).
    simdev.queue_block(b"still here")
    subprocess.run([sys.executable, "-c", "pass"], check=True)
    assert simdev.open_count() == 1
    assert readable(dev)
    assert os.read(dev, 64) == b"still here"
    assert simdev.closes() == []


def test_writes_from_many_threads_are_all_logged(simdev, dev):
    threads, per_thread = 8, 200
    start = threading.Barrier(threads)

    def writer(t):
        start.wait()
        for i in range(per_thread):
            os.write(dev, records.request(records.ADD_WATCH, "/t%d" % t, (t << 16) | i))

    workers = [threading.Thread(target=writer, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    masks = [r.m_events for r in simdev.requests()]
    assert len(masks) == threads * per_thread
    for t in range(threads):
        assert [m & 0xFFFF for m in masks if m >> 16 == t] == list(range(per_thread))


def test_the_log_keeps_the_most_recent_entries_and_counts_the_rest(simdev, dev):
    # a device answering a busy loop: the log stays bounded, newest last, nothing miscounted
    reads = simdev.LOG_LIMIT + 100

    def err(n):  # errno n of the loop; never EINTR, which os.read would retry
        return n % 4000 + errno.EINTR + 1

    for n in range(reads):
        simdev.queue_error(err(n))
        with pytest.raises(OSError):
            os.read(dev, 64)
    entries = simdev.log()
    assert len(entries) == simdev.LOG_LIMIT
    assert simdev.log_dropped() == 1 + reads - simdev.LOG_LIMIT  # the open went first
    first_kept = reads - simdev.LOG_LIMIT
    assert [e.errno for e in entries[:2]] == [err(first_kept), err(first_kept + 1)]
    assert entries[-1] == Entry("read", dev, -err(reads - 1), size=64)
    simdev.clear_log()
    assert (simdev.log(), simdev.log_dropped()) == ([], 0)


def test_reset_clears_queue_answers_and_log_but_not_descriptors(simdev, dev):
    simdev.queue_block(b"stale")
    simdev.set_write_error(records.ADD_WATCH, errno.EIO)
    simdev.set_open_error(errno.EACCES)
    simdev.reset()
    assert simdev.queued() == 0 and not readable(dev)
    assert simdev.log() == []
    assert os.write(dev, GOOD) == len(GOOD)
    os.close(os.open(DEV, os.O_RDWR))
    assert simdev.open_count() == 1
    simdev.queue_block(b"fresh")
    assert os.read(dev, 64) == b"fresh"


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda s: s.queue_error(0), ValueError),
        (lambda s: s.queue_error(4096), ValueError),
        (lambda s: s.set_open_error(-1), ValueError),
        (lambda s: s.set_write_error(0x10000, errno.EIO), ValueError),
        (lambda s: s.set_write_error(records.ADD_WATCH, True), TypeError),
        (lambda s: s.set_write_error(records.ADD_WATCH, errno.EIO, after=-1), ValueError),
        (lambda s: s.set_write_error(records.ADD_WATCH, errno.EIO, after=1.0), TypeError),
        (lambda s: s.queue_block("text"), TypeError),
    ],
)
def test_bad_control_arguments_are_refused(simdev, call, exc):
    with pytest.raises(exc):
        call(simdev)
    assert simdev.queued() == 0


def _without_preload():
    import dirwake_simdev

    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    package_root = os.path.dirname(os.path.dirname(dirwake_simdev.__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env


def test_without_the_library_control_calls_say_how_to_run(simdev):
    script = "import dirwake_simdev as s\nprint(s.loaded())\ns.queue_block(b'x')\n"
    out = subprocess.run(
        [sys.executable, "-c", script],
        env=_without_preload(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert out.returncode == 1
    assert out.stdout.split() == [b"False"]
    assert b"RuntimeError" in out.stderr and b"python -m dirwake_simdev run" in out.stderr


def test_without_the_library_the_fixture_fails_the_test(simdev, tmp_path):
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(here, "conftest.py")) as f:
        (tmp_path / "conftest.py").write_text(f.read())
    (tmp_path / "test_uses_device.py").write_text("def test_it(simdev):\n    pass\n")
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rA", str(tmp_path)],
        env=_without_preload(),
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    assert out.returncode == 1, out.stdout
    assert b"needs the simulated /dev/dirwake" in out.stdout
    assert b"skipped" not in out.stdout and b" passed" not in out.stdout

"""Control of the simulated "/dev/dirwake".

The device is a library, libdirwake_simdev.so, that must be preloaded into the process under
test (``python -m dirwake_simdev run -- COMMAND...`` does it). This module scripts it: what reads
of the device return, how writes and opens are answered, and what was done to it.
"""

import ctypes
import dataclasses
import os
from typing import List, Optional

from . import records

__all__ = [
    "Entry",
    "library_path",
    "loaded",
    "queue_block",
    "queue_error",
    "set_write_error",
    "set_open_error",
    "reset",
    "clear_log",
    "log",
    "opens",
    "writes",
    "reads",
    "closes",
    "requests",
    "open_count",
    "queued",
    "mirror_backend",
    "log_dropped",
    "log_mirrored",
    "records",
    "LIBRARY_ENV",
    "MIRROR_ENV",
    "MIRROR_BACKEND_ENV",
    "LOG_LIMIT",
]

# Where library_path() looks first: a development build of the library.
LIBRARY_ENV = "DIRWAKE_SIMDEV_LIB"
# "1" in the environment of the process the library loads into turns mirror mode on: the device
# then reports real changes in the directories it is asked to watch (see the README).
MIRROR_ENV = "DIRWAKE_SIMDEV_MIRROR"
# "inotify" there makes mirror mode watch with inotify even where it could use fanotify.
MIRROR_BACKEND_ENV = "DIRWAKE_SIMDEV_MIRROR_BACKEND"
# The log keeps this many of the most recent operations (see log_dropped).
LOG_LIMIT = 16384
_LIBRARY_NAME = "libdirwake_simdev.so"
_MAX_ERRNO = 4095
_KINDS = {1: "open", 2: "write", 3: "read", 4: "close"}


class _LogEntry(ctypes.Structure):
    _fields_ = [
        ("op", ctypes.c_int32),
        ("fd", ctypes.c_int32),
        ("flags", ctypes.c_int32),
        ("mode", ctypes.c_uint32),
        ("size", ctypes.c_uint64),
        ("result", ctypes.c_int64),
        ("data_size", ctypes.c_uint64),
    ]


assert ctypes.sizeof(_LogEntry) == 40


@dataclasses.dataclass(frozen=True)
class Entry:
    """One operation on the device.

    kind: "open", "write", "read" or "close". fd: the descriptor (an open's new one, -1 when it
    failed). result: what the call returned, or -errno when it failed. flags and mode: what an
    open asked for. size: a write's byte count or a read's buffer size. data: the bytes written,
    or the bytes a read delivered.
    """

    kind: str
    fd: int
    result: int
    flags: int = 0
    mode: int = 0
    size: int = 0
    data: bytes = b""

    @property
    def errno(self) -> int:
        """The errno the call failed with, 0 when it succeeded."""
        return -self.result if self.result < 0 else 0

    @property
    def request(self) -> records.Request:
        """A write's bytes split into request fields (see records.parse_request)."""
        if self.kind != "write":
            raise ValueError("only a write carries a request, this entry is a %s" % self.kind)
        return records.parse_request(self.data)


def library_path() -> str:
    """The preload library: $DIRWAKE_SIMDEV_LIB when set, else the one installed with this
    package."""
    override = os.environ.get(LIBRARY_ENV)
    if override:
        return os.path.abspath(override)
    # An editable install keeps the built library out of the source directory this module is in;
    # the package's search path names both.
    places = [os.path.join(os.path.abspath(place), _LIBRARY_NAME) for place in __path__]
    return next((path for path in places if os.path.exists(path)), places[0])


_process = None


def _bind():
    process = ctypes.CDLL(None)
    process.dwsim_active.restype = ctypes.c_int
    if not process.dwsim_active():
        return None
    for name, res, args in (
        ("dwsim_queue_block", ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
        ("dwsim_queue_error", ctypes.c_int, [ctypes.c_int]),
        ("dwsim_set_write_error", ctypes.c_int, [ctypes.c_uint, ctypes.c_int]),
        (
            "dwsim_set_write_error_after",
            ctypes.c_int,
            [ctypes.c_uint, ctypes.c_int, ctypes.c_uint64],
        ),
        ("dwsim_set_open_error", ctypes.c_int, [ctypes.c_int]),
        ("dwsim_reset", None, []),
        ("dwsim_clear_log", None, []),
        ("dwsim_queue_length", ctypes.c_size_t, []),
        ("dwsim_open_count", ctypes.c_size_t, []),
        ("dwsim_log_length", ctypes.c_size_t, []),
        ("dwsim_log_dropped", ctypes.c_uint64, []),
        ("dwsim_log_mirrored", None, [ctypes.c_int]),
        ("dwsim_mirror_source", ctypes.c_char_p, []),
        (
            "dwsim_log_get",
            ctypes.c_int,
            [ctypes.c_size_t, ctypes.POINTER(_LogEntry), ctypes.c_void_p, ctypes.c_size_t],
        ),
    ):
        fn = getattr(process, name)
        fn.restype, fn.argtypes = res, args
    return process


def loaded() -> bool:
    """Whether the device library is preloaded in this process."""
    global _process
    if _process is None:
        try:
            _process = _bind()
        except AttributeError:  # no dwsim_active: the library is not loaded at all
            return False
    return _process is not None


def _device():
    if not loaded():
        raise RuntimeError(
            "the simulated /dev/dirwake is not loaded in this process; run the program under it "
            "with `python -m dirwake_simdev run -- COMMAND...` (or LD_PRELOAD=%s)" % library_path()
        )
    return _process


def _check(rc, what):
    if rc < 0:
        raise OSError(-rc, "%s: %s" % (what, os.strerror(-rc)))


def _errno_arg(value, allow_zero):
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("errno must be an int, not %s" % type(value).__name__)
    low = 0 if allow_zero else 1
    if not low <= value <= _MAX_ERRNO:
        raise ValueError("errno must be in %d..%d, not %d" % (low, _MAX_ERRNO, value))
    return value


def queue_block(data) -> None:
    """Queue a block that one read returns whole; b"" queues an empty block (the read returns 0
    bytes, but the descriptor is readable until then)."""
    if isinstance(data, str):
        raise TypeError("a block is bytes, not str")
    data = bytes(data)
    _check(_device().dwsim_queue_block(data, len(data)), "queue_block")


def queue_error(errno: int) -> None:
    """Queue an item that makes one read fail with errno (e.g. records.EXFULL, errno.EIO)."""
    _check(_device().dwsim_queue_error(_errno_arg(errno, False)), "queue_error")


def set_write_error(kind: int, errno: int, after: int = 0) -> None:
    """Answer every well-formed request of this kind with errno, once `after` more of them
    were accepted; 0 accepts again."""
    if not 0 <= kind <= 0xFFFF:
        raise ValueError("a request kind is 16 bits, not %r" % (kind,))
    if not isinstance(after, int) or isinstance(after, bool):
        raise TypeError("after must be an int, not %s" % type(after).__name__)
    if not 0 <= after < 1 << 64:
        raise ValueError("after must be in 0..2**64-1, not %d" % after)
    rc = _device().dwsim_set_write_error_after(kind, _errno_arg(errno, True), after)
    _check(rc, "set_write_error")


def set_open_error(errno: int) -> None:
    """Make every open of the device fail with errno; 0 lets opens succeed again."""
    _check(_device().dwsim_set_open_error(_errno_arg(errno, True)), "set_open_error")


def reset() -> None:
    """Empty the queue, forget write and open answers, clear the log. Open descriptors stay."""
    _device().dwsim_reset()


def clear_log() -> None:
    """Clear the log only."""
    _device().dwsim_clear_log()


def queued() -> int:
    """Items (blocks and errors) waiting: the script's, and those mirror mode queued for each
    descriptor (an overflow state counts as one)."""
    return _device().dwsim_queue_length()


def open_count() -> int:
    """Descriptors currently open on the device; each duplicate counts."""
    return _device().dwsim_open_count()


def mirror_backend() -> Optional[str]:
    """What mirror mode watches with: "fanotify" (records carry the pid of the process that made
    the change), "inotify" (pid 0), or None before its first watch."""
    name = _device().dwsim_mirror_source()
    return None if name is None else name.decode("ascii")


def _entry(process, index) -> Optional[Entry]:
    head = _LogEntry()
    if process.dwsim_log_get(index, ctypes.byref(head), None, 0) != 0:
        return None  # the log was cleared meanwhile
    data = b""
    if head.data_size:
        buf = ctypes.create_string_buffer(head.data_size)
        if process.dwsim_log_get(index, ctypes.byref(head), buf, head.data_size) != 0:
            return None
        data = buf.raw[: head.data_size]
    return Entry(
        kind=_KINDS[head.op],
        fd=head.fd,
        result=head.result,
        flags=head.flags,
        mode=head.mode,
        size=head.size,
        data=data,
    )


def log() -> List[Entry]:
    """The opens, writes, reads and closes of the device since the last reset, in order: the most
    recent LOG_LIMIT of them (log_dropped() counts the older ones let go)."""
    process = _device()
    entries = []
    for index in range(process.dwsim_log_length()):
        entry = _entry(process, index)
        if entry is None:
            break
        entries.append(entry)
    return entries


def log_dropped() -> int:
    """Operations the log let go, oldest first, since the last reset or clear_log()."""
    return _device().dwsim_log_dropped()


def log_mirrored(keep: bool = True) -> None:
    """Keep (or stop keeping) the bytes of the reads mirror mode serves in the log. Off by
    default and after reset(): such a read's entry has no data, its result says how many bytes
    it delivered."""
    _device().dwsim_log_mirrored(1 if keep else 0)


def _of_kind(kind):
    return [e for e in log() if e.kind == kind]


def opens() -> List[Entry]:
    return _of_kind("open")


def writes() -> List[Entry]:
    return _of_kind("write")


def reads() -> List[Entry]:
    return _of_kind("read")


def closes() -> List[Entry]:
    return _of_kind("close")


def requests() -> List[records.Request]:
    """The requests the device accepted, parsed."""
    return [e.request for e in writes() if e.result >= 0]

"""Who a process id stands for, read from /proc and kept while that process lives."""

import os
import resource
import select
import threading
from collections import OrderedDict
from typing import FrozenSet, Iterable, NamedTuple, Optional, Tuple, Union

_PROC = "/proc/"
_CACHED = 256  # processes kept
_PIDFDS = 64  # pidfds kept open at most, and never more than an eighth of the descriptor limit


class Process(NamedTuple):
    """A process as ``/proc`` tells it: ``pid``; ``name``, its command name (at most 15
    characters, as the kernel keeps it); ``exe``, the path of its executable (None where it
    cannot be read: another user's process, a kernel thread); ``uid``, the user it
    runs as (its effective user id, as the owner of ``/proc/PID``: root for a process that
    is not dumpable, such as a set-user-id program); and ``cmdline``, its arguments (empty for
    kernel threads)."""

    pid: int
    name: str
    exe: Optional[str]
    uid: int
    cmdline: Tuple[str, ...]


class _Known:
    """A cached process, with what /proc/PID/stat told when it was read: its start time in
    clock ticks after boot (with the pid, it names one process for good), parent and session;
    and its pidfd, -1 where it has none (pidfd_open missing or refused, or the cache's share
    of descriptors taken): the start time then tells whether the pid is still that process.
    Once cached, the pidfd is the cache's: polled and closed only under its lock, so that no
    look-up ever touches one that is closed."""

    __slots__ = ("process", "pidfd", "started", "ppid", "session")

    def __init__(self, process: Process, stat: Tuple[str, int, int, int]) -> None:
        self.process = process
        self.pidfd = -1
        _, self.ppid, self.session, self.started = stat


def _ended(pidfd: int) -> bool:
    # poll, as select refuses a descriptor numbered 1024 or more
    poll = select.poll()
    poll.register(pidfd, select.POLLIN)
    return bool(poll.poll(0))


def _read(path: str) -> Optional[bytes]:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        return os.read(fd, 65536)
    except OSError:
        return None
    finally:
        os.close(fd)


def _stat(pid: int) -> Optional[Tuple[str, int, int, int]]:
    """(command name, parent pid, session, start time) from /proc/PID/stat."""
    data = _read("%s%d/stat" % (_PROC, pid))
    if not data:
        return None
    # The name is in parentheses and may hold anything, parentheses and spaces included.
    open_at, close_at = data.find(b"("), data.rfind(b")")
    fields = data[close_at + 2 :].split()
    # fields[0] is the state (field 3): ppid is field 4, session 6, starttime 22.
    return (
        os.fsdecode(data[open_at + 1 : close_at]),
        int(fields[1]),
        int(fields[3]),
        int(fields[19]),
    )


def _started(pid: int) -> Optional[int]:
    stat = _stat(pid)
    return None if stat is None else stat[3]


def command_name(pid: int) -> Optional[str]:
    """The command name /proc gives the process now; None when it has ended."""
    stat = _stat(pid)
    return None if stat is None else stat[0]


def _uid(pid: int) -> Optional[int]:
    # The owner of /proc/PID: a stat, where /proc/PID/status would take four times as long.
    try:
        return os.stat("%s%d" % (_PROC, pid)).st_uid
    except OSError:
        return None


def _look(pid: int) -> Optional[_Known]:
    stat = _stat(pid)
    uid = _uid(pid) if stat is not None else None
    if stat is None or uid is None:
        return None
    try:
        exe: Optional[str] = os.readlink("%s%d/exe" % (_PROC, pid))
    except OSError:
        exe = None
    raw = _read("%s%d/cmdline" % (_PROC, pid)) or b""
    cmdline = tuple(os.fsdecode(arg) for arg in raw.split(b"\0")[:-1]) if raw else ()
    return _Known(Process(pid, stat[0], exe, uid, cmdline), stat)


def _pidfd_share() -> int:
    """How many pidfds the cache may hold: read each time, as the program may change its
    descriptor limit at run time."""
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return _PIDFDS if soft == resource.RLIM_INFINITY else min(_PIDFDS, soft // 8)


class Processes:
    """A cache of processes by pid. Up to a small share of the descriptor limit, a pidfd tells
    when a cached process has ended, with one poll for all of them, and the pidfd is closed
    then; beyond it (or without pidfds) each look-up compares the start time in /proc. Either
    way a pid taken again by a new process is never answered with the old one."""

    def __init__(self, size: int = _CACHED) -> None:
        self._size = size
        self._known: "OrderedDict[int, _Known]" = OrderedDict()
        self._lock = threading.Lock()
        self._pidfds = hasattr(os, "pidfd_open")
        self._open = 0  # pidfds held, registered or about to be
        self._epoll: Optional["select.epoll"] = None
        self._pid = os.getpid()

    def get(self, pid: int) -> Optional[_Known]:
        if self._pid != os.getpid():  # forked: the pidfds and their poll are the parent's
            self._forget_all()
        epoll = self._epoll
        if epoll is not None and epoll.poll(0):
            self._reap()
        known = self._known.get(pid)
        if known is None:
            return self._add(pid)
        if known.pidfd >= 0:
            return known
        # A pidfd opened before the start time matches is the cached process's.
        pidfd = self._open_pidfd(pid)
        if _started(pid) == known.started:
            self._keep(known, pidfd)
            return known
        with self._lock:
            self._close_pidfd(pidfd)
            if self._known.get(pid) is known:
                del self._known[pid]
                self._close(known)
        return self._add(pid)

    def _add(self, pid: int) -> Optional[_Known]:
        pidfd = self._open_pidfd(pid)
        known = _look(pid)
        if known is not None and pidfd >= 0 and _ended(pidfd):
            known = None  # ended while it was read: what was read may be another's
        if known is None or (not known.process.cmdline and known.process.exe is not None):
            # Ended; or in the middle of an exec, which sets the arguments last: told as it
            # is, and read again next time.
            with self._lock:
                self._close_pidfd(pidfd)
            return known
        with self._lock:
            old = self._known.pop(pid, None)
            if old is not None:
                self._close(old)
            self._known[pid] = known
            self._give(known, pidfd)
            while len(self._known) > self._size:
                self._close(self._known.popitem(last=False)[1])
        return known

    def _open_pidfd(self, pid: int) -> int:
        """A pidfd for pid while the cache's share of descriptors leaves room for one, else
        -1."""
        if not self._pidfds:
            return -1
        with self._lock:
            share = _pidfd_share()
            if self._open >= share:
                self._trim(share)
                return -1
            try:
                self._poll()
                # close-on-exec, as pidfd_open always makes it
                pidfd: int = os.pidfd_open(pid)  # type: ignore[attr-defined,unused-ignore]
            except OSError:  # out of descriptors, or ended: the start time tells instead
                return -1
            self._open += 1
        return pidfd

    def _keep(self, known: _Known, pidfd: int) -> None:
        """Gives a cached process that is told by its start time the pidfd opened before that
        was compared, if it is still cached without one."""
        if pidfd < 0:
            return
        with self._lock:
            if self._known.get(known.process.pid) is known and known.pidfd < 0:
                self._give(known, pidfd)
            else:
                self._close_pidfd(pidfd)

    def _give(self, known: _Known, pidfd: int) -> None:
        if pidfd >= 0:
            known.pidfd = pidfd
            self._poll().register(pidfd, select.EPOLLIN)

    def _poll(self) -> "select.epoll":
        if self._epoll is None:
            self._epoll = select.epoll()
        return self._epoll

    def _reap(self) -> None:
        """Forgets every cached process that has ended, and closes its pidfd."""
        with self._lock:
            if self._epoll is None:
                return
            ended = {fd for fd, _ in self._epoll.poll(0)}
            for pid, known in list(self._known.items()):
                if known.pidfd in ended:
                    del self._known[pid]
                    self._close(known)

    def _trim(self, share: int) -> None:
        """Closes the pidfds of the oldest entries beyond share (the limit went down): they
        are told by their start times from then on."""
        for known in self._known.values():
            if self._open <= share:
                return
            self._close(known)

    def _close(self, known: _Known) -> None:
        pidfd = known.pidfd
        if pidfd >= 0:
            known.pidfd = -1
            if self._epoll is not None:
                try:
                    self._epoll.unregister(pidfd)
                except OSError:
                    pass
            self._close_pidfd(pidfd)

    def _close_pidfd(self, pidfd: int) -> None:
        if pidfd >= 0:
            os.close(pidfd)
            self._open -= 1

    def _forget_all(self) -> None:
        with self._lock:
            for known in self._known.values():
                if known.pidfd >= 0:
                    os.close(known.pidfd)
            self._known.clear()
            self._open = 0
            if self._epoll is not None:
                self._epoll.close()
                self._epoll = None
            self._pid = os.getpid()

    def in_tree(self, pid: int, top: int) -> Optional[bool]:
        """Whether pid is top or one of its descendants; None when it cannot be told (the
        process has ended)."""
        seen = 0
        while pid > 1 and seen < 64:
            if pid == top:
                return True
            known = self.get(pid)
            if known is None:
                return None if seen == 0 else False
            pid = known.ppid
            seen += 1
        return pid == top


_cache = Processes()


def process(pid: int) -> Optional[Process]:
    """The process with this id as ``/proc`` tells it now, or None when there is none (it has
    ended, or the id is 0: not known). Kept for later calls while the process lives, and never
    mistaken for a process that takes its id later."""
    if isinstance(pid, bool) or not isinstance(pid, int):
        raise TypeError("process() takes a process id (an int), not %s" % type(pid).__name__)
    if pid < 0:
        raise ValueError("a process id is 0 or more, not %d" % pid)
    if pid == 0:
        return None
    known = _cache.get(pid)
    return None if known is None else known.process


def session_of(pid: int) -> Optional[int]:
    """The session of a process, or None when it has ended."""
    known = _cache.get(pid)
    return None if known is None else known.session


def in_tree(pid: int, top: int) -> Optional[bool]:
    return _cache.in_tree(pid, top)


def _pid_set(pids: Iterable[int], name: str) -> FrozenSet[int]:
    if isinstance(pids, (str, bytes)) or isinstance(pids, int):
        raise TypeError("%s takes a list of process ids, not a %s" % (name, type(pids).__name__))
    listed = frozenset(pids)
    for pid in listed:
        if isinstance(pid, bool) or not isinstance(pid, int):
            raise TypeError(
                "a process id in %s must be an int, not %s" % (name, type(pid).__name__)
            )
        if pid <= 0:
            raise ValueError("a process id in %s is 1 or more, not %d" % (name, pid))
    return listed


class PidFilter:
    """Which processes' events are left out: those of ignore_pids, this process (ignore_self),
    its descendants too (ignore_self="tree"), those not in only_pids. Events without a pid
    (0) are kept: what cannot be told is not left out."""

    __slots__ = ("ignored", "only", "tree")

    def __init__(
        self,
        ignore_pids: Iterable[int],
        ignore_self: Union[bool, str],
        only_pids: Optional[Iterable[int]],
    ) -> None:
        if not (isinstance(ignore_self, bool) or ignore_self == "tree"):
            raise ValueError('ignore_self is True, False or "tree", not %r' % (ignore_self,))
        ignored = set(_pid_set(ignore_pids, "ignore_pids"))
        self.tree = os.getpid() if ignore_self == "tree" else 0
        if ignore_self:
            ignored.add(os.getpid())
        self.ignored = frozenset(ignored)
        self.only = None if only_pids is None else _pid_set(only_pids, "only_pids")

    def __bool__(self) -> bool:
        return bool(self.ignored) or self.only is not None

    def drops(self, pid: int) -> bool:
        if not pid:
            return False
        if pid in self.ignored:
            return True
        if self.only is not None and pid not in self.only:
            return True
        return bool(self.tree) and _cache.in_tree(pid, self.tree) is True

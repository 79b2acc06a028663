"""Cookies: files a watcher makes and removes in a watched directory to learn that the device
has handed over every change made before (their events come after all of those), and the
filter that keeps their events from being handed out."""

import itertools
import os
import threading
from typing import Dict, Iterable, List, Set

from ._event import Event
from ._kind import Kind

#: The start of every cookie's name; the rest is ``PID-N`` (this process, a count).
COOKIE_PREFIX = ".dirwake-sync-"
# The last event a cookie makes: it is done when this comes.
COOKIE_END = Kind.UNLINK
_END_BIT = int(COOKIE_END)
_OVERFLOW_BIT = int(Kind.OVERFLOW)
_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
_ATTEMPTS = 8
_counter = itertools.count(1)


def cookie_name() -> str:
    return "%s%d-%d" % (COOKIE_PREFIX, os.getpid(), next(_counter))


class Cookies:
    """The cookies of one watcher whose events are awaited (one that timed out stays, so that
    its late events are left out too). The reading thread sifts what it read; a syncing
    thread asks whether its cookie came."""

    __slots__ = ("_waiting", "_came", "_lock")

    def __init__(self) -> None:
        self._waiting: Set[str] = set()
        self._came: Dict[str, bool] = {}  # awaited by a sync: whether it came (or was lost)
        self._lock = threading.Lock()

    def __bool__(self) -> bool:
        return bool(self._waiting)

    def make(self, directory: str) -> str:
        """Makes and removes a cookie in directory; its path, awaited from now on. A name
        taken already (someone else's file) is passed over for the next."""
        for _ in range(_ATTEMPTS):
            path = os.path.join(directory, cookie_name())
            with self._lock:
                self._waiting.add(path)
                self._came[path] = False
            try:
                os.close(os.open(path, _FLAGS, 0o600))
            except FileExistsError:
                self._forget(path)
                continue
            except BaseException:
                self._forget(path)
                raise
            try:
                os.unlink(path)
            except BaseException:  # its events are still left out when they come
                self.settle(path)
                raise
            return path
        raise FileExistsError("sync(): %d cookie names in %r are taken" % (_ATTEMPTS, directory))

    def _forget(self, path: str) -> None:
        with self._lock:
            self._waiting.discard(path)
            self._came.pop(path, None)

    def came(self, path: str) -> bool:
        """Whether the cookie's events have come (or an overflow lost them)."""
        return self._came.get(path, False)

    def settle(self, path: str) -> None:
        """Ends the sync of a cookie: one that did not come stays awaited, so that its events,
        if they come late, are not handed out."""
        with self._lock:
            self._came.pop(path, None)

    def sift(self, events: Iterable[Event]) -> List[Event]:
        """The events but the cookies' own, noting which cookies came."""
        waiting, came = self._waiting, self._came
        kept: List[Event] = []
        with self._lock:
            for event in events:
                path = event[2]
                if path in waiting:
                    if event[0] & _END_BIT:
                        waiting.discard(path)
                        if path in came:
                            came[path] = True
                else:
                    if event[0] & _OVERFLOW_BIT:  # a cookie's events may be among those lost
                        came.update((lost, True) for lost in waiting if lost in came)
                    kept.append(event)
        return kept


def writable(directories: Iterable[str]) -> List[str]:
    return [d for d in directories if os.access(d, os.W_OK | os.X_OK)]

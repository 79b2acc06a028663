"""The watcher: its watches, and the ways to read their events (a list at a time, an iterator,
and asynchronous iteration), which share one decision of what comes next and one wait loop."""

import asyncio
import errno
import functools
import inspect
import math
import numbers
import os
import sys
import threading
import time
from collections import deque
from itertools import islice
from types import TracebackType
from typing import (
    TYPE_CHECKING,
    Any,
    AsyncIterator,
    Callable,
    Deque,
    Dict,
    Iterable,
    Iterator,
    List,
    Optional,
    Set,
    Tuple,
    Type,
    TypedDict,
    TypeVar,
    Union,
)

import dirwake

from ._device import DEVICE, Device
from ._errors import os_error
from ._event import Event, flagged_type
from ._batch import ABatches, Batch, Batches, Gatherer, abatches, batches
from ._filter import DEFAULT_EXCLUDE, Exclude
from ._process import PidFilter, command_name
from ._kind import Kind
from ._state import TRACKED_KINDS, Keeper
from ._sync import COOKIE_END, Cookies, cookie_name, writable
from ._tree import _CAME, _GONE, Trees, Watch, is_file

if TYPE_CHECKING:
    from typing_extensions import Unpack

try:
    from . import _native
except ImportError:  # built without it: the module's reader and _convert do its work
    _native = None  # type: ignore[assignment]

__all__ = ["DEVICE", "PathArg", "Watcher", "awatch", "awatch_batches"]

#: What a path argument may be.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The device's record-type bits carry nothing a caller needs; these are what Kind keeps.
_KEPT_BITS = int(Kind.ALL | Kind.DIR)
_OVERFLOW_BIT = dirwake.C_WKET_OVERFLOW
_OVERFLOW_KIND = Kind.OVERFLOW
_OVERFLOW_FIELDS = (_OVERFLOW_KIND, 0, "", None)
# Kinds that leave the tree as it was: a kept state need not look at their paths again.
_UNCHANGING = int(Kind.OPEN | Kind.CLOSE | Kind.READ)
_RENAME = int(Kind.RENAME)
_ALL_BITS = 0xFFFFFFFF
# Ends a burst of events handed out (see stop()); never handed out itself.
_STOP: Any = object()
# The longest wait asked of poll() at once (it takes an int of milliseconds).
_LONGEST_WAIT_MS = 86_400_000.0
_new_event = tuple.__new__
# A cookie's name, to ask the exclude patterns about every cookie's.
_COOKIE_PROBE = cookie_name()
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
_kind_cache: Dict[int, Kind] = {}


def _check_kinds(kinds: Union[Kind, int]) -> Kind:
    if isinstance(kinds, bool) or not isinstance(kinds, int):
        raise TypeError("kinds must be a Kind, not %s" % type(kinds).__name__)
    if not kinds or kinds & ~Kind.ALL:
        raise ValueError(
            "kinds must be one or more of the event kinds (Kind.ALL), not %r" % (kinds,)
        )
    return Kind(kinds)


def _check_suffixes(suffixes: Iterable[str]) -> List[str]:
    if isinstance(suffixes, (str, bytes)):
        raise TypeError(
            "suffixes takes a list of file-name endings, not a %s: write [%r]"
            % (type(suffixes).__name__, suffixes)
        )
    listed = list(suffixes)
    for suffix in listed:
        if not isinstance(suffix, str):
            raise TypeError("a suffix must be a str, not %s" % type(suffix).__name__)
        if not suffix:
            raise ValueError("an empty suffix would leave out every file")
    return listed


def _absolute(path: Any) -> Tuple[Union[str, bytes], str]:
    """The path as the caller gave it (for error messages) and as an absolute str."""
    given = os.fspath(path)
    text = os.fsdecode(given)
    if "\0" in text:
        raise ValueError("embedded null byte in path %r" % (given,))
    if not text:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), given)
    return given, os.path.abspath(text)


def _check_timeout(timeout: Optional[float]) -> Optional[float]:
    """A time-out in seconds as a float (inf for one too long to matter), or None."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise TypeError(
            "timeout must be a number of seconds or None, not %s" % type(timeout).__name__
        )
    try:
        seconds = float(timeout)
    except OverflowError:  # an int too large for a float
        seconds = math.inf if timeout > 0 else -math.inf
    if math.isnan(seconds):
        raise ValueError("timeout must be a number of seconds, not NaN")
    if seconds < 0:
        raise ValueError("timeout must not be negative, not %r" % (timeout,))
    return seconds


def _deadline(timeout: Optional[float]) -> Optional[float]:
    seconds = _check_timeout(timeout)
    return None if seconds is None else time.monotonic() + seconds


def _wake_future(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _wake_futures(futures: List["asyncio.Future[None]"]) -> None:
    for future in futures:
        _wake_future(future)


def _runs_here(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class _Group(tuple):  # type: ignore[type-arg]
    """The events one of the module's events became on its way through the trees (itself,
    what a new directory's scan found, or nothing when a filter left it out)."""

    __slots__ = ()


def _queue_again(pending: Deque[Any], converted: Union[Event, _Group]) -> None:
    """Queues what an entry of _raw became, unless that was queued before an exception
    struck: it is then the last on the queue."""
    events = converted if type(converted) is _Group else (converted,)
    if events and (not pending or pending[-1] is not events[-1]):
        pending.extend(events)


def _event_of(record: Any, bits: int) -> Event:
    """The Event of a record from the module's reader; bits are its kind's."""
    kind = _kind_cache.get(bits)
    if kind is None:
        kind = _kind_cache[bits] = Kind(bits)
    directory = record.dir_path
    if directory and directory[-1:] != b"/":
        directory += b"/"
    prev = record.prev_path
    path = (directory + record.file_name).decode(_FS_ENCODING, _FS_ERRORS)
    prev_text = prev.decode(_FS_ENCODING, _FS_ERRORS) if prev else None
    return _new_event(Event, (kind, record.wid, path, prev_text))


def _mark(marked: Set[str], event: Event, bits: int) -> None:
    """Notes for the kept state the paths an event that changes the tree names."""
    marked.add(event[2])
    if event[3] is not None and bits & _RENAME:
        marked.add(event[3])


class Watcher:
    """Watches directories on the device and hands back their events as :class:`Event`.

    ``Watcher(*paths, kinds=Kind.DEFAULT, recursive=False, exclude=None, suffixes=(),
    read_only_opens=False, state=None, ignore_pids=(), ignore_self=False, only_pids=None,
    on_progress=None)`` opens the device and adds each path as :meth:`add` does. ``exclude``
    holds glob patterns of paths to leave out (None: ``DEFAULT_EXCLUDE``); ``suffixes``
    file-name endings that the module itself leaves out; with ``read_only_opens`` the opens and
    closes of files opened for reading only are reported too. With ``state`` (a file's path)
    the trees' state is kept there: what changed while no watcher ran, or while an overflow
    lost events, is reported as synthetic events. ``ignore_pids``, ``ignore_self`` (True: this
    process; ``"tree"``: its descendants too) and ``only_pids`` leave out events by the process
    that made them. ``on_progress`` is called with the number of directories watched so far
    each time a recursive :meth:`add` (this one's, or a later one) has watched another 1,000
    of its tree's directories, from the thread that adds; what it raises ends the add, as a
    failure does. Use it as a context manager, or call :meth:`close`.
    """

    def __init__(
        self,
        *paths: "PathArg",
        kinds: Union[Kind, int] = Kind.DEFAULT,
        recursive: bool = False,
        exclude: Optional[Iterable[str]] = None,
        suffixes: Iterable[str] = (),
        read_only_opens: bool = False,
        state: Optional["PathArg"] = None,
        ignore_pids: Iterable[int] = (),
        ignore_self: Union[bool, str] = False,
        only_pids: Optional[Iterable[int]] = None,
        on_progress: Optional[Callable[[int], None]] = None,
    ) -> None:
        self._closed = True
        self._waiters: List["asyncio.Future[None]"] = []
        self._cookies = Cookies()
        excluded = Exclude(DEFAULT_EXCLUDE if exclude is None else exclude)
        pids = PidFilter(ignore_pids, ignore_self, only_pids)
        self._pids = pids if pids else None
        self._drops = pids.drops if pids else None
        suffix_list = _check_suffixes(suffixes)
        kinds = _check_kinds(kinds)
        self._ignore_open_close = not read_only_opens
        # Read before anything is watched: a file that can't be used refuses the watcher.
        self._keeper = (
            None
            if state is None
            else Keeper(_absolute(state)[1], [_absolute(path)[1] for path in paths])
        )
        try:
            self._device = Device(suffix_list)
        except BaseException:
            if self._keeper is not None:
                self._keeper.release()
            raise
        self._fd = self._device.fd
        # The watches' tables and the conversion are changed under this lock; re-entrant, for
        # a signal handler that calls close() in the middle of a read.
        self._lock = threading.RLock()
        # What the module handed over, from the moment it did: each entry is its event, then
        # the Event (or _Group) it became, then None once that is on the pending queue.
        self._raw: List[Any] = []
        self._raw_at = 0  # where conversion goes on; never past an entry not yet None
        self._pending: Deque[Any] = deque()  # Events, and a _STOP in front after stop()
        self._error: Optional[OSError] = None
        # The command names of the processes of the events queued, noted by each read once
        # _name_writers is called.
        self._names: Optional[Dict[int, Optional[str]]] = None
        # Whether a read of the device that an exception ended kept records it took and did
        # not hand over, for the next read (by the module, or the native reader): the
        # descriptor may never become readable again to tell of them.
        self._records_kept = False
        self._stop = False
        self._closed = False
        self._loop: Optional[asyncio.AbstractEventLoop] = None  # where _waiters wait
        self._trees = Trees(self._device, excluded, self._set_error, self._root_gone, on_progress)
        self._reader = self._native_reader(suffix_list)
        try:
            for path in paths:
                self.add(path, kinds, recursive=recursive)
            if self._keeper is not None:
                self._pending.extend(self._keeper.start(self._trees.roots, excluded))
        except BaseException:
            keeper, self._keeper = self._keeper, None  # nothing of it is saved
            self.close()
            if keeper is not None:
                keeper.release()
            raise

    # -- lifecycle ------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the device and ends every iteration in progress. Closing again does
        nothing; anything else on a closed watcher raises ValueError."""
        if self._closed:
            return
        loop = self._loop
        if loop is not None:
            if not loop.is_closed() and not _runs_here(loop):
                loop.call_soon_threadsafe(self.close)
                self.stop()
                return
            self._stop_waiting_async()
            _wake_futures(self._waiters)
        self._closed = True
        self.stop()
        # A wait in another thread returns first.
        with self._device.wait_lock, self._lock:
            keeper = self._keeper
            try:
                if keeper is not None:
                    self._drain()  # what the device still holds is not handed out: kept marked
                    keeper.save([e for e in self._pending if e is not _STOP])
            finally:
                self._keeper = None
                if keeper is not None:
                    keeper.release()
                if self._reader is not None:
                    self._reader.close()
                self._device.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    def __enter__(self) -> "Watcher":
        self._check_open()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    async def __aenter__(self) -> "Watcher":
        return self.__enter__()

    async def __aexit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True) and not self._waiters:
            self.close()

    def __repr__(self) -> str:
        if self._closed:
            return "<Watcher closed>"
        return "<Watcher fd=%d paths=%r>" % (self._fd, list(self._trees.roots))

    def fileno(self) -> int:
        """The device's descriptor, readable while events wait: for selectors and poll, after
        which :meth:`read` with a time-out of 0 takes the events."""
        self._check_open()
        return self._fd

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError("operation on a closed Watcher")

    # -- watches --------------------------------------------------------------------------

    @property
    def paths(self) -> Tuple[str, ...]:
        """The directories given to :meth:`add` (absolute), in the order they were added."""
        return tuple(self._trees.roots)

    def add(
        self, path: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT, *, recursive: bool = False
    ) -> None:
        """Watches the directory ``path`` (str, bytes or os.PathLike; made absolute, links
        not resolved) for ``kinds``. With ``recursive`` its whole tree is watched, without
        following links, and followed as directories come and go. A path that is a file is
        watched by its name, through its directory, across a replace or a removal and
        re-creation (``recursive`` means nothing for it). Adding a path again replaces its
        kinds and recursion. Refusals raise OSError subclasses (FileNotFoundError,
        PermissionError, ...)."""
        self._check_open()
        given, root = _absolute(path)
        keeper = self._keeper
        file = is_file(root)
        if file and keeper is not None:
            raise NotADirectoryError(errno.ENOTDIR, "a kept state holds directories only", given)
        watch = Watch(
            root,
            _check_kinds(kinds),
            bool(recursive) and not file,
            Kind(0) if keeper is None else TRACKED_KINDS,
            file,
        )
        with self._lock:
            if keeper is not None and keeper.started:
                keeper.check_root(root, watch.recursive)
            elif keeper is not None:
                keeper.check_outside(root)  # the file's trees are checked once all are added
            self._trees.add(watch, given)
            if keeper is not None and keeper.started:
                try:
                    self._pending.extend(keeper.add_root(watch, self._trees.exclude))
                except BaseException:
                    self._trees.remove(root)
                    raise

    def remove(self, path: "PathArg") -> None:
        """Stops watching a directory given to :meth:`add` (for a recursive watch, its whole
        tree). A path that was not added raises ValueError."""
        self._check_open()
        given, root = _absolute(path)
        with self._lock:
            if root not in self._trees.roots:
                raise ValueError("not watched: %r" % (given,))
            refusal = self._trees.remove(root)
            if self._keeper is not None:
                self._keeper.state.drop_root(root)
        if refusal is not None:
            raise os_error(refusal, given) from refusal

    # -- from the device to the pending queue ---------------------------------------------

    def _wait(self, timeout_ms: Optional[float], every_root: bool = False) -> None:
        """Waits until the device or the wake-up pipe is readable, then takes what the
        device has queued, and looks at the roots whose end no watched event is sure to tell
        (every root, with every_root). The watches stay free meanwhile: add and remove do not
        wait. While another thread waits on the device, the time-out holds all the same:
        what that thread takes is pending for every reader."""
        device = self._device
        lock = device.wait_lock
        if timeout_ms is not None:
            timeout_ms = min(timeout_ms, _LONGEST_WAIT_MS)
        start = time.monotonic()
        if not lock.acquire(timeout=-1 if timeout_ms is None else timeout_ms / 1000.0):
            return
        try:
            if timeout_ms is not None:
                timeout_ms = max(0.0, timeout_ms - (time.monotonic() - start) * 1000.0)
            if self._closed:
                return
            # No wait when there is something to hand out: what another thread took while
            # this one waited for the lock, or the records an earlier read kept.
            kept = self._records_kept
            ready = device.wait(0 if kept or self._pending else timeout_ms) or kept
            with self._lock:
                if self._closed:
                    return
                if ready:
                    self._drain()
                self._check_roots(every_root)
        finally:
            lock.release()

    def _check_roots(self, every: bool) -> None:
        self._convert()  # the removal comes after what was read before it
        self._pending.extend(self._trees.check_roots(every))

    def _root_gone(self, root: str) -> None:
        if self._keeper is not None:
            self._keeper.state.drop_root(root)

    def _native_reader(self, suffixes: List[str]) -> Optional["_native.Reader"]:
        """The package's own reader of the device, when it is built: it makes the Events
        itself, routes those that need no Python and applies the process filter (the module's
        reader and _convert are its fallback and model)."""
        if _native is None:
            return None
        watches, roots, patterns = self._trees.tables()
        return _native.Reader(
            self._fd,
            dirwake.CyDirwakeError,
            self._ignore_open_close,
            suffixes,
            Event,
            Kind,
            Event(_OVERFLOW_KIND, 0, "", None),
            _FS_ENCODING,
            _FS_ERRORS,
            watches,
            roots,
            patterns,
            DEVICE,
            (_KEPT_BITS, _GONE, _CAME),
            self._pids,
            flagged_type,
        )

    def _name_writers(self) -> Dict[int, Optional[str]]:
        """From now on each read notes, by pid, the command name of the process of each event
        it queues as /proc tells it when the record is read (None: the process had ended by
        then); returns those notes. They are cleared by a read that finds nothing queued, so
        that they hold one entry at most per event not yet handed out."""
        if self._names is None:
            self._names = {}
        return self._names

    def _drain(self) -> None:
        if self._names and not self._pending:
            self._names.clear()
        self._records_kept = True
        if self._cookies:
            self._read_past_cookies()
        else:
            self._read_onto(self._pending)
        self._records_kept = False

    def _read_onto(self, pending: Deque[Any]) -> None:
        if self._reader is not None:
            self._read_natively(self._reader, pending)
        else:
            self._receive(pending)

    def _read_past_cookies(self) -> None:
        """Reads while a sync awaits a cookie: what was read is queued once the cookies'
        own events are taken out, so that no other reader sees them meanwhile."""
        arrived: Deque[Any] = deque()
        try:
            self._read_onto(arrived)
        finally:
            self._pending.extend(self._cookies.sift(arrived))

    def _receive(self, pending: Deque[Any]) -> None:
        self._convert(pending)  # what an exception left half done comes first
        self._raw_at = 0
        raw: List[Any] = []
        self._raw = raw
        # The module appends to the watcher's own list: what it hands over is kept even when
        # an exception ends the call. Its error comes after the events before it.
        self._device.receive(raw, self._ignore_open_close, self._set_error)
        self._convert(pending)

    def _read_natively(self, reader: "_native.Reader", pending: Deque[Any]) -> None:
        """What the device has queued, as Events on pending. Records read and not handed
        over when an exception ends the read come first the next time."""
        trees = self._trees
        keeper = self._keeper
        routing = trees.routing and not self._closed
        route = functools.partial(self._route_onto, pending) if routing else None
        after_overflow = (
            functools.partial(self._catch_up_onto, pending)
            if routing or keeper is not None
            else None
        )
        # unrouted with a kept state: the kinds only the state asked for are left out
        kinds = trees.kinds_mask if keeper is not None and not routing else _ALL_BITS
        follow = functools.partial(self._follow_onto, pending) if routing else None
        error = reader.read(
            pending.append,
            route,
            after_overflow,
            None if keeper is None else keeper.marked,
            _UNCHANGING,
            kinds,
            follow,
            self._names,
        )
        if error is not None:
            # Reported after the events the device handed over before it failed.
            self._set_error(error)

    def _route_onto(self, pending: Deque[Event], event: Event, bits: int) -> None:
        pending.extend(self._trees.route(event, bits))

    def _follow_onto(self, pending: Deque[Event], event: Event, bits: int) -> None:
        pending.extend(self._trees.follow(event, bits))

    def _catch_up_onto(self, pending: Deque[Any]) -> None:
        pending.extend(self._catch_up())

    def _catch_up(self) -> List[Event]:
        """Catches up, after an overflow, with what the lost events stood for: the trees'
        watches, and the kept state's changes (returned)."""
        trees = self._trees
        if trees.routing and not self._closed:
            trees.resync()
        # the ends of roots may be among what was lost
        ended = [] if self._closed else trees.check_roots(True)
        keeper = self._keeper
        if keeper is None:
            return ended
        if self._closed:
            keeper.lost = True  # closing: nobody is told now, so the next start finds them
            return []
        return ended + keeper.rescan(trees.roots)

    def _set_error(self, error: OSError) -> None:
        if self._error is None:
            self._error = error

    def _finish(self) -> None:
        """Completes a conversion that an exception (a signal handler's) interrupted."""
        with self._lock:
            self._convert()

    def _convert(self, pending: Optional[Deque[Any]] = None) -> None:
        """Turns the module's events in _raw into Events on the pending queue, in order.
        Each entry is replaced by what it became (an Event, or a _Group) before that is
        queued, and by None after, so that wherever an exception strikes, each is queued once:
        at most the last entry queued is not yet None, and its events are then the last on
        the queue."""
        raw = self._raw
        end = len(raw)
        at = self._raw_at
        if at >= end:
            return
        if pending is None:
            pending = self._pending
        keeper = self._keeper
        marked = None if keeper is None else keeper.marked
        routing = self._trees.routing and not self._closed
        # unrouted with a kept state: the kinds only the state asked for are left out here
        kinds = self._trees.kinds_mask if marked is not None and not routing else None
        handed_out = self._hand_out(routing, kinds)
        names = self._names
        named: Set[int] = set()  # the processes whose names this conversion noted
        while at < end:
            item = raw[at]
            of = type(item)
            if item is None:
                pass
            elif of is Event or of is _Group:  # converted, and maybe queued already
                _queue_again(pending, item)
            elif (mask := item.mask) & _OVERFLOW_BIT:
                overflow = _new_event(Event, _OVERFLOW_FIELDS)
                raw[at] = group = _Group((overflow, *self._catch_up()))
                pending.extend(group)
            else:
                bits = mask & _KEPT_BITS
                event = _event_of(item, bits)
                if names is not None and event[1] and event[1] not in named:
                    named.add(event[1])
                    names[event[1]] = command_name(event[1])
                if marked is not None and not bits & _UNCHANGING:
                    _mark(marked, event, bits)
                raw[at] = out = handed_out(event, bits)
                if type(out) is _Group:
                    pending.extend(out)
                elif out is not None:
                    pending.append(out)
            raw[at] = None
            at += 1
        self._raw_at = at

    def _hand_out(
        self, routing: bool, kinds: Optional[int]
    ) -> Callable[[Event, int], Union[Event, _Group, None]]:
        """The step that decides what of an event is handed out: itself, what routing made of
        it, or nothing (left out by the process that made it, or of kinds only a kept state
        asked for). Made once for each conversion, with what it looks at bound."""
        drops = self._drops
        route = self._trees.route
        follow = self._trees.follow

        def handed_out(event: Event, bits: int) -> Union[Event, _Group, None]:
            if drops is not None and drops(event[1]):
                # The trees follow it all the same; its scan's finds go too, not a root's end.
                return _Group(follow(event, bits)) if routing else None
            if routing:
                return _Group(route(event, bits))
            return event if kinds is None or bits & kinds else None

        return handed_out

    # -- what comes next, for every way of reading ----------------------------------------

    def _get(self) -> Optional[bool]:
        """What a reader does next: True, hand out the pending events; False, end (after
        :meth:`stop`, which this takes, or :meth:`close`); None, wait for the device. The
        device's error is raised here, once the events before it are handed out."""
        if self._raw_at < len(self._raw):
            self._finish()
        if self._stop:
            self._stop = False
            pending = self._pending
            if pending and pending[0] is _STOP:
                pending.popleft()
            return False
        if self._pending:
            return True
        if self._closed:
            return False
        error = self._error
        if error is not None:
            self._error = None
            raise error
        keeper = self._keeper
        if keeper is not None and time.monotonic() >= keeper.due:
            return self._save_state(keeper)
        return None

    def _waits(
        self, deadline: Optional[float], answer: List[Optional[bool]]
    ) -> Iterator[Optional[float]]:
        """The wait loop of every way of reading, once _get() has said to wait: yields each
        wait, in seconds (None: without limit), for the caller to make in its own way (_ready
        in this thread, _aready on the event loop), then puts _get()'s next answer other than
        None in answer, or None once the deadline has passed."""
        while True:
            if deadline is None:
                yield None
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    answer.append(self._at_deadline())
                    return
                yield left
            ready = self._get()
            if ready is not None:
                answer.append(ready)
                return

    def _at_deadline(self) -> Optional[bool]:
        """What _get() says once a reader's time has run out: the device is read and every
        root looked at first, for a device that tells no end of a root (a removal found
        there comes after the events read before it)."""
        self._wait(0, every_root=True)
        return self._get()

    def _ready(self, deadline: Optional[float]) -> Optional[bool]:
        """What _get() says other than to wait, each wait made in this thread; None once the
        deadline has passed."""
        ready = self._get()
        if ready is not None:
            return ready
        answer: List[Optional[bool]] = []
        for seconds in self._waits(deadline, answer):
            self._wait(None if seconds is None else seconds * 1000.0)
        return answer[0]

    async def _aready(self, deadline: Optional[float]) -> Optional[bool]:
        """_ready on the event loop, once _get() has said to wait: the callers ask _get()
        first, so that no coroutine is made while events are pending."""
        answer: List[Optional[bool]] = []
        for seconds in self._waits(deadline, answer):
            if not self._records_kept:  # else an earlier read kept records: no need to wait
                await self._readable(seconds)
            self._wait(0)
        return answer[0]

    def _save_state(self, keeper: Keeper) -> Optional[bool]:
        """A save that is due, made when everything the device had is handed out: what it
        still queues is read first (True: hand that out; the save waits for the next time),
        so that a change whose event is still queued is not looked at before its event is
        read. Overdue by a whole interval, it is made all the same."""
        device = self._device
        if not device.wait_lock.acquire(blocking=False):
            return None  # another thread waits on the device; it saves
        try:
            with self._lock:
                if self._keeper is not keeper or self._closed:
                    return None
                self._drain()
                pending = [e for e in self._pending if e is not _STOP]
                if pending and not keeper.overdue():
                    return True
                keeper.save_when_due(pending)
                return True if pending else None
        finally:
            device.wait_lock.release()

    def _wake_fd(self) -> int:
        """A descriptor whose every byte written makes a wait of this watcher's return (the
        next wait, if none is going on); for signal.set_wakeup_fd."""
        return self._device.wake_fd

    def stop(self) -> None:
        """Ends the iteration that is running (or, if none is, the next one), and makes a
        :meth:`read` that waits return at once. Safe from another thread and from a signal
        handler. Events not yet handed out stay for the next read."""
        self._stop = True
        pending = self._pending
        if not pending or pending[0] is not _STOP:
            pending.appendleft(_STOP)  # ends a burst being handed out (see _events)
        self._device.wake()

    def read(self, timeout: Optional[float] = None) -> List[Event]:
        """Waits up to ``timeout`` seconds (None: without limit) for the first event, then
        returns it with every event already queued, without waiting again. Returns an empty
        list when the time runs out or :meth:`stop` is called."""
        self._check_open()
        deadline = _deadline(timeout)
        if self._raw_at < len(self._raw):
            self._finish()
        pending = self._pending
        if pending or self._ready(deadline) is None:
            self._wait(0)  # and what the device has now, without waiting
        if pending and pending[0] is _STOP:
            pending.popleft()  # the stop stays for the iteration it is meant for
        events: List[Event] = []
        try:
            events += iter(pending.popleft, _STOP)  # all in one step, nothing left halfway
        except IndexError:
            pass
        return events

    def __iter__(self) -> Iterator[Event]:
        """Yields each event as soon as the device has it, until :meth:`stop` or
        :meth:`close`."""
        return self.events()

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Iterates as ``for event in watcher`` does; with ``timeout``, for at most that many
        seconds: after it, nothing more is yielded (what is left stays for the next read)."""
        self._check_open()
        return self._events(_deadline(timeout))

    def _events(self, deadline: Optional[float]) -> Iterator[Event]:
        while self._ready(deadline):
            if deadline is None:
                burst: Iterator[Event] = iter(self._pending.popleft, _STOP)
            elif time.monotonic() < deadline:
                burst = islice(iter(self._pending.popleft, _STOP), 1)
            else:
                return
            try:
                # Each event goes from the queue to the caller within one instruction,
                # which no exception can split; a _STOP ends the burst.
                yield from burst
            except IndexError:  # the queue ran empty
                pass

    # -- sync -----------------------------------------------------------------------------

    def sync(self, timeout: Optional[float] = None) -> None:
        """Returns once every change made before the call has been read off the device and
        queued (a following ``read(0)`` returns its events), or raises TimeoutError after
        ``timeout`` seconds (None: no limit). It makes and removes a cookie file in a watched
        directory and waits for the cookie's own events, which are never handed out."""
        self._check_open()
        deadline = _deadline(timeout)
        cookie = self._cookies.make(self._sync_directory())
        try:
            while not self._cookies.came(cookie):
                self._wait_for_cookie(cookie, self._time_left(deadline, timeout))
        finally:
            self._cookies.settle(cookie)

    async def async_sync(self, timeout: Optional[float] = None) -> None:
        """:meth:`sync` on the running event loop."""
        self._check_open()
        deadline = _deadline(timeout)
        cookie = self._cookies.make(self._sync_directory())
        try:
            while not self._cookies.came(cookie):
                seconds = self._time_left(deadline, timeout)
                if not self._records_kept:
                    await self._readable(seconds)
                self._wait(0)
                self._check_open()
        finally:
            self._cookies.settle(cookie)

    def _sync_directory(self) -> str:
        """A watched root the cookie can be made in, whose watch reports the cookie's end."""
        with self._lock:
            if self._drops is not None and self._drops(os.getpid()):
                raise ValueError(
                    "sync() needs this process's own events, which the watcher's process "
                    "filter leaves out"
                )
            roots = self._trees.roots
            watched = [r for r, w in roots.items() if w.kinds & COOKIE_END and not w.is_file]
            if not watched:
                raise ValueError("sync() needs a directory watched for Kind.%s" % COOKIE_END.name)
            hidden = self._trees.hidden
            shown = [r for r in watched if not hidden(os.path.join(r, _COOKIE_PROBE))]
            if not shown:
                raise ValueError("sync(): the exclude patterns leave out the cookie's name")
        usable = writable(shown)
        if not usable:
            raise PermissionError(
                errno.EACCES, "sync() needs a watched directory this process can write", shown[0]
            )
        return usable[0]

    @staticmethod
    def _time_left(deadline: Optional[float], timeout: Optional[float]) -> Optional[float]:
        if deadline is None:
            return None
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("sync(): the device did not report the cookie in %r s" % timeout)
        return left

    def _wait_for_cookie(self, cookie: str, seconds: Optional[float]) -> None:
        """One wait of sync: reads the device unless the cookie came meanwhile (another
        thread's read may take it)."""
        lock = self._device.wait_lock
        if not lock.acquire(timeout=-1 if seconds is None else seconds):
            return
        try:
            self._check_open()
            if self._cookies.came(cookie):
                return
            kept = self._records_kept
            wait_ms = None if seconds is None else min(seconds * 1000.0, _LONGEST_WAIT_MS)
            if self._device.wait(0 if kept else wait_ms) or kept:
                with self._lock:
                    self._check_open()
                    self._drain()
        finally:
            lock.release()

    # -- batches --------------------------------------------------------------------------

    def batches(self, debounce: float = 0.05, max_wait: float = 1.0) -> Batches:
        """Yields the events as batches, each folded into one :class:`Change` per path, handed
        over once the watcher has been quiet for ``debounce`` seconds or ``max_wait`` seconds
        after the batch's first event, whichever comes first; until :meth:`stop` or
        :meth:`close` (what was gathered is handed over first). Its ``sync()`` gathers every
        change made before it."""
        self._check_open()
        gatherer = self._gatherer(debounce, max_wait)
        steps = batches(self._take, gatherer, self._read_ahead)
        return Batches(steps, functools.partial(self._sync_into, gatherer))

    def abatches(self, debounce: float = 0.05, max_wait: float = 1.0) -> ABatches:
        """:meth:`batches` on the running event loop: ``async for batch in
        watcher.abatches()``."""
        self._check_open()
        gatherer = self._gatherer(debounce, max_wait)
        steps = abatches(self._atake, gatherer, self._read_ahead)
        return ABatches(steps, functools.partial(self._async_sync_into, gatherer))

    def _sync_into(self, gatherer: Gatherer, timeout: Optional[float]) -> bool:
        self.sync(timeout)
        return self._gather_queued(gatherer)

    async def _async_sync_into(self, gatherer: Gatherer, timeout: Optional[float]) -> bool:
        await self.async_sync(timeout)
        return self._gather_queued(gatherer)

    def _gather_queued(self, gatherer: Gatherer) -> bool:
        """Adds what is queued to the gatherer, as its next read would (a stop stays for it)."""
        if self._raw_at < len(self._raw):
            self._finish()
        gatherer.add(self._take_pending(), time.monotonic())
        return gatherer.gathering

    def _gatherer(self, debounce: float, max_wait: float) -> Gatherer:
        return Gatherer(debounce, max_wait, self._trees.hidden, self._trees.outside)

    def _read_ahead(self) -> None:
        """What the device has queued, onto the pending queue, without waiting: while a batch
        is made, so that the device's queue does not fill meanwhile."""
        self._wait(0)

    def _take_pending(self) -> List[Event]:
        self._wait(0)  # and whatever the device has now
        events = list(self._pending)
        self._pending.clear()
        if events and events[0] is _STOP:  # stop() came meanwhile: it ends the next _get
            del events[0]
        return events

    def _take(self, timeout: Optional[float]) -> Optional[List[Event]]:
        """What came within timeout seconds (None: no limit), or None once stopped."""
        return self._taken(self._ready(_deadline(timeout)))

    async def _atake(self, timeout: Optional[float]) -> Optional[List[Event]]:
        ready = self._get()
        if ready is None:
            ready = await self._aready(_deadline(timeout))
        return self._taken(ready)

    def _taken(self, ready: Optional[bool]) -> Optional[List[Event]]:
        if ready:
            return self._take_pending()
        return None if ready is False else []

    # -- asyncio --------------------------------------------------------------------------

    def __aiter__(self) -> "Watcher":
        self._check_open()
        return self

    async def __anext__(self) -> Event:
        event = await self._anext(None)
        if event is None:
            raise StopAsyncIteration
        return event

    def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """Iterates as ``async for event in watcher`` does; with ``timeout``, for at most that
        many seconds."""
        self._check_open()
        return self._aevents(_deadline(timeout))

    async def _aevents(self, deadline: Optional[float]) -> AsyncIterator[Event]:
        while True:
            event = await self._anext(deadline)
            if event is None:
                return
            yield event

    async def _anext(self, deadline: Optional[float]) -> Optional[Event]:
        """The next event, or None when the iteration ends."""
        while True:
            ready = self._get()
            if ready is None:
                ready = await self._aready(deadline)
            if not ready:
                return None
            if deadline is not None and time.monotonic() >= deadline:
                return None
            try:
                event = self._pending.popleft()
            except IndexError:  # another consumer took it
                continue
            if event is not _STOP:
                return event  # type: ignore[no-any-return]

    async def _readable(self, timeout: Optional[float]) -> None:
        """Waits on the running loop until the device or the wake-up pipe is readable, or
        timeout seconds pass. Every task waiting on the watcher is woken together."""
        loop = asyncio.get_running_loop()
        if self._loop is not None and self._loop is not loop:
            raise RuntimeError(
                "this Watcher is read on another event loop already; read it on one loop at a time"
            )
        future: "asyncio.Future[None]" = loop.create_future()
        waiters = self._waiters
        if not waiters:
            self._loop = loop
            self._device.add_readers(loop, _wake_futures, waiters)
        waiters.append(future)
        timer = None if timeout is None else loop.call_later(timeout, _wake_future, future)
        try:
            await future
        finally:
            if timer is not None:
                timer.cancel()
            if future in waiters:
                waiters.remove(future)
            if not waiters:
                self._stop_waiting_async()

    def _stop_waiting_async(self) -> None:
        loop = self._loop
        self._loop = None
        if loop is not None and not loop.is_closed():
            self._device.remove_readers(loop)


async def _stop_when_set(stop_event: asyncio.Event, watcher: Watcher) -> None:
    await stop_event.wait()
    watcher.stop()


class _Options(TypedDict, total=False):
    """The options of :class:`Watcher`, which the asynchronous helpers pass on to it."""

    kinds: Union[Kind, int]
    recursive: bool
    exclude: Optional[Iterable[str]]
    suffixes: Iterable[str]
    read_only_opens: bool
    state: Optional["PathArg"]
    ignore_pids: Iterable[int]
    ignore_self: Union[bool, str]
    only_pids: Optional[Iterable[int]]
    on_progress: Optional[Callable[[int], None]]


_Helper = TypeVar("_Helper", bound=Callable[..., Any])


def _takes_watcher_options(helper: _Helper) -> _Helper:
    """Shows a helper's ``**options`` as the Watcher's own options (with their defaults) to
    inspect.signature and help(); a name of _Options that Watcher does not take fails here."""
    own = inspect.signature(helper)
    options = inspect.signature(Watcher).parameters
    parameters = [p for p in own.parameters.values() if p.kind is not p.VAR_KEYWORD]
    parameters += [options[name] for name in _Options.__annotations__]
    setattr(helper, "__signature__", own.replace(parameters=parameters))
    return helper


@_takes_watcher_options
async def awatch(
    *paths: "PathArg",
    timeout: Optional[float] = None,
    stop_event: Optional[asyncio.Event] = None,
    **options: "Unpack[_Options]",
) -> AsyncIterator[Event]:
    """Watches the paths (as :class:`Watcher` does, with its options) and yields each event
    on the running event loop; the watcher is closed when the iteration ends or is
    cancelled. It ends after ``timeout`` seconds, and when ``stop_event`` (an asyncio.Event)
    is set."""
    deadline = _deadline(timeout)
    with Watcher(*paths, **options) as watcher:
        stopper = None
        if stop_event is not None:
            stopper = asyncio.ensure_future(_stop_when_set(stop_event, watcher))
        try:
            while stop_event is None or not stop_event.is_set():
                event = await watcher._anext(deadline)
                if event is None:
                    return
                yield event
        finally:
            if stopper is not None:
                stopper.cancel()


@_takes_watcher_options
async def awatch_batches(
    *paths: "PathArg", debounce: float = 0.05, max_wait: float = 1.0, **options: "Unpack[_Options]"
) -> AsyncIterator[Batch]:
    """Watches the paths (as :class:`Watcher` does, with its options) and yields their
    batches (as :meth:`Watcher.abatches` does) on the running event loop; the watcher is
    closed when the iteration ends or is cancelled."""
    with Watcher(*paths, **options) as watcher:
        async for batch in watcher.abatches(debounce, max_wait):
            yield batch

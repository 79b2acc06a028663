"""The watcher: its watches, and the ways to read their events (a list at a time, an iterator,
and asynchronous iteration), which share one decision of what comes next."""

import asyncio
import os
import sys
import threading
import time
from collections import deque
from types import TracebackType
from typing import (Any, AsyncIterator, Deque, Dict, Iterable, Iterator, List, Optional, Tuple,
                    Type, Union)

import dirwake

from ._device import DEVICE, Device
from ._errors import os_error
from ._event import Event
from ._batch import Batch, Gatherer, abatches, batches
from ._filter import DEFAULT_EXCLUDE, Exclude
from ._process import PidFilter
from ._kind import Kind
from ._state import TRACKED_KINDS, Keeper
from ._tree import Trees, Watch

__all__ = ["DEVICE", "PathArg", "Watcher", "awatch", "awatch_batches"]

#: What a path argument may be.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The device's record-type bits carry nothing a caller needs; these are what Kind keeps.
_KEPT_BITS = int(Kind.ALL | Kind.DIR)
_OVERFLOW_BIT = dirwake.C_WKET_OVERFLOW
_OVERFLOW_EVENT = Event(Kind.OVERFLOW, 0, "", None)
# Kinds that leave the tree as it was: a kept state need not look at their paths again.
_UNCHANGING = int(Kind.OPEN | Kind.CLOSE | Kind.READ)
_RENAME = int(Kind.RENAME)
_new_event = tuple.__new__
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
_kind_cache: Dict[int, Kind] = {}


def _check_kinds(kinds: Union[Kind, int]) -> Kind:
    if isinstance(kinds, bool) or not isinstance(kinds, int):
        raise TypeError("kinds must be a Kind, not %s" % type(kinds).__name__)
    if not kinds or kinds & ~Kind.ALL:
        raise ValueError("kinds must be one or more of the event kinds (Kind.ALL), "
                         "not %r" % (kinds,))
    return Kind(kinds)


def _check_suffixes(suffixes: Iterable[str]) -> List[str]:
    if isinstance(suffixes, (str, bytes)):
        raise TypeError("suffixes takes a list of file-name endings, not a %s: write [%r]"
                        % (type(suffixes).__name__, suffixes))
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
    return given, os.path.abspath(text)


def _wake_future(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def _runs_here(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


class Watcher:
    """Watches directories on the device and hands back their events as :class:`Event`.

    ``Watcher(*paths, kinds=Kind.DEFAULT, recursive=False, exclude=None, suffixes=(),
    read_only_opens=False, state=None, ignore_pids=(), ignore_self=False, only_pids=None)``
    opens the device and adds each path as :meth:`add` does. ``exclude`` holds glob patterns of
    paths to leave out (None: ``DEFAULT_EXCLUDE``); ``suffixes`` file-name endings that the
    module itself leaves out; with ``read_only_opens`` the opens and closes of files opened for
    reading only are reported too. With ``state`` (a file's path) the trees' state is kept
    there: what changed while no watcher ran, or while an overflow lost events, is reported as
    synthetic events. ``ignore_pids``, ``ignore_self`` (True: this process; ``"tree"``: its
    descendants too) and ``only_pids`` leave out events by the process that made them. Use it
    as a context manager, or call :meth:`close`.
    """

    def __init__(self, *paths: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT,
                 recursive: bool = False, exclude: Optional[Iterable[str]] = None,
                 suffixes: Iterable[str] = (), read_only_opens: bool = False,
                 state: Optional["PathArg"] = None, ignore_pids: Iterable[int] = (),
                 ignore_self: Union[bool, str] = False,
                 only_pids: Optional[Iterable[int]] = None) -> None:
        self._closed = True
        excluded = Exclude(DEFAULT_EXCLUDE if exclude is None else exclude)
        pids = PidFilter(ignore_pids, ignore_self, only_pids)
        self._drops = pids.drops if pids else None
        suffix_list = _check_suffixes(suffixes)
        kinds = _check_kinds(kinds)
        self._ignore_open_close = not read_only_opens
        # Read before anything is watched: a file that can't be used refuses the watcher.
        self._keeper = None if state is None else Keeper(_absolute(state)[1])
        self._device = Device(suffix_list)
        self._fd = self._device.fd
        # The watches' tables are changed under this lock; re-entrant, for a signal handler
        # that calls close() in the middle of a read.
        self._lock = threading.RLock()
        self._pending: Deque[Event] = deque()
        self._error: Optional[OSError] = None
        self._stop = False
        self._closed = False
        self._async: Optional[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = None
        self._trees = Trees(self._device, excluded, self._set_error)
        try:
            for path in paths:
                self.add(path, kinds, recursive=recursive)
            if self._keeper is not None:
                self._pending.extend(self._keeper.start(self._trees.roots, excluded))
        except BaseException:
            self._keeper = None  # nothing of it is saved
            self.close()
            raise

    # -- lifecycle ------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the device and ends any iteration in progress. Closing again does nothing;
        anything else on a closed watcher raises ValueError."""
        if self._closed:
            return
        waiting = self._async
        if waiting is not None:
            loop, future = waiting
            if not loop.is_closed() and not _runs_here(loop):
                loop.call_soon_threadsafe(self.close)
                self.stop()
                return
            self._stop_waiting_async()
            _wake_future(future)
        self._closed = True
        self.stop()
        # A wait in another thread returns first.
        with self._device.wait_lock, self._lock:
            keeper = self._keeper
            try:
                if keeper is not None:
                    self._drain()  # what the device still holds is not handed out: kept marked
                    keeper.save(self._pending)
            finally:
                self._keeper = None
                self._device.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._closed

    def __enter__(self) -> "Watcher":
        self._check_open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    async def __aenter__(self) -> "Watcher":
        return self.__enter__()

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True) and self._async is None:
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

    def add(self, path: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT, *,
            recursive: bool = False) -> None:
        """Watches the directory ``path`` (str, bytes or os.PathLike; made absolute, links
        not resolved) for ``kinds``. With ``recursive`` its whole tree is watched, without
        following links, and followed as directories come and go. Adding a path again
        replaces its kinds and recursion. Refusals raise OSError subclasses
        (FileNotFoundError, NotADirectoryError, PermissionError, ...)."""
        self._check_open()
        given, root = _absolute(path)
        keeper = self._keeper
        watch = Watch(root, _check_kinds(kinds), bool(recursive),
                      Kind(0) if keeper is None else TRACKED_KINDS)
        with self._lock:
            if keeper is not None and keeper.started:
                keeper.check_root(root, watch.recursive)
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

    def _wait(self, timeout_ms: Optional[float]) -> None:
        """Waits until the device or the wake-up pipe is readable, then takes what the
        device has queued. The watches stay free meanwhile: add and remove do not wait."""
        device = self._device
        with device.wait_lock:
            if self._closed:
                return
            ready = device.wait(timeout_ms)
            with self._lock:
                if ready and not self._closed:
                    self._drain()

    def _drain(self) -> None:
        raw: List[Any] = []
        try:
            # Reported after the events the device handed over before it failed.
            failed = self._device.receive(raw, self._ignore_open_close)
            if failed is not None:
                self._set_error(failed)
        finally:
            self._accept(raw)

    def _set_error(self, error: OSError) -> None:
        if self._error is None:
            self._error = error

    def _accept(self, raw: List[Any]) -> None:
        """Turns the module's events into Events, in order, on the pending queue."""
        out = self._pending
        append = out.append
        trees = self._trees
        routing = trees.routing
        drops = self._drops
        kinds = _kind_cache
        decode = bytes.decode
        encoding, errors = _FS_ENCODING, _FS_ERRORS
        new = _new_event
        keeper = self._keeper
        marked = None if keeper is None else keeper.marked
        for item in raw:
            mask = item.mask
            if mask & _OVERFLOW_BIT:
                append(_OVERFLOW_EVENT)
                if routing:
                    trees.resync()
                if keeper is not None:
                    # the changes the lost events stood for
                    out.extend(keeper.rescan(trees.roots))
                continue
            bits = mask & _KEPT_BITS
            kind = kinds.get(bits)
            if kind is None:
                kind = kinds[bits] = Kind(bits)
            directory = item.dir_path
            if directory and directory[-1:] != b"/":
                directory += b"/"
            prev = item.prev_path
            path = decode(directory + item.file_name, encoding, errors)
            prev_text = decode(prev, encoding, errors) if prev else None
            event = new(Event, (kind, item.wid, path, prev_text))
            if marked is not None and not bits & _UNCHANGING:
                marked.add(path)
                if prev_text is not None and bits & _RENAME:
                    marked.add(prev_text)
            if drops is not None and drops(event[1]):
                if routing:  # the trees follow it all the same, the scan's finds left out too
                    trees.route(event, bits, deque())
                continue
            if routing:
                trees.route(event, bits, out)
            else:
                append(event)

    # -- what comes next, for every way of reading ----------------------------------------

    def _get(self) -> Optional[bool]:
        """What a reader does next: True, hand out the first pending event; False, end (after
        :meth:`stop`, which this takes, or :meth:`close`); None, wait for the device. The
        device's error is raised here, once the events before it are handed out."""
        if self._pending and not self._stop:
            return True
        if self._stop:
            self._stop = False
            return False
        if self._closed:
            return False
        error = self._error
        if error is not None:
            self._error = None
            raise error
        keeper = self._keeper
        if keeper is not None and time.monotonic() >= keeper.due:
            with self._lock:
                if not self._pending and self._keeper is keeper:
                    keeper.save(())
        return None

    def stop(self) -> None:
        """Ends the iteration that is running (or, if none is, the next one), and makes a
        :meth:`read` that waits return at once. Safe from another thread and from a signal
        handler. Events not yet handed out stay for the next read."""
        self._stop = True
        self._device.wake()

    def read(self, timeout: Optional[float] = None) -> List[Event]:
        """Waits up to ``timeout`` seconds (None: without limit) for the first event, then
        returns it with every event already queued, without waiting again. Returns an empty
        list when the time runs out or :meth:`stop` is called."""
        self._check_open()
        if self._pending:
            self._wait(0)
        else:
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while self._get() is None:
                if deadline is None:
                    self._wait(None)
                    continue
                left = deadline - time.monotonic()
                self._wait(max(0.0, left) * 1000.0)
                if left <= 0:
                    break
        events = list(self._pending)
        self._pending.clear()
        return events

    def __iter__(self) -> Iterator[Event]:
        """Yields each event as soon as the device has it, until :meth:`stop` or
        :meth:`close`."""
        self._check_open()
        return self._events()

    def _events(self) -> Iterator[Event]:
        pending = self._pending
        while True:
            ready = self._get()
            if ready:
                # _get's answer holds until the queue is empty or stop() is called: the burst
                # is handed out without asking again, which costs a call per event.
                while pending and not self._stop:
                    yield pending.popleft()
            elif ready is None:
                self._wait(None)
            else:
                return

    # -- batches --------------------------------------------------------------------------

    def batches(self, debounce: float = 0.05, max_wait: float = 1.0) -> Iterator[Batch]:
        """Yields the events as batches, each folded into one :class:`Change` per path, handed
        over once the watcher has been quiet for ``debounce`` seconds or ``max_wait`` seconds
        after the batch's first event, whichever comes first; until :meth:`stop` or
        :meth:`close` (what was gathered is handed over first)."""
        self._check_open()
        return batches(self._take, self._gatherer(debounce, max_wait))

    def abatches(self, debounce: float = 0.05, max_wait: float = 1.0) -> AsyncIterator[Batch]:
        """:meth:`batches` on the running event loop: ``async for batch in
        watcher.abatches()``."""
        self._check_open()
        return abatches(self._atake, self._gatherer(debounce, max_wait))

    def _gatherer(self, debounce: float, max_wait: float) -> Gatherer:
        return Gatherer(debounce, max_wait, self._trees.hidden)

    def _take_pending(self) -> List[Event]:
        self._wait(0)  # and whatever the device has now
        events = list(self._pending)
        self._pending.clear()
        return events

    def _take(self, timeout: Optional[float]) -> Optional[List[Event]]:
        """What came within timeout seconds (None: no limit), or None once stopped."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            ready = self._get()
            if ready:
                return self._take_pending()
            if ready is not None:
                return None
            if deadline is None:
                self._wait(None)
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                return []
            self._wait(left * 1000.0)

    async def _atake(self, timeout: Optional[float]) -> Optional[List[Event]]:
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            ready = self._get()
            if ready:
                return self._take_pending()
            if ready is not None:
                return None
            if deadline is None:
                await self._readable()
            else:
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                try:
                    await asyncio.wait_for(self._readable(), left)
                except asyncio.TimeoutError:
                    pass
            self._wait(0)

    # -- asyncio --------------------------------------------------------------------------

    def __aiter__(self) -> "Watcher":
        self._check_open()
        return self

    async def __anext__(self) -> Event:
        while True:
            ready = self._get()
            if ready:
                return self._pending.popleft()
            if ready is not None:
                raise StopAsyncIteration
            await self._readable()
            self._wait(0)

    async def _readable(self) -> None:
        """Waits on the running loop until the device or the wake-up pipe is readable."""
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[None]" = loop.create_future()
        self._async = (loop, future)
        try:
            self._device.add_readers(loop, _wake_future, future)
            await future
        finally:
            if self._async is not None and self._async[1] is future:
                self._stop_waiting_async()

    def _stop_waiting_async(self) -> None:
        waiting = self._async
        self._async = None
        if waiting is not None and not waiting[0].is_closed():
            self._device.remove_readers(waiting[0])


async def awatch(*paths: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT,
                 recursive: bool = False, exclude: Optional[Iterable[str]] = None,
                 suffixes: Iterable[str] = (), read_only_opens: bool = False,
                 ignore_pids: Iterable[int] = (), ignore_self: Union[bool, str] = False,
                 only_pids: Optional[Iterable[int]] = None) -> AsyncIterator[Event]:
    """Watches the paths (as :class:`Watcher` does) and yields each event on the running event
    loop; the watcher is closed when the iteration ends or is cancelled."""
    with Watcher(*paths, kinds=kinds, recursive=recursive, exclude=exclude, suffixes=suffixes,
                 read_only_opens=read_only_opens, ignore_pids=ignore_pids,
                 ignore_self=ignore_self, only_pids=only_pids) as watcher:
        async for event in watcher:
            yield event


async def awatch_batches(*paths: "PathArg", debounce: float = 0.05, max_wait: float = 1.0,
                         kinds: Union[Kind, int] = Kind.DEFAULT, recursive: bool = False,
                         exclude: Optional[Iterable[str]] = None, suffixes: Iterable[str] = (),
                         read_only_opens: bool = False, ignore_pids: Iterable[int] = (),
                         ignore_self: Union[bool, str] = False,
                         only_pids: Optional[Iterable[int]] = None) -> AsyncIterator[Batch]:
    """Watches the paths (as :class:`Watcher` does) and yields their batches (as
    :meth:`Watcher.abatches` does) on the running event loop; the watcher is closed when the
    iteration ends or is cancelled."""
    with Watcher(*paths, kinds=kinds, recursive=recursive, exclude=exclude, suffixes=suffixes,
                 read_only_opens=read_only_opens, ignore_pids=ignore_pids,
                 ignore_self=ignore_self, only_pids=only_pids) as watcher:
        async for batch in watcher.abatches(debounce, max_wait):
            yield batch

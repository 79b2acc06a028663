"""The watcher: one device descriptor, its watches, and the ways to read its events."""

import asyncio
import errno
import os
import re
import select
import sys
import threading
import time
from collections import deque
from types import TracebackType
from typing import (Any, AsyncIterator, Deque, Dict, Iterable, Iterator, List, Optional, Tuple,
                    Type, Union)

import dirwake

from ._event import Event
from ._filter import Exclude
from ._kind import Kind

try:
    from . import _native
except ImportError:  # built without it: the module's reader and _accept do its work
    _native = None  # type: ignore[assignment]

#: The device's path.
DEVICE = os.fsdecode(dirwake.C_SZP_DIRWAKE_DEVICE)

#: What a path argument may be.
PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_ERRNO = re.compile(r"errno = (-?\d+)\s*$")
# A recursive watch needs these from every directory of its tree to follow the tree.
_TREE_KINDS = Kind.MKDIR | Kind.RMDIR | Kind.RENAME
# The device's record-type bits carry nothing a caller needs; these are what Kind keeps.
_KEPT_BITS = int(Kind.ALL | Kind.DIR)
_OVERFLOW_BIT = dirwake.C_WKET_OVERFLOW
# The same as plain ints, for the tests made on every event.
_RENAME, _DIR = int(Kind.RENAME), int(Kind.DIR)
_GONE = int(Kind.RENAME | Kind.RMDIR | Kind.UNLINK)
_CAME = int(Kind.MKDIR | Kind.RENAME)
_OVERFLOW_EVENT = Event(Kind.OVERFLOW, 0, "", None)
# Directories that vanish or can't be read while a tree is walked are left out quietly.
_VANISHED = (errno.ENOENT, errno.ENOTDIR, errno.EACCES, errno.ELOOP)
_new_event = tuple.__new__
_FS_ENCODING, _FS_ERRORS = sys.getfilesystemencoding(), sys.getfilesystemencodeerrors()
_kind_cache: Dict[int, Kind] = {}


def _os_error(err: BaseException, filename: Union[str, bytes]) -> OSError:
    """The OSError subclass for a refusal of the device, with the module's error as cause."""
    found = _ERRNO.search(str(err))
    code = abs(int(found.group(1))) if found else errno.EIO
    exc = OSError(code, os.strerror(code), filename)
    exc.__cause__ = err
    return exc


def _join(directory: str, name: str) -> str:
    return directory + name if directory.endswith("/") else directory + "/" + name


def _parent(path: str) -> str:
    head = path.rpartition("/")[0]
    return head or "/"


def _relative(path: str, root: str) -> str:
    return path[len(root):].lstrip("/")


def _check_kinds(kinds: Union[Kind, int]) -> Kind:
    if isinstance(kinds, bool) or not isinstance(kinds, int):
        raise TypeError("kinds must be a Kind, not %s" % type(kinds).__name__)
    if not kinds or kinds & ~Kind.ALL:
        raise ValueError("kinds must be one or more of the fifteen event kinds (Kind.ALL), "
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


class _Watch:
    """What one watched directory belongs to."""

    __slots__ = ("root", "kinds", "mask", "recursive")

    def __init__(self, root: str, kinds: Kind, recursive: bool) -> None:
        self.root = root
        self.kinds = kinds
        self.mask = int(kinds)
        self.recursive = recursive

    def device_mask(self) -> int:
        return int(self.kinds | _TREE_KINDS) if self.recursive else int(self.kinds)


class Watcher:
    """Watches directories on the device and hands back their events as :class:`Event`.

    ``Watcher(*paths, kinds=Kind.DEFAULT, recursive=False, exclude=(), suffixes=(),
    read_only_opens=False)`` opens the device and adds each path as :meth:`add` does.
    ``exclude`` holds glob patterns of paths to leave out; ``suffixes`` file-name endings that
    the module itself leaves out; with ``read_only_opens`` the opens and closes of files opened
    for reading only are reported too. Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, *paths: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT,
                 recursive: bool = False, exclude: Iterable[str] = (),
                 suffixes: Iterable[str] = (), read_only_opens: bool = False) -> None:
        self._closed = True
        self._exclude = Exclude(exclude)
        suffix_list = _check_suffixes(suffixes)
        kinds = _check_kinds(kinds)
        self._ignore_open_close = not read_only_opens
        try:
            self._device = dirwake.CyDirwake(True, suffix_list)
        except dirwake.CyDirwakeError as err:
            raise _os_error(err, DEVICE) from err
        self._fd: int = self._device.wk_fd
        try:
            os.set_inheritable(self._fd, False)
            self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        except BaseException:
            self._device.__del__()
            raise
        self._poll = select.poll()
        self._poll.register(self._fd, select.POLLIN)
        self._poll.register(self._wake_r, select.POLLIN)
        # One reader at a time; the watches' tables are changed under the other lock. Both
        # re-entrant, for a signal handler that calls close() in the middle of a read.
        self._read_lock = threading.RLock()
        self._lock = threading.RLock()
        self._pending: Deque[Event] = deque()
        self._error: Optional[OSError] = None
        self._stop = False
        self._closed = False
        self._async: Optional[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = None
        self._roots: Dict[str, _Watch] = {}
        self._watches: Dict[str, _Watch] = {}
        self._routing = False  # whether events need more than a conversion
        self._reader = None if _native is None else _native.Reader(
            self._fd, dirwake.CyDirwakeError, self._ignore_open_close, suffix_list, Event, Kind,
            _OVERFLOW_EVENT, _FS_ENCODING, _FS_ERRORS, self._watches, self._roots,
            self._exclude.patterns)
        try:
            for path in paths:
                self.add(path, kinds, recursive=recursive)
        except BaseException:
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
        with self._read_lock, self._lock:  # a read blocked in another thread returns first
            wake_r, wake_w = self._wake_r, self._wake_w
            self._wake_r = self._wake_w = -1
            os.close(wake_r)
            os.close(wake_w)
            if self._reader is not None:
                self._reader.close()
            self._device.__del__()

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
        return "<Watcher fd=%d paths=%r>" % (self._fd, list(self._roots))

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
        return tuple(self._roots)

    def add(self, path: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT, *,
            recursive: bool = False) -> None:
        """Watches the directory ``path`` (str, bytes or os.PathLike; made absolute, links
        not resolved) for ``kinds``. With ``recursive`` its whole tree is watched, without
        following links, and followed as directories come and go. Adding a path again
        replaces its kinds and recursion. Refusals raise OSError subclasses
        (FileNotFoundError, NotADirectoryError, PermissionError, ...)."""
        self._check_open()
        given, root = _absolute(path)
        kinds = _check_kinds(kinds)
        watch = _Watch(root, kinds, bool(recursive))
        with self._lock:
            old = self._tree_of(root) if root in self._roots else []
            self._device_add(root, watch, given)
            self._roots[root] = watch
            self._watches[root] = watch
            kept = {root}
            if watch.recursive:
                for directory in self._walk(root, watch):
                    try:
                        self._device_add(directory, watch, directory)
                    except OSError as exc:
                        if exc.errno in _VANISHED:
                            continue
                        self._remove_root(root)
                        raise
                    self._watches[directory] = watch
                    kept.add(directory)
            for directory in old:
                if directory not in kept:
                    self._device_remove(directory)
                    self._watches.pop(directory, None)
            self._update_routing()

    def remove(self, path: "PathArg") -> None:
        """Stops watching a directory given to :meth:`add` (for a recursive watch, its whole
        tree). A path that was not added raises ValueError."""
        self._check_open()
        given, root = _absolute(path)
        with self._lock:
            if root not in self._roots:
                raise ValueError("not watched: %r" % (given,))
            refusal = self._remove_root(root)
            self._update_routing()
        if refusal is not None:
            raise _os_error(refusal, given) from refusal

    def _remove_root(self, root: str) -> Optional[BaseException]:
        del self._roots[root]
        refusal = None
        for directory in self._tree_of(root):
            self._watches.pop(directory, None)
            failed = self._device_remove(directory)
            if directory == root:
                refusal = failed
        return refusal

    def _tree_of(self, root: str) -> List[str]:
        """The watched directories that belong to root's watch, root first."""
        watch = self._watches.get(root)
        prefix = _join(root, "")
        return [root] + [d for d, w in self._watches.items()
                         if d.startswith(prefix) and (w is watch or w.root == root)]

    def _device_add(self, directory: str, watch: _Watch, given: Union[str, bytes]) -> None:
        try:
            self._device.add_watch(os.fsencode(directory), watch.device_mask())
        except dirwake.CyDirwakeError as err:
            raise _os_error(err, given) from err

    def _device_remove(self, directory: str) -> Optional[BaseException]:
        try:
            self._device.rm_watch(os.fsencode(directory))
        except dirwake.CyDirwakeError as err:
            return err
        return None

    def _update_routing(self) -> None:
        self._routing = bool(self._exclude) or any(
            w.recursive for w in self._roots.values())

    def _excluded(self, path: str, watch: _Watch) -> bool:
        return bool(self._exclude) and self._exclude.match(_relative(path, watch.root))

    def _walk(self, top: str, watch: _Watch) -> List[str]:
        """The directories under top, parents first, without following links or entering
        excluded directories."""
        found = []
        stack = [top]
        while stack:
            directory = stack.pop()
            subdirs = [path for path, is_dir, _ in self._entries(directory, watch) if is_dir]
            found.extend(subdirs)
            stack.extend(reversed(subdirs))
        return found

    def _entries(self, directory: str, watch: _Watch) -> List[Tuple[str, bool, bool]]:
        """(path, is a directory, is a link) of each entry not excluded, sorted by name."""
        try:
            with os.scandir(directory) as it:
                listed = sorted(it, key=lambda entry: entry.name)
        except OSError:
            return []
        entries = []
        for entry in listed:
            path = _join(directory, entry.name)
            if self._excluded(path, watch):
                continue
            try:
                entries.append((path, entry.is_dir(follow_symlinks=False), entry.is_symlink()))
            except OSError:
                continue
        return entries

    # -- following trees ------------------------------------------------------------------

    def _adopt(self, top: str, watch: _Watch, report: Optional[List[Event]]) -> None:
        """Watches a directory that came into a recursive tree, and its own tree. With report,
        what the scan finds is reported as the events its watches would have given."""
        stack = [top]
        while stack:
            directory = stack.pop()
            try:
                self._device_add(directory, watch, directory)
            except OSError as exc:
                if exc.errno not in _VANISHED and self._error is None:
                    self._error = exc
                continue
            self._watches[directory] = watch
            subdirs = []
            for path, is_dir, is_link in self._entries(directory, watch):
                if is_dir:
                    subdirs.append(path)
                    if report is not None and watch.kinds & Kind.MKDIR:
                        report.append(Event(Kind.MKDIR | Kind.DIR, 0, path))
                elif report is not None:
                    report.extend(self._found(path, is_link, watch))
            stack.extend(reversed(subdirs))

    @staticmethod
    def _found(path: str, is_link: bool, watch: _Watch) -> List[Event]:
        if is_link:
            if not watch.kinds & Kind.SYMLINK:
                return []
            try:
                target = os.readlink(path)
            except OSError:
                return []
            kind = Kind.SYMLINK | (Kind.DIR if os.path.isdir(path) else Kind(0))
            return [Event(kind, 0, path, target)]
        return [Event(Kind.WRITE, 0, path)] if watch.kinds & Kind.WRITE else []

    def _drop_tree(self, top: str) -> None:
        prefix = _join(top, "")
        for directory in [d for d in self._watches if d == top or d.startswith(prefix)]:
            if directory in self._roots:
                continue
            del self._watches[directory]
            self._device_remove(directory)

    def _resync(self) -> None:
        """After an overflow: watch what the trees gained, drop what they lost."""
        for root, watch in list(self._roots.items()):
            if not watch.recursive:
                continue
            current = set(self._walk(root, watch))
            for directory in self._tree_of(root)[1:]:
                if directory not in current:
                    self._watches.pop(directory, None)
                    self._device_remove(directory)
            for directory in sorted(current - set(self._watches)):
                self._adopt(directory, watch, None)

    def _route(self, event: Event, bits: int, out: Deque[Event]) -> None:
        """Keeps the trees up to date and applies the kinds and exclude filters (bits: the
        event's kind as a plain int)."""
        _, _, path, prev = event
        watch = self._watches.get(_parent(path))
        found: List[Event] = []
        moved = False
        if bits & _GONE:
            gone = prev if bits & _RENAME else path
            if gone is not None and gone in self._watches and gone not in self._roots:
                moved = bool(bits & _RENAME)
                self._drop_tree(gone)
        if (watch is not None and watch.recursive and bits & _CAME
                and (bits & _DIR or moved) and not self._excluded(path, watch)):
            # Moved within the tree: its contents are not new, so nothing is reported for them.
            self._adopt(path, watch, None if moved else found)
        if watch is not None:
            if not bits & watch.mask:
                out.extend(found)
                return
            if self._excluded(path, watch) and self._prev_excluded(prev):
                out.extend(found)
                return
        out.append(event)
        out.extend(found)

    def _prev_excluded(self, prev: Optional[str]) -> bool:
        if prev is None:
            return True
        watch = self._watches.get(_parent(prev))
        return watch is None or self._excluded(prev, watch)

    # -- reading --------------------------------------------------------------------------

    def _accept(self, raw: List[Any]) -> None:
        """Turns the module's events into Events, in order, on the pending queue."""
        out = self._pending
        append = out.append
        routing = self._routing
        kinds = _kind_cache
        decode = bytes.decode
        encoding, errors = _FS_ENCODING, _FS_ERRORS
        new = _new_event
        for item in raw:
            mask = item.mask
            if mask & _OVERFLOW_BIT:
                append(_OVERFLOW_EVENT)
                if routing:
                    self._resync()
                continue
            bits = mask & _KEPT_BITS
            kind = kinds.get(bits)
            if kind is None:
                kind = kinds[bits] = Kind(bits)
            directory = item.dir_path
            if directory and directory[-1:] != b"/":
                directory += b"/"
            prev = item.prev_path
            event = new(Event, (kind, item.wid, decode(directory + item.file_name, encoding, errors),
                                decode(prev, encoding, errors) if prev else None))
            if routing:
                self._route(event, bits, out)
            else:
                append(event)

    def _wait(self, timeout_ms: Optional[float]) -> None:
        """Waits until the device or the wake-up pipe is readable, then takes what the
        device has queued. The watches stay free meanwhile: add and remove do not wait."""
        with self._read_lock:
            if self._closed:
                return
            ready = self._poll.poll(timeout_ms)
            with self._lock:
                if self._closed:
                    return
                device_ready = False
                for fd, _ in ready:
                    if fd == self._wake_r:
                        self._drain_wake()
                    else:
                        device_ready = True
                if device_ready:
                    self._drain()

    def _drain_wake(self) -> None:
        try:
            while os.read(self._wake_r, 512):
                pass
        except BlockingIOError:
            pass

    def _drain(self) -> None:
        if self._reader is not None:
            self._read_natively(self._reader)
            return
        raw: List[Any] = []
        try:
            self._device.recv_fs_dirwake_events(raw, 0, self._ignore_open_close)
        except dirwake.CyDirwakeError as err:
            # Reported after the events the device handed over before it failed.
            if self._error is None:
                self._error = _os_error(err, DEVICE)
        finally:
            self._accept(raw)

    def _read_natively(self, reader: Any) -> None:
        pending = self._pending
        try:
            if self._routing:
                reader.read(pending.append, self._route_pending, self._resync)
            else:
                reader.read(pending.append)
        except dirwake.CyDirwakeError as err:
            # Reported after the events the device handed over before it failed.
            if self._error is None:
                self._error = _os_error(err, DEVICE)

    def _route_pending(self, event: Event, bits: int) -> None:
        self._route(event, bits, self._pending)

    def _take_stop(self) -> bool:
        if self._stop:
            self._stop = False
            return True
        return False

    def _raise_error(self) -> None:
        error = self._error
        if error is not None:
            self._error = None
            raise error

    def stop(self) -> None:
        """Ends the iteration that is running (or, if none is, the next one), and makes a
        :meth:`read` that waits return at once. Safe from another thread and from a signal
        handler. Events not yet handed out stay for the next read."""
        self._stop = True
        try:
            os.write(self._wake_w, b"\0")
        except OSError:  # already woken (pipe full), or closed
            pass

    def read(self, timeout: Optional[float] = None) -> List[Event]:
        """Waits up to ``timeout`` seconds (None: without limit) for the first event, then
        returns it with every event already queued, without waiting again. Returns an empty
        list when the time runs out or :meth:`stop` is called."""
        self._check_open()
        if self._pending or self._error is not None:
            self._wait(0)
        else:
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while not self._pending and not self._take_stop() and not self._closed:
                if self._error is not None:
                    break
                if deadline is None:
                    self._wait(None)
                    continue
                left = deadline - time.monotonic()
                self._wait(max(0.0, left) * 1000.0)
                if left <= 0:
                    break
        events = list(self._pending)
        self._pending.clear()
        if not events:
            self._raise_error()
        return events

    def __iter__(self) -> Iterator[Event]:
        """Yields each event as soon as the device has it, until :meth:`stop` or
        :meth:`close`."""
        self._check_open()
        return self._events()

    def _events(self) -> Iterator[Event]:
        pending = self._pending
        while True:
            while pending and not self._stop:
                yield pending.popleft()
            if self._take_stop() or self._closed:
                return
            self._raise_error()
            self._wait(None)

    # -- asyncio --------------------------------------------------------------------------

    def __aiter__(self) -> "Watcher":
        self._check_open()
        return self

    async def __anext__(self) -> Event:
        pending = self._pending
        while True:
            if pending and not self._stop:
                return pending.popleft()
            if self._take_stop() or self._closed:
                raise StopAsyncIteration
            self._raise_error()
            await self._readable()
            self._wait(0)

    async def _readable(self) -> None:
        """Waits on the running loop until the device or the wake-up pipe is readable."""
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[None]" = loop.create_future()
        self._async = (loop, future)
        try:
            loop.add_reader(self._fd, _wake_future, future)
            loop.add_reader(self._wake_r, _wake_future, future)
            await future
        finally:
            if self._async is not None and self._async[1] is future:
                self._stop_waiting_async()

    def _stop_waiting_async(self) -> None:
        waiting = self._async
        self._async = None
        if waiting is not None and not waiting[0].is_closed():
            waiting[0].remove_reader(self._fd)
            waiting[0].remove_reader(self._wake_r)


def _runs_here(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


async def awatch(*paths: "PathArg", kinds: Union[Kind, int] = Kind.DEFAULT,
                 recursive: bool = False, exclude: Iterable[str] = (),
                 suffixes: Iterable[str] = (),
                 read_only_opens: bool = False) -> AsyncIterator[Event]:
    """Watches the paths (as :class:`Watcher` does) and yields each event on the running event
    loop; the watcher is closed when the iteration ends or is cancelled."""
    with Watcher(*paths, kinds=kinds, recursive=recursive, exclude=exclude, suffixes=suffixes,
                 read_only_opens=read_only_opens) as watcher:
        async for event in watcher:
            yield event

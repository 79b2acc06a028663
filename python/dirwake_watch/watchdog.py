"""A drop-in for programs written against watchdog: its observer, emitters and events, fed by
dirwake.

``from dirwake_watch.watchdog import DirwakeObserver as Observer`` is the one line to change.
The events are watchdog's own classes, each with one attribute more, ``pid`` (the process that
made the change; 0 where the device could not tell). It is set on the instance, not declared by a
subclass, so watchdog's dataclass equality and hashing, which look at the declared fields only,
see the same event as watchdog's emitter makes. Needs watchdog 4 or newer
(``pip install dirwake[watchdog]``).
"""

import os
import threading
import warnings
from typing import Any, Dict, Iterator, List, Optional, Set, Type, Union

from watchdog import events as wd
from watchdog.observers.api import (
    DEFAULT_EMITTER_TIMEOUT,
    DEFAULT_OBSERVER_TIMEOUT,
    BaseObserver,
    EventEmitter,
    EventQueue,
    ObservedWatch,
)

from ._event import Event
from ._kind import Kind
from ._watcher import Watcher

__all__ = ["DirwakeEmitter", "DirwakeFullEmitter", "DirwakeObserver"]

# Reads are reported by inotify only as IN_ACCESS, which watchdog does not ask for.
_KINDS = Kind.ALL & ~Kind.READ
_ATTRIB = Kind.CHMOD | Kind.CHOWN | Kind.CHTIME | Kind.XATTR
_MADE = Kind.MKDIR | Kind.SYMLINK | Kind.LINK
_GONE = Kind.RMDIR | Kind.UNLINK
# Older watchdogs have no attribute events: inotify's IN_ATTRIB is a modification there.
_FileAttrib: Type[wd.FileSystemEvent] = getattr(wd, "FileAttribEvent", wd.FileModifiedEvent)
_DirAttrib: Type[wd.FileSystemEvent] = getattr(wd, "DirAttribEvent", wd.DirModifiedEvent)

Path = Union[str, bytes]


def _with_pid(event: wd.FileSystemEvent, pid: int) -> wd.FileSystemEvent:
    # Not a dataclass field: == and hash stay watchdog's (object.__setattr__ also passes a
    # frozen dataclass's guard).
    object.__setattr__(event, "pid", pid)
    return event


def _pick(is_dir: bool, dir_cls: Any, file_cls: Any) -> Any:
    return dir_cls if is_dir else file_cls


class DirwakeEmitter(EventEmitter):
    """An emitter of one watch on dirwake, making the events watchdog's inotify emitter makes
    (a change's parent directory reported modified beside it, as inotify does): a move out of
    the watched tree is a deletion, a move into it a creation."""

    full_events = False

    def __init__(
        self,
        event_queue: EventQueue,
        watch: ObservedWatch,
        *,
        timeout: float = DEFAULT_EMITTER_TIMEOUT,
        event_filter: Optional[List[Type[wd.FileSystemEvent]]] = None,
        **_unused: Any,  # what watchdog's own emitters take besides (its inotify instance)
    ) -> None:
        super().__init__(event_queue, watch, timeout=timeout, event_filter=event_filter)
        self._lock = threading.Lock()
        self._watcher: Optional[Watcher] = None
        self._given = watch.path
        self._root = os.path.abspath(os.fsdecode(watch.path))
        # The directories whose scan the next synthetic events stand for: True where the
        # directory was made (inotify reports each entry found with its parent modified),
        # False where it was moved in (watchdog walks it for creations alone), None where it
        # moved within the tree (its moved events stand for the entries).
        self._scans: Dict[str, Optional[bool]] = {}
        # The directories of a recursive tree, for the entries of one moved out, which the
        # device reports as the one move.
        self._dirs: Set[str] = set()

    def on_thread_start(self) -> None:
        watcher = Watcher(
            self._root,
            kinds=_KINDS,
            recursive=self.watch.is_recursive,
            exclude=[],
            read_only_opens=True,
        )
        try:
            self._watch_parent(watcher)
            # What the device tells before this is of changes made before the watch was set
            # (mirror mode reads them after it): inotify would not have reported them.
            watcher.sync()
            watcher.read(0)
            if self.watch.is_recursive:
                self._dirs = {top for top, _, _ in os.walk(self._root)}
        except BaseException:
            watcher.close()
            raise
        with self._lock:
            self._watcher = watcher

    def _watch_parent(self, watcher: Watcher) -> None:
        """Watches the root's directory too, for what the root's own watch cannot tell: the
        root's attributes and the moves out of the tree (the device names a rename's new
        directory, which is the parent's for a move out of the root)."""
        parent = os.path.dirname(self._root)
        if parent != self._root:
            try:
                watcher.add(parent, Kind.RENAME | _ATTRIB)
            except OSError:
                pass  # the parent cannot be watched: those two go untold, as before

    def on_thread_stop(self) -> None:
        with self._lock:
            watcher, self._watcher = self._watcher, None
        if watcher is not None:
            watcher.close()

    def queue_events(self, timeout: float) -> None:
        with self._lock:
            watcher = self._watcher
        if watcher is None:
            return
        try:
            found = watcher.read(timeout)
        except ValueError:  # closed by stop() in another thread meanwhile
            return
        for event in found:
            for made in self._translate(event):
                self.queue_event(_with_pid(made, event.pid))

    # -- from dirwake's events to watchdog's ---------------------------------------------

    def _path(self, path: str) -> Path:
        """The path as watchdog names it: under the path the watch was given, bytes for
        bytes."""
        given = os.fsdecode(self._given)
        named = given + path[len(self._root) :] if path.startswith(self._root) else path
        return os.fsencode(named) if isinstance(self._given, bytes) else named

    def _inside(self, path: Optional[str]) -> bool:
        return path is not None and (path == self._root or path.startswith(self._root + "/"))

    def _ours(self, kind: int, path: str, prev: Optional[str]) -> bool:
        """Whether an event of the tree's or its parent's watch is one of the tree's: in it,
        moved out of it, or the root's own attributes or end."""
        if path == self._root:
            return bool(kind & (_ATTRIB | Kind.RMDIR | Kind.RENAME))
        return self._inside(path) or self._inside(prev)

    def _parent(self, path: str) -> wd.FileSystemEvent:
        return wd.DirModifiedEvent(self._path(os.path.dirname(path)))

    def _translate(self, event: Event) -> Iterator[wd.FileSystemEvent]:
        kind, path, is_dir = int(event.kind), event.path, event.is_dir
        if not event.overflow and not self._ours(kind, path, event.prev_path):
            return
        if event.overflow:
            yield self._lost()
        elif event.synthetic:
            yield from self._found(path, is_dir)
        elif kind & Kind.RENAME:
            yield from self._renamed(event.prev_path, path, is_dir)
        elif kind & Kind.OPEN:
            yield from self._opened(path, is_dir, event.flags)
        elif kind & Kind.CLOSE:
            yield from self._closed(path, is_dir, event.flags)
        elif kind & Kind.RMDIR and path == self._root:
            yield wd.DirDeletedEvent(self._path(path))
            self.stop()
        elif kind & _GONE:
            self._dirs.discard(path)
            yield _pick(is_dir, wd.DirDeletedEvent, wd.FileDeletedEvent)(self._path(path))
            yield self._parent(path)
        elif kind & _MADE:
            if is_dir:
                self._scans[path] = True
                self._dirs.add(path)
            yield _pick(is_dir, wd.DirCreatedEvent, wd.FileCreatedEvent)(self._path(path))
            yield self._parent(path)
        elif kind & (Kind.WRITE | Kind.TRUNCATE):
            yield _pick(is_dir, wd.DirModifiedEvent, wd.FileModifiedEvent)(self._path(path))
        elif kind & _ATTRIB:
            yield _pick(is_dir, _DirAttrib, _FileAttrib)(self._path(path))

    def _lost(self) -> wd.FileSystemEvent:
        root = self._path(self._root)
        lost = getattr(wd, "EventsLostEvent", None)  # watchdog 7's; before it, the root modified
        return wd.DirModifiedEvent(root) if lost is None else lost(root, is_directory=True)

    def _opened(self, path: str, is_dir: bool, flags: int) -> Iterator[wd.FileSystemEvent]:
        if is_dir:
            return
        if flags & os.O_CREAT:  # the device sets it only on the open that made the file
            yield wd.FileCreatedEvent(self._path(path))
            yield self._parent(path)
        yield wd.FileOpenedEvent(self._path(path))

    def _closed(self, path: str, is_dir: bool, flags: int) -> Iterator[wd.FileSystemEvent]:
        if is_dir:
            return
        if flags & os.O_ACCMODE == os.O_RDONLY:
            yield wd.FileClosedNoWriteEvent(self._path(path))
        else:
            yield wd.FileClosedEvent(self._path(path))
            yield self._parent(path)

    def _found(self, path: str, is_dir: bool) -> Iterator[wd.FileSystemEvent]:
        """A synthetic event of a new directory's scan, as watchdog reports that directory's
        entries."""
        top = self._scan_of(path)
        made = self._scans.get(top, True) if top is not None else True
        if top is not None and made is None:
            return
        if is_dir:
            self._dirs.add(path)
        yield _pick(is_dir, wd.DirCreatedEvent, wd.FileCreatedEvent)(self._path(path))
        if made:
            yield self._parent(path)

    def _scan_of(self, path: str) -> Optional[str]:
        for top in self._scans:
            if path.startswith(top + "/"):
                return top
        return None

    def _renamed(self, src: Optional[str], dest: str, is_dir: bool) -> Iterator[wd.FileSystemEvent]:
        src_in, dest_in = self._inside(src), self._inside(dest)
        if src is not None and src_in and dest_in:
            yield from self._moved(src, dest, is_dir)
        elif dest_in:
            yield from self._moved_in(src, dest, is_dir)
        elif src is not None and src_in:
            yield from self._moved_out(src, is_dir)

    def _moved(self, src: str, dest: str, is_dir: bool) -> Iterator[wd.FileSystemEvent]:
        source, target = self._path(src), self._path(dest)
        yield _pick(is_dir, wd.DirMovedEvent, wd.FileMovedEvent)(source, target)
        yield self._parent(src)
        yield self._parent(dest)
        if is_dir and self.watch.is_recursive:
            self._scans[dest] = None
            self._dirs = {dest + d[len(src) :] if _under(d, src) else d for d in self._dirs}
            yield from wd.generate_sub_moved_events(source, target)

    def _moved_in(
        self, src: Optional[str], dest: str, is_dir: bool
    ) -> Iterator[wd.FileSystemEvent]:
        target = self._path(dest)
        if self.full_events:
            yield _pick(is_dir, wd.DirMovedEvent, wd.FileMovedEvent)("", target)
        else:
            yield _pick(is_dir, wd.DirCreatedEvent, wd.FileCreatedEvent)(target)
        yield self._parent(dest)
        if is_dir and self.watch.is_recursive:
            self._scans[dest] = False
            self._dirs.add(dest)

    def _moved_out(self, src: str, is_dir: bool) -> Iterator[wd.FileSystemEvent]:
        source = self._path(src)
        if self.full_events:
            yield _pick(is_dir, wd.DirMovedEvent, wd.FileMovedEvent)(source, "")
        else:
            yield _pick(is_dir, wd.DirDeletedEvent, wd.FileDeletedEvent)(source)
        yield self._parent(src)
        if is_dir and self.watch.is_recursive:
            yield from self._gone_below(src)

    def _gone_below(self, src: str) -> Iterator[wd.FileSystemEvent]:
        """The directories that were watched below one moved out, as watchdog's inotify
        emitter reports them (synthetic)."""
        below = sorted(d for d in self._dirs if d.startswith(src + "/"))
        self._dirs.difference_update(below)
        self._dirs.discard(src)
        for path in below:
            if self.full_events:
                yield wd.DirMovedEvent(self._path(path), "", is_synthetic=True)
            else:
                yield wd.DirDeletedEvent(self._path(path), is_synthetic=True)


def _under(path: str, top: str) -> bool:
    return path == top or path.startswith(top + "/")


class DirwakeFullEmitter(DirwakeEmitter):
    """:class:`DirwakeEmitter` with watchdog's ``generate_full_events``: a move out of the
    watched tree is ``FileMovedEvent(src, "")``, a move into it has an empty source."""

    full_events = True


_warned = threading.Event()


def _device_usable() -> bool:
    try:
        Watcher().close()
    except FileNotFoundError:
        return False
    return True


class DirwakeObserver(BaseObserver):
    """watchdog's observer on dirwake: ``schedule``, ``unschedule``, ``unschedule_all``,
    ``start``, ``stop``, ``join``, ``with``, as ``watchdog.observers.Observer``.

    Where there is neither ``/dev/dirwake`` nor the simulated device, it is watchdog's own
    inotify observer instead, with a warning the first time (``fallback=False``: raises the
    ``FileNotFoundError`` that opening the device did)."""

    def __new__(
        cls,
        *,
        timeout: float = DEFAULT_OBSERVER_TIMEOUT,
        generate_full_events: bool = False,
        fallback: bool = True,
    ) -> "DirwakeObserver":
        if _device_usable():
            return super().__new__(cls)
        if not fallback:
            Watcher().close()  # raises the refusal itself, with its message
        if not _warned.is_set():
            _warned.set()
            warnings.warn(
                "no dirwake device here: using watchdog's inotify observer",
                RuntimeWarning,
                stacklevel=2,
            )
        from watchdog.observers.inotify import InotifyObserver

        inotify: Any = InotifyObserver(timeout=timeout, generate_full_events=generate_full_events)
        return inotify  # type: ignore[no-any-return]

    def __init__(
        self,
        *,
        timeout: float = DEFAULT_OBSERVER_TIMEOUT,
        generate_full_events: bool = False,
        fallback: bool = True,
    ) -> None:
        emitter = DirwakeFullEmitter if generate_full_events else DirwakeEmitter
        super().__init__(emitter, timeout=timeout)

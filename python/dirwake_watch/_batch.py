"""Events folded into one change per path, and gathered into batches by time."""

import enum
import functools
import operator
import os
import time
from itertools import repeat
from typing import (
    Any,
    AsyncGenerator,
    AsyncIterator,
    Awaitable,
    Callable,
    Container,
    Dict,
    Generator,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    TypeVar,
)

from ._event import Event, FlaggedEvent, FoundNewEvent, SyntheticEvent
from ._kind import Kind

try:
    from . import _native
except ImportError:  # the package's native code is not built: the fold's loop runs in Python
    _native = None  # type: ignore[assignment]


class Action(enum.Enum):
    """What happened to a path over a batch, as a whole."""

    CREATED = "created"
    MODIFIED = "modified"
    DELETED = "deleted"
    MOVED = "moved"
    ATTRIBUTES = "attributes"
    ACCESSED = "accessed"

    def __str__(self) -> str:
        return "Action." + self.name

    def __repr__(self) -> str:
        return "<Action.%s>" % self.name


class Change(NamedTuple):
    """What happened to one path over a batch: the ``action``; the ``path``; for a move the
    path it had before (``prev_path``, else None); whether it is a directory (``is_dir``); the
    processes that took part (``pids``, in the order they first did, without 0); and every
    kind its events had (``kinds``)."""

    action: Action
    path: str
    prev_path: Optional[str]
    is_dir: bool
    pids: Tuple[int, ...]
    kinds: Kind


class Batch(Dict[str, Change]):
    """The changes of one batch, by path, in the order of the events that decided them; and
    ``overflow``: whether events were lost meanwhile (what the batch says is then incomplete:
    rescan what you track)."""

    overflow: bool = False
    # What the batch took away (the deleted, the old names of the moved), and what it found
    # there unchanged (the files a moved directory took along), for Known.
    _gone: Sequence[str] = ()
    _there: Sequence[str] = ()

    def __repr__(self) -> str:
        return "Batch(%s, overflow=%r)" % (dict.__repr__(self), self.overflow)


# The kinds as plain ints: their bit tests run on every event.
_DIR = int(Kind.DIR)
_OVERFLOW = int(Kind.OVERFLOW)
_RENAME = int(Kind.RENAME)
_MKDIR = int(Kind.MKDIR)
_MADE = int(Kind.MKDIR | Kind.SYMLINK | Kind.LINK)
_GONE = int(Kind.UNLINK | Kind.RMDIR)
_CONTENT = int(Kind.WRITE | Kind.TRUNCATE)
_ATTRIBUTES = int(Kind.CHMOD | Kind.CHOWN | Kind.CHTIME | Kind.XATTR)
# A file's making is no event of its own: it shows as these, which an existing file gives too.
_MAYBE_NEW = int(Kind.WRITE | Kind.OPEN | Kind.CLOSE)
# The kinds whose events carry open flags, and the flag of an open that may make the file.
_FLAGGED = int(Kind.OPEN | Kind.CLOSE)
_OPEN = int(Kind.OPEN)
_O_CREAT = os.O_CREAT
# What _Fold.reshape() takes: the kinds that change which paths there are, and the mark of
# lost events.
_RESHAPING = _RENAME | _MADE | _GONE | _OVERFLOW

# How many paths of a batch are made into changes between two reads ahead of the device:
# about a millisecond's work.
BUILD_STEP = 1024

# Where what is at a path came from, relative to the start of the batch.
_OLD = 0  # it was there at the start (under the name in the entry's start)
_NEW = 1  # made during the batch
_UNKNOWN = 2  # first seen being written or opened: a new file, or one that was there
# A file made during the batch (under the name in the entry's start): opened with O_CREAT, or
# found in a directory made during it.
_MADE_FILE = 3

# An entry: (origin, name at the start (None for _NEW), kind bits, pids). A tuple of atomic
# values, which the garbage collector stops tracking: a batch holds one per path.
_Entry = Tuple[Any, Any, int, Tuple[int, ...]]
_kind_cache: Dict[int, Kind] = {}
_kinds_dir: Dict[int, Tuple[Kind, bool]] = {}
_new_change = tuple.__new__
_as_int = int.__int__  # a Kind's bits as a plain int, whose tests are fast
_kind_of, _pid_of, _path_of = (operator.itemgetter(n) for n in range(3))


def _kind(bits: int) -> Kind:
    kind = _kind_cache.get(bits)
    if kind is None:
        kind = _kind_cache[bits] = Kind(bits)
    return kind


def _never(path: str) -> bool:
    return False


class _Fold:
    """The state of one fold: what is at each path now, and what left which path."""

    __slots__ = (
        "live",
        "deleted",
        "vacated",
        "existed",
        "overflow",
        "moved",
        "made_dirs",
        "unsure",
        "outside",
    )

    def __init__(
        self, existed: Container[str], outside: Optional[Callable[[str], bool]] = None
    ) -> None:
        self.existed = existed
        # Whether a path is in none of the watched directories: a rename from there came
        # from outside, though the device named where (it may see around the trees).
        self.outside = outside or _never
        self.live: Dict[str, _Entry] = {}  # by the name it has now
        self.deleted: Dict[str, _Entry] = {}  # what was there at the start and is gone
        self.vacated: Dict[str, None] = {}  # start names whose first holder left them
        # Directories moved in the batch: the name each left, while nothing took it again,
        # and the name it has now. An event under the old name was queued before the device
        # followed the move, and is about what is under the new name now.
        self.moved: Dict[str, str] = {}
        # Directories made in the batch, under the names they were made with: while there is
        # one, a path no event showed yet may be in it, and so new.
        self.made_dirs: Dict[str, None] = {}
        # Paths where a file that may have been there at the start was removed: one made there
        # again may have replaced it.
        self.unsure: Dict[str, None] = {}
        self.overflow = False

    def reshape(self, bits: int, pid: int, path: str, prev: Optional[str]) -> None:
        """A path made, removed or renamed; or the mark of lost events."""
        if self.moved:
            path = self.current(path)
            prev = prev and self.current(prev)
        if bits & _OVERFLOW:
            self.overflow = True
        elif bits & _RENAME and prev and not self.outside(prev):
            self.rename(path, prev, bits, pid)
        elif bits & (_MADE | _RENAME):  # a rename without its old name came from outside
            if path in self.live:
                self.remove(path)
            self.live[path] = (_NEW, None, bits, (pid,) if pid else ())
            self.moved.pop(path, None)
            if bits & _DIR:
                self.made_dirs[path] = None
        else:
            self.remove(path, bits, pid)
            if bits & _DIR:
                self.drop_children(path)

    def current(self, path: str) -> str:
        """Where what an event named by path is now, after the batch's directory moves (path
        itself when none of its directories moved)."""
        moved = self.moved
        for _ in range(len(moved)):
            head = path
            while True:
                head, slash, _ = head.rpartition("/")
                if not slash:
                    return path
                new = moved.get(head)
                if new is not None:
                    path = new + path[len(head) :]
                    break
        return path

    def arrive(self, event: Event, bits: int) -> None:
        """An event the fast loop does not take: one the re-scan of a moved directory made
        (it says that what the move took along is there), one with open flags, a value that
        is no plain Event, or an event on a path no event showed yet while directories have
        moved (it may name the path by its old name) or been made (it may be in one)."""
        _, pid, path, prev = event
        if (
            isinstance(event, SyntheticEvent)
            and self.moved
            and self.taken_along(path)
            and (not bits & _MKDIR or path in self.live)
        ):
            if path not in self.live:
                self.live[path] = (_OLD, path, 0, ())
            return
        if bits & _RESHAPING:
            self.reshape(bits, pid, path, prev)
            return
        if self.moved:
            path = self.current(path)
        if isinstance(event, FlaggedEvent):
            made = bool(bits & _OPEN and event.flags & _O_CREAT)
        else:
            made = isinstance(event, FoundNewEvent)
        self.add(bits, pid, path, made or bool(bits & _MAYBE_NEW) and self.in_made_dir(path))

    def in_made_dir(self, path: str) -> bool:
        """Whether path is in a directory made in the batch (so new itself)."""
        if not self.made_dirs:
            return False
        entry = self.live.get(path.rpartition("/")[0])
        return entry is not None and entry[0] == _NEW and bool(entry[2] & _DIR)

    def taken_along(self, path: str) -> bool:
        """Whether path is under a directory that moved in the batch."""
        targets = self.moved.values()
        head = path
        while True:
            head, slash, _ = head.rpartition("/")
            if not slash:
                return False
            if head in targets:
                return True

    def add(self, bits: int, pid: int, path: str, made: bool = False) -> None:
        """A write, open, close or attribute change at path: the fast loop's step; made when
        the event says the file was made then (an open with O_CREAT, a file in a directory
        made in the batch) as the first event of the path, which a file that may have been
        there before was not."""
        entry = self.live.get(path)
        made = made and path not in self.existed and path not in self.unsure
        if entry is None:
            if made:
                origin = _MADE_FILE
            elif path not in self.vacated and (not bits & _MAYBE_NEW or path in self.existed):
                origin = _OLD
            else:
                origin = _UNKNOWN
            self.live[path] = (origin, path, bits, (pid,) if pid else ())
        elif bits & ~entry[2] or pid and pid not in entry[3]:
            self.live[path] = _note(entry, bits, pid)

    def remove(self, path: str, bits: int = 0, pid: int = 0) -> None:
        """Takes what is at path away (by an event of bits and pid); what was there at the
        start is then deleted."""
        entry = self.live.pop(path, None)
        if entry is None:
            entry = self.unseen(path)
        if entry[0] == _OLD:
            self.vacated[entry[1]] = None
            self.deleted[entry[1]] = _note(entry, bits, pid)
        elif entry[0] == _UNKNOWN:
            self.unsure[path] = None

    def unseen(self, path: str) -> _Entry:
        """What is at a path no event of the batch showed yet: what was there at the start,
        unless that has left it (then something unseen came)."""
        return (_UNKNOWN if path in self.vacated else _OLD, path, 0, ())

    def rename(self, path: str, prev: str, bits: int, pid: int) -> None:
        entry = self.live.pop(prev, None)
        if entry is None:
            entry = self.unseen(prev)
        if entry[0] == _OLD:
            if entry[1] == path:
                self.vacated.pop(path, None)
            else:
                self.vacated[entry[1]] = None
        # What the new name held is gone; a name no event showed is taken to have been free,
        # unless it is known from before.
        if path in self.live or path in self.existed:
            self.remove(path)
        self.live[path] = _note(entry, bits, pid)
        self.moved.pop(path, None)
        if bits & _DIR:
            self.move_children(prev, path)
            self.note_move(prev, path)

    def note_move(self, prev: str, path: str) -> None:
        """Keeps where each directory moved in the batch is now, after one more move."""
        moved = self.moved
        old = prev + "/"
        for name, now in moved.items():
            if now == prev or now.startswith(old):
                moved[name] = path + now[len(prev) :]
        if prev != path:
            moved[prev] = path

    def move_children(self, prev: str, path: str) -> None:
        """What was seen under a moved directory is under its new name now, as if it had
        always been (the directory's move says the rest)."""
        old = prev + "/"
        for name in [n for n in self.live if n.startswith(old)]:
            entry = self.live.pop(name)
            new = path + name[len(prev) :]
            if entry[1] == name:
                entry = (entry[0], new, entry[2], entry[3])
            self.live[new] = entry

    def drop_children(self, path: str) -> None:
        """A directory gone (moved out of sight) takes what was seen in it along."""
        old = path + "/"
        for name in [n for n in self.live if n.startswith(old)]:
            del self.live[name]
        moved = self.moved
        for name in [n for n, now in moved.items() if now == path or now.startswith(old)]:
            del moved[name]

    def batch(
        self,
        hidden: Optional[Callable[[str], bool]],
        read_ahead: Optional[Callable[[], None]] = None,
    ) -> Batch:
        """The changes; read_ahead, if given, is called after each BUILD_STEP paths (a batch
        of many paths takes tens of milliseconds to make, while the device's queue fills)."""
        live = self.live
        batch = Batch()
        gone: List[str] = []
        there: List[str] = []
        batch._gone = gone
        batch._there = there
        made: List[Change] = []  # since the last step
        keep = made.append
        # Deletions come first: a name freed in the batch may have been taken again.
        for path, entry in self.deleted.items():
            if path not in live and not (hidden is not None and hidden(path)):
                batch[path] = change = _change(Action.DELETED, path, None, entry)
                keep(change)
                gone.append(path)
        vacated = self.vacated
        modified = Action.MODIFIED
        kinds = _kinds_dir
        new = _new_change
        countdown = BUILD_STEP
        for path, entry in live.items():
            countdown -= 1
            if not countdown:
                countdown = BUILD_STEP
                _untrack(made)
                if read_ahead is not None:
                    read_ahead()
            origin, start, bits, pids = entry
            if (
                bits & _CONTENT
                and not bits & _RENAME
                and start == path
                and path not in vacated
                and origin != _MADE_FILE
            ):
                kind = kinds.get(bits)
                if kind is None:
                    kind = kinds[bits] = (_kind(bits), bool(bits & _DIR))
                batch[path] = change = new(Change, (modified, path, None, kind[1], pids, kind[0]))
                keep(change)
                continue
            found = self.live_change(path, entry, hidden or _never)
            if found is None:
                if start == path:
                    there.append(path)
            else:
                batch[found.path] = found
                keep(found)
                if found.action is Action.DELETED:
                    gone.append(found.path)
                elif found.prev_path is not None:
                    gone.append(found.prev_path)
        _untrack(made)
        batch.overflow = self.overflow
        return batch

    def live_change(
        self, path: str, entry: _Entry, hidden: Callable[[str], bool]
    ) -> Optional[Change]:
        origin, start, bits, _ = entry
        if bits & _RENAME and hidden(path):
            # Moved out of sight: for what is watched, that is a removal.
            if origin == _OLD and start != path and start not in self.live:
                return _change(Action.DELETED, start, None, entry)
            return None
        if origin == _NEW or origin == _MADE_FILE and start == path:
            replaced = path in self.vacated and not bits & _DIR
            return _change(Action.MODIFIED if replaced else Action.CREATED, path, None, entry)
        # A file made and renamed over a name no event showed may have replaced a file there:
        # MODIFIED, as for one first seen being written.
        if start != path and (origin >= _UNKNOWN or bits & _RENAME and hidden(start)):
            return _change(Action.MODIFIED, path, None, entry)
        if start != path:
            return _change(Action.MOVED, path, start, entry)
        if bits & _CONTENT or path in self.vacated:
            return _change(Action.MODIFIED, path, None, entry)
        if bits & _ATTRIBUTES:
            return _change(Action.ATTRIBUTES, path, None, entry)
        if bits & ~(_RENAME | _DIR):
            return _change(Action.ACCESSED, path, None, entry)
        return None  # renamed and back again: nothing changed


def _untrack(made: List[Change]) -> None:
    """Takes the changes made out of the collector's sight, and empties the list: a batch of
    tens of thousands of them would otherwise make each of its passes longer than the
    device's queue lasts. A change's values never lead back to it, so it is in no cycle."""
    if _native is not None:
        _native.untrack(made, Change)
    made.clear()


def _note(entry: _Entry, bits: int, pid: int) -> _Entry:
    """The entry with an event of bits and pid added."""
    pids = entry[3]
    return (entry[0], entry[1], entry[2] | bits, pids + (pid,) if pid and pid not in pids else pids)


def _change(action: Action, path: str, prev: Optional[str], entry: _Entry) -> Change:
    bits = entry[2]
    return Change(action, path, prev, bool(bits & _DIR), entry[3], _kind(bits))


def _one_kind(events: List[Event], bits: int) -> Optional[Batch]:
    """The batch of a burst of one kind of change, made by one process (a build writing its
    files, a checkout): the kind alone says what happened to each path. None for other
    bursts."""
    if bits & (_RESHAPING | _FLAGGED) or not bits & ~_DIR:
        return None
    pids = set(map(_pid_of, events))
    if len(pids) != 1:
        return None
    pid = pids.pop()
    if bits & _CONTENT:
        action = Action.MODIFIED
    elif bits & _ATTRIBUTES:
        action = Action.ATTRIBUTES
    else:
        action = Action.ACCESSED
    paths = dict.fromkeys(map(_path_of, events))
    # Each path's change made and filed without a line of Python per path.
    changes = map(
        functools.partial(_new_change, Change),
        zip(
            repeat(action),
            paths,
            repeat(None),
            repeat(bool(bits & _DIR)),
            repeat((pid,) if pid else ()),
            repeat(_kind(bits)),
        ),
    )
    return Batch(zip(paths, changes))


def fold(
    events: Iterable[Event],
    existed: Container[str] = (),
    hidden: Optional[Callable[[str], bool]] = None,
) -> Batch:
    """Folds events into one :class:`Change` per path, by meaning.

    ``existed`` holds paths known to have been there before the events: one of them first
    seen being written is not taken for a file made among them. ``hidden(path)`` tells whether
    a path is out of sight (left out by exclude patterns), for the paths that renames took
    things to or from: a move out of sight is a removal, and one from there new content.
    """
    if not isinstance(events, list):
        events = list(events)
    if events and _maybe_one_kind(events):
        all_bits = set(map(_as_int, map(_kind_of, events)))
        if len(all_bits) == 1:
            batch = _one_kind(events, all_bits.pop())
            if batch is not None:
                return batch
    state = _Fold(existed)
    _loop(state, events)
    return state.batch(hidden)


def _python_loop(state: _Fold, events: List[Event]) -> None:
    """The loop every event goes through: writes and attribute changes inline, with the names
    it uses bound locally; what changes which paths there are in reshape(), and what the fast
    path does not take (a value that is no plain Event, a path no event showed yet while
    directories have moved) in arrive(). The model of the native loop, and the loop where it
    is not built."""
    live = state.live
    vacated = state.vacated
    existed = state.existed
    moved = state.moved
    made_dirs = state.made_dirs
    get = live.get
    as_int = _as_int
    reshaping, maybe_new, unknown = _RESHAPING, _MAYBE_NEW, _UNKNOWN
    plain = Event
    for event in events:
        kind, pid, path, prev = event
        bits = as_int(kind)
        if type(event) is not plain and not _plain_open(event):
            state.arrive(event, bits)
            continue
        if bits & reshaping:
            state.reshape(bits, pid, path, prev)
            continue
        entry = get(path)
        if entry is None:
            if moved or made_dirs:
                state.arrive(event, bits)
                continue
            old = path not in vacated and (not bits & maybe_new or path in existed)
            live[path] = (_OLD if old else unknown, path, bits, (pid,) if pid else ())
        elif bits & ~entry[2] or pid and pid not in entry[3]:
            live[path] = _note(entry, bits, pid)


def _plain_open(event: Event) -> bool:
    """Whether the event is an open or close whose flags cannot say that it made its file:
    the loop takes it as a plain Event."""
    return isinstance(event, FlaggedEvent) and not event.flags & _O_CREAT


# What the native loop is told of the fold's rules: the kinds it leaves to reshape(), those a
# new file shows as, the origins of the entries it makes, the type of event it takes, and the
# base of the flagged events it takes too where their flags lack the one that tells a file
# made by its open (the others go to arrive()).
_RULES = (_RESHAPING, _MAYBE_NEW, _OLD, _UNKNOWN, Event, FlaggedEvent, _O_CREAT)


def _native_loop(state: _Fold, events: List[Event]) -> None:
    """The loop in native code; each event it leaves to Python (a kind or pid that is no
    plain int, a value that is no plain Event, a path no event showed yet while directories
    have moved) goes through the Python loop, and the native loop goes on after it."""
    at = 0
    end = len(events)
    while True:
        at = _native.fold_events(state, events, _RULES, at)
        if at >= end:
            return
        _python_loop(state, events[at : at + 1])
        at += 1


_loop = _python_loop if _native is None else _native_loop


def _maybe_one_kind(events: List[Event]) -> bool:
    """Whether the first, middle and last events have one kind: the cheap test before the
    whole burst is looked at, which costs as much as a tenth of the fold."""
    kind = events[0][0]
    return bool(events[len(events) // 2][0] == kind == events[-1][0])


class Known:
    """The paths that earlier batches left in place, so that a file written and removed in
    one batch is known to have been there before it; the most recent ones up to a bound."""

    __slots__ = ("paths", "_limit")

    def __init__(self, limit: int = 65536) -> None:
        self.paths: Dict[str, object] = {}
        self._limit = limit

    def update(self, batch: Batch) -> None:
        paths = self.paths
        paths.update(batch)  # the values do not matter
        paths.update(dict.fromkeys(batch._there))
        for path in batch._gone:
            paths.pop(path, None)
        if len(paths) > self._limit:  # the first known go first
            keep = list(paths)[-(self._limit // 2) :]
            self.paths = dict.fromkeys(keep)


class Gatherer:
    """Events gathered until the source has been quiet for ``debounce`` seconds or ``max_wait``
    has passed since the first of them. Each read's events are folded as they are added, so
    that the work of a batch is spread between the reads of the device, and what is left when
    the batch is due is to list its changes."""

    __slots__ = ("debounce", "max_wait", "state", "first", "last", "known", "hidden", "outside")

    def __init__(
        self,
        debounce: float,
        max_wait: float,
        hidden: Optional[Callable[[str], bool]] = None,
        outside: Optional[Callable[[str], bool]] = None,
    ) -> None:
        self.debounce, self.max_wait = check_times(debounce, max_wait)
        self.state: Optional[_Fold] = None  # the batch being gathered, folded so far
        self.first = self.last = 0.0
        self.known = Known()
        self.hidden = hidden
        self.outside = outside

    @property
    def gathering(self) -> bool:
        """Whether a batch is being gathered."""
        return self.state is not None

    def add(self, events: List[Event], now: float) -> None:
        if not events:
            return
        state = self.state
        if state is None:
            state = self.state = _Fold(self.known.paths, self.outside)
            self.first = now
        _loop(state, events)
        self.last = now

    def timeout(self, now: float) -> Optional[float]:
        """Seconds left until the batch is due; None while there is no batch."""
        if self.state is None:
            return None
        return max(0.0, min(self.last + self.debounce, self.first + self.max_wait) - now)

    def take(self, read_ahead: Optional[Callable[[], None]] = None) -> Batch:
        """The batch gathered; read_ahead, if given, takes what the device has meanwhile, for
        the next batch, while this one is made."""
        state, self.state = self.state, None
        batch = Batch() if state is None else state.batch(self.hidden, read_ahead)
        self.known.update(batch)
        return batch


def check_times(debounce: float, max_wait: float) -> Tuple[float, float]:
    for name, value in (("debounce", debounce), ("max_wait", max_wait)):
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError("%s must be a number of seconds, not %s" % (name, type(value).__name__))
        if not value >= 0:
            raise ValueError("%s must be 0 or more seconds, not %r" % (name, value))
    return float(debounce), float(max_wait)


_T = TypeVar("_T")

# A source of events: take(timeout) returns what came within timeout seconds (None: no
# limit), possibly nothing, or None once the source has been stopped.
Take = Callable[[Optional[float]], Optional[List[Event]]]
ATake = Callable[[Optional[float]], Awaitable[Optional[List[Event]]]]


async def abatches(
    take: ATake, gatherer: Gatherer, read_ahead: Optional[Callable[[], None]] = None
) -> AsyncGenerator[Batch, None]:
    """The batches of a source, until it stops; what was gathered is handed over first, also
    when the source fails. read_ahead, if given, reads the source without waiting while a
    batch is made (see Gatherer.take)."""
    clock = time.monotonic
    while True:
        try:
            events = await take(gatherer.timeout(clock()))
        except BaseException:
            if gatherer.gathering:
                yield gatherer.take()
            raise
        if events is None:
            if gatherer.gathering:
                yield gatherer.take()
            return
        gatherer.add(events, clock())
        if gatherer.gathering and gatherer.timeout(clock()) == 0.0:
            yield gatherer.take(read_ahead)


def batches(
    take: Take, gatherer: Gatherer, read_ahead: Optional[Callable[[], None]] = None
) -> Generator[Batch, None, None]:
    """:func:`abatches` of a source that waits in this thread."""

    async def take_here(timeout: Optional[float]) -> Optional[List[Event]]:
        return take(timeout)

    return _run_here(abatches(take_here, gatherer, read_ahead))


# A sync into a gatherer (see Batches.sync): whether it holds a batch afterwards.
SyncInto = Callable[[Optional[float]], bool]
ASyncInto = Callable[[Optional[float]], Awaitable[bool]]


class Batches(Iterator[Batch]):
    """A watcher's batches, one per ``next()``, and :meth:`sync`."""

    __slots__ = ("_steps", "_sync")

    def __init__(self, steps: Generator[Batch, None, None], sync: SyncInto) -> None:
        self._steps = steps
        self._sync = sync

    def __next__(self) -> Batch:
        return next(self._steps)

    def sync(self, timeout: Optional[float] = None) -> bool:
        """Returns once every change made before the call is in the batch being gathered,
        which the next batch handed over holds; whether a batch is being gathered (False:
        there was nothing to gather, or the filters left it all out)."""
        return self._sync(timeout)

    def close(self) -> None:
        self._steps.close()


class ABatches(AsyncIterator[Batch]):
    """:class:`Batches` on the running event loop."""

    __slots__ = ("_steps", "_sync")

    def __init__(self, steps: AsyncGenerator[Batch, None], sync: ASyncInto) -> None:
        self._steps = steps
        self._sync = sync

    def __anext__(self) -> Awaitable[Batch]:
        return self._steps.__anext__()

    async def sync(self, timeout: Optional[float] = None) -> bool:
        """:meth:`Batches.sync` on the running event loop."""
        return await self._sync(timeout)

    async def aclose(self) -> None:
        await self._steps.aclose()


def _run_here(steps: AsyncGenerator[_T, None]) -> Generator[_T, None, None]:
    """An asynchronous generator that awaits nothing which waits on an event loop, iterated
    in this thread: each step runs to its yield in one send()."""
    try:
        while True:
            step = steps.__anext__()
            try:
                step.send(None)
            except StopIteration as yielded:
                yield yielded.value
                continue
            except StopAsyncIteration:
                return
            step.close()
            raise RuntimeError("a step waited on an event loop")
    finally:
        try:
            steps.aclose().send(None)
        except StopIteration:
            pass

"""What a watcher knows of its trees: every entry's identity and status, the comparison of two
such pictures as events, and the state file that keeps the picture across runs."""

import os
import stat
import time
from typing import Dict, Iterable, List, Optional, Set, Tuple

from . import _statefile
from ._event import Event, FoundNewEvent, SyntheticEvent
from ._filter import Exclude
from ._kind import Kind
from ._stateformat import RECORD as _RECORD
from ._stateformat import StateFileError as StateFileError  # raised here too; callers take it here
from ._stateformat import decode, encode
from ._tree import Watch

# One entry's status, packed (_RECORD): the first seven fields of os.stat_result as they come
# (mode, inode, device, link count, owner, group, size), then mtime and ctime in ns. A link's
# target follows as file-system bytes. Records compare as bytes, so an unchanged directory
# costs one dict comparison done in C.
_pack = _RECORD.pack
_IDENTITY = slice(4, 20)  # inode and device
_TARGET = slice(_RECORD.size, None)
_CONTENT = slice(32, 48)  # size and mtime

# A directory's entries: name -> record. A tree: directory path -> its entries.
Listing = Dict[str, bytes]
Tree = Dict[str, Listing]

_S_IFMT = 0o170000
_S_IFDIR = stat.S_IFDIR
_S_IFLNK = stat.S_IFLNK
_PERMISSIONS = 0o7777


def _join(directory: str, name: str) -> str:
    return directory + name if directory.endswith("/") else directory + "/" + name


def _split(path: str) -> Tuple[str, str]:
    head, _, name = path.rpartition("/")
    return head or "/", name


def _under(path: str, top: str) -> bool:
    return path == top or path.startswith(_join(top, ""))


def record(path: str, st: os.stat_result) -> bytes:
    """The packed status of one entry (its link target read for a link)."""
    packed = _pack(*st[:7], st.st_mtime_ns, st.st_ctime_ns)
    if st.st_mode & _S_IFMT == _S_IFLNK:
        packed += _target(path)
    return packed


def _identity(rec: bytes) -> bytes:
    """Inode and device, and a link's target: a link cannot be changed, only replaced."""
    return rec[_IDENTITY] + rec[_TARGET]


def _kind_of(rec: bytes) -> int:
    return int(_RECORD.unpack_from(rec)[0] & _S_IFMT)


def _is_dir(rec: bytes) -> bool:
    return _kind_of(rec) == _S_IFDIR


def scan(top: str, recursive: bool, exclude: Exclude, base: Optional[str] = None) -> Tree:
    """The tree under top as it is now: top's entries and, if recursive, every directory's
    below it, links not followed, paths excluded (relative to base, top by default) left
    out. A directory that cannot be read has no entries."""
    tree: Tree = {}
    stack = [top]
    prefix = len(_join(top if base is None else base, ""))
    pack = _pack
    while stack:
        directory = stack.pop()
        try:
            with os.scandir(directory) as it:
                entries = list(it)
        except OSError:
            entries = []
        if exclude:
            entries = [e for e in entries if not exclude.match(e.path[prefix:])]
        # Whole-list passes: the per-entry work stays in C as far as it can.
        try:
            stats = [e.stat(follow_symlinks=False) for e in entries]
        except OSError:  # something went since it was listed
            entries, stats = _still_there(entries)
        listing = dict(
            zip(
                [e.name for e in entries],
                [pack(*st[:7], st.st_mtime_ns, st.st_ctime_ns) for st in stats],
            )
        )
        tree[directory] = listing
        for entry in [e for e in entries if e.is_symlink()]:
            listing[entry.name] += _target(entry.path)
        if recursive:
            stack.extend([e.path for e in entries if e.is_dir(follow_symlinks=False)])
    return tree


def in_sight(tree: Tree, root: str, exclude: Exclude, current: Tree) -> Tree:
    """tree as a scan of root with these exclude patterns would have made it: each listing
    without what they leave out (a listing left below a hidden directory is never reached by
    a comparison). current is such a scan: what it holds is in sight, so only the rest is
    matched. A state kept under other patterns is so compared as if kept under these: what
    they hide now is not reported removed (what they hid then and show now is reported, as
    what comes into a watch is)."""
    if not exclude:
        return tree
    prefix = len(_join(root, ""))
    shown: Tree = {}
    for directory, listing in tree.items():
        now = current.get(directory, {})
        if listing.keys() <= now.keys():  # the usual case: nothing to match
            shown[directory] = listing
            continue
        shown[directory] = {
            name: rec
            for name, rec in listing.items()
            if name in now or not exclude.match(_join(directory, name)[prefix:])
        }
    return shown


def _still_there(
    entries: List["os.DirEntry[str]"],
) -> Tuple[List["os.DirEntry[str]"], List[os.stat_result]]:
    kept, stats = [], []
    for entry in entries:
        try:
            stats.append(entry.stat(follow_symlinks=False))
        except OSError:
            continue
        kept.append(entry)
    return kept, stats


def _target(path: str) -> bytes:
    try:
        return os.fsencode(os.readlink(path))
    except OSError:
        return b""


def _drop_tree(tree: Tree, top: str) -> None:
    """Forgets the listings of top and every directory below it."""
    stack = [top]
    while stack:
        directory = stack.pop()
        listing = tree.pop(directory, None)
        if listing:
            stack.extend(_join(directory, name) for name, rec in listing.items() if _is_dir(rec))


class _Root:
    __slots__ = ("recursive", "exclude", "tree")

    def __init__(self, recursive: bool, exclude: Exclude, tree: Tree) -> None:
        self.recursive = recursive
        self.exclude = exclude
        self.tree = tree


class TreeState:
    """The entries of every watched tree. Events only mark the paths they name; the marked
    paths are looked at again (one lstat each) when the state is settled, before it is saved.
    Until then the picture from before a change stays, so that a change whose event was lost
    is still found by comparing that picture with the tree."""

    __slots__ = ("roots", "marked")

    def __init__(self) -> None:
        self.roots: Dict[str, _Root] = {}
        self.marked: Set[str] = set()

    def set_root(self, root: str, recursive: bool, exclude: Exclude, tree: Tree) -> None:
        """Takes tree (a scan's) as what root holds."""
        self.roots[root] = _Root(recursive, exclude, tree)

    def drop_root(self, root: str) -> None:
        self.roots.pop(root, None)

    def rescan(self, root: str) -> List[Event]:
        """Scans root's tree again and returns how it differs from what was known, as
        synthetic events; what is known becomes the new scan."""
        known = self.roots[root]
        current = scan(root, known.recursive, known.exclude)
        events = compare(known.tree, current, root)
        known.tree = current
        # in place: the reader holds this set
        self.marked.difference_update([p for p in self.marked if _under(p, root)])
        return events

    def settle(self, keep: Iterable[str] = ()) -> None:
        """Looks again at the marked paths, parents first, except those in keep (paths of
        events the caller has not been handed yet: they stay marked)."""
        kept = self.marked.intersection(keep)
        for path in sorted(self.marked - kept):
            for root, known in self.roots.items():
                if path != root and _under(path, root):
                    self._settle_path(path, root, known)
        self.marked.intersection_update(kept)

    @staticmethod
    def _settle_path(path: str, root: str, known: _Root) -> None:
        directory, name = _split(path)
        listing = known.tree.get(directory)
        if listing is None:
            return  # below a directory the tree does not follow
        if known.exclude and known.exclude.match(path[len(_join(root, "")) :]):
            return
        old = listing.get(name)
        try:
            st = os.lstat(path)
        except OSError:
            if old is not None:
                del listing[name]
                _drop_tree(known.tree, path)
            return
        rec = record(path, st)
        listing[name] = rec
        if old is not None and _is_dir(old) and old[_IDENTITY] != rec[_IDENTITY]:
            _drop_tree(known.tree, path)
        if known.recursive and _is_dir(rec) and path not in known.tree:
            known.tree.update(scan(path, True, known.exclude, root))

    # -- the state file -------------------------------------------------------------------

    def save(self, path: str, mode: int = 0o600) -> None:
        """Writes the state to path atomically, with mode (see _statefile.write)."""
        data = encode({root: (known.recursive, known.tree) for root, known in self.roots.items()})
        _statefile.write(path, data, mode)


def load(path: str) -> Dict[str, Tuple[bool, Tree]]:
    """The trees kept in a state file: root -> (recursive, tree). A file that is not a state
    file, is of another version or is damaged raises StateFileError, and nothing of it is
    used."""
    return decode(_statefile.read(path), path)


# -- comparison ---------------------------------------------------------------------------


def compare(old: Tree, new: Tree, root: str) -> List[Event]:
    """How the tree under root went from old to new, as synthetic events in an order in which
    they can be applied one after the other: each rename's previous path is where the entry
    is after the events before it."""
    return _Comparison(old, new, root).events()


def _event(kind: Kind, path: str, prev: Optional[str] = None) -> Event:
    return SyntheticEvent(kind, 0, path, prev)


class _Comparison:
    def __init__(self, old: Tree, new: Tree, root: str) -> None:
        self.old, self.new, self.root = old, new, root
        self.removed: Dict[str, bytes] = {}  # old path -> record, gone from its place
        self.added: Dict[str, bytes] = {}  # new path -> record, new at its place
        self.changed: List[Tuple[str, str, bytes, bytes]] = []  # new, old path, records
        self._stays: Dict[str, bool] = {}
        self.out: List[Event] = []

    # -- what differs -------------------------------------------------------------------

    def _stays_dir(self, directory: str) -> bool:
        """Whether directory is the same directory in both trees, as are its parents: only
        then are its entries compared name by name."""
        if directory == self.root:
            return True
        known = self._stays.get(directory)
        if known is None:
            parent, name = _split(directory)
            before = self.old.get(parent, {}).get(name)
            after = self.new.get(parent, {}).get(name)
            known = (
                before is not None
                and after is not None
                and _is_dir(before)
                and _is_dir(after)
                and before[_IDENTITY] == after[_IDENTITY]
                and self._stays_dir(parent)
            )
            self._stays[directory] = known
        return known

    def _collect(self) -> None:
        old, new = self.old, self.new
        for directory, listing in new.items():
            before = old.get(directory)
            if before != listing and self._stays_dir(directory):
                self._diff(directory, before or {}, listing)
        for directory, before in old.items():
            if directory not in new and self._stays_dir(directory):
                self._diff(directory, before, {})

    def _diff(self, directory: str, before: Listing, after: Listing) -> None:
        for name, rec in before.items():
            now = after.get(name)
            if now == rec:
                continue
            path = _join(directory, name)
            if (
                now is not None
                and _identity(now) == _identity(rec)
                and _kind_of(now) == _kind_of(rec)
            ):
                self.changed.append((path, path, rec, now))
                continue
            self._take(self.old, self.removed, path, rec)
            if now is not None:
                self._take(self.new, self.added, path, now)
        for name, rec in after.items():
            if name not in before:
                self._take(self.new, self.added, _join(directory, name), rec)

    @staticmethod
    def _take(tree: Tree, into: Dict[str, bytes], path: str, rec: bytes) -> None:
        """Takes an entry and everything below it."""
        stack = [(path, rec)]
        while stack:
            path, rec = stack.pop()
            into[path] = rec
            if _is_dir(rec):
                stack.extend(
                    (_join(path, name), below) for name, below in tree.get(path, {}).items()
                )

    # -- what moved -----------------------------------------------------------------------

    def _match(self) -> None:
        """Pairs what went with what came by device and inode: renames. A rename whose name
        and parent pair are its parent's is implied by the parent's rename."""
        by_identity: Dict[bytes, List[str]] = {}
        for path in sorted(self.removed):
            by_identity.setdefault(_identity(self.removed[path]), []).append(path)
        self.pairs: Dict[str, str] = {}  # new path -> old path
        for path in sorted(self.added):
            rec = self.added[path]
            sources = by_identity.get(_identity(rec))
            if sources and sources[0] != path and self._same_entry(sources[0], path):
                self.pairs[path] = sources.pop(0)
        self.implied: Set[str] = set()
        for path in sorted(self.pairs):
            source = self.pairs[path]
            parent, name = _split(path)
            old_parent, old_name = _split(source)
            if name == old_name and self.pairs.get(parent) == old_parent:
                self.implied.add(path)
        self.explicit = {n: o for n, o in self.pairs.items() if n not in self.implied}
        moved = set(self.pairs.values())
        self.unmatched = {p for p in self.removed if p not in moved}
        self.creations = {p for p in self.added if p not in self.pairs}
        # how many renames still to be made have their source below each old directory
        self.holding: Dict[str, int] = {}
        for source in self.explicit.values():
            self._count_holders(source, 1)

    def _same_entry(self, source: str, target: str) -> bool:
        """Whether an inode that went from source and came at target is the same entry moved,
        not a new one given the number of one removed (file systems hand numbers out again at
        once). A moved file keeps its size and mtime; a moved directory keeps its mtime, or,
        if its entries changed, some entry as it was."""
        before, after = self.removed[source], self.added[target]
        if _kind_of(before) != _kind_of(after):
            return False
        if before[_CONTENT] == after[_CONTENT]:
            return True
        if not _is_dir(before):
            return False
        kept = {r[_IDENTITY] + r[_CONTENT] for r in self.old.get(source, {}).values()}
        return any(r[_IDENTITY] + r[_CONTENT] in kept for r in self.new.get(target, {}).values())

    def _count_holders(self, source: str, step: int) -> None:
        path = source
        while path != self.root:
            path = _split(path)[0]
            self.holding[path] = self.holding.get(path, 0) + step

    # -- in what order ----------------------------------------------------------------------

    def events(self) -> List[Event]:
        self._collect()
        if not (self.removed or self.added or self.changed):
            return []
        self._match()
        self.moved: Dict[str, str] = {}  # old path -> new path, of the renames made so far
        self.moved_back: Dict[str, str] = {}
        self.gone: Set[str] = set()  # old paths no longer where they were
        self.placed: Set[str] = set()  # new paths made so far
        waiting = []
        for path in sorted(self.unmatched, reverse=True):  # children first
            if self.holding.get(path, 0):
                waiting.append(path)  # a rename takes something out of it first
            else:
                self._remove(path, path)
        self.waiting_removals = waiting
        self._place_all()
        for path in sorted(self.waiting_removals, reverse=True):
            self._remove(path, self._now(path))
        self._attributes()
        return self.out

    def _remove(self, source: str, now: str) -> None:
        is_dir = _is_dir(self.removed[source])
        self.out.append(_event(Kind.RMDIR | Kind.DIR if is_dir else Kind.UNLINK, now))
        self.gone.add(source)

    def _now(self, source: str) -> str:
        """Where an old entry is after the renames made so far."""
        path = source
        while True:
            target = self.moved.get(path)
            if target is not None:
                return target + source[len(path) :]
            if path == self.root:
                return source
            path = _split(path)[0]

    def _occupant(self, target: str) -> Optional[str]:
        """The old entry still at target, if any."""
        path = target
        source = target
        while True:
            back = self.moved_back.get(path)
            if back is not None:
                source = back + target[len(path) :]
                break
            if path == self.root:
                break
            path = _split(path)[0]
        if source in self.gone or source == self.root:
            return None
        parent, name = _split(source)
        if name not in self.old.get(parent, {}) or self._now(source) != target:
            return None
        return source

    def _in_place(self, path: str) -> bool:
        while path != self.root:
            if path in self.placed:
                return True
            if path not in self.implied:
                return path not in self.creations and path not in self.explicit
            path = _split(path)[0]
        return True

    def _place_all(self) -> None:
        pending = sorted(self.creations | set(self.explicit))
        while pending:
            deferred = [path for path in pending if not self._place(path)]
            if len(deferred) == len(pending):
                self._unpair(next(p for p in deferred if p in self.explicit))
                deferred = sorted(set(deferred) | self.creations - self.placed)
            pending = deferred

    def _place(self, path: str) -> bool:
        """Makes a creation or rename if what it needs is there: its parent, and its path free
        of what was there before."""
        if not self._in_place(_split(path)[0]):
            return False
        occupant = self._occupant(path)
        if occupant is not None:
            if occupant not in self.unmatched or self.holding.get(occupant, 0):
                return False  # a rename has yet to take it, or something out of it, away
            for below in sorted(
                (p for p in self.waiting_removals if _under(p, occupant)), reverse=True
            ):
                self._remove(below, self._now(below))
            self.waiting_removals = [p for p in self.waiting_removals if p not in self.gone]
        source = self.explicit.get(path)
        if source is None:
            rec = self.added[path]
            self.out.append(_created(path, rec))
        else:
            kind = Kind.RENAME | Kind.DIR if _is_dir(self.added[path]) else Kind.RENAME
            self.out.append(_event(kind, path, self._now(source)))
            self.moved[source] = path
            self.moved_back[path] = source
            self.gone.add(source)
            self._count_holders(source, -1)
        self.placed.add(path)
        return True

    def _unpair(self, path: str) -> None:
        """Breaks a cycle of renames (names swapped): the rename to path, and every pending
        one out of its source's tree, become removals and creations."""
        top = self.explicit[path]
        for target, source in list(self.pairs.items()):
            if target in self.placed or not _under(source, top):
                continue
            del self.pairs[target]
            if target in self.explicit:
                del self.explicit[target]
                self._count_holders(source, -1)
            self.implied.discard(target)
            self.unmatched.add(source)
            self.creations.add(target)
            self.waiting_removals.append(source)

    # -- what changed in place ---------------------------------------------------------------

    def _attributes(self) -> None:
        changes = list(self.changed)
        changes.extend(
            (new, old, self.removed[old], self.added[new]) for new, old in self.pairs.items()
        )
        for path, source, before, after in sorted(changes):
            for kind in self._changes(path, source, before, after):
                self.out.append(_event(kind, path))

    def _changes(self, path: str, source: str, before: bytes, after: bytes) -> List[Kind]:
        mode0, _, _, links0, uid0, gid0, size0, mtime0, ctime0 = _RECORD.unpack_from(before)
        mode1, _, _, links1, uid1, gid1, size1, mtime1, ctime1 = _RECORD.unpack_from(after)
        is_dir = mode1 & _S_IFMT == _S_IFDIR
        kinds = []
        if is_dir:
            if mtime0 != mtime1 and self.old.get(source) == self.new.get(path):
                kinds.append(Kind.CHTIME | Kind.DIR)  # its entries are what they were
        elif size1 < size0:
            kinds.append(Kind.TRUNCATE)
        elif size1 != size0 or mtime0 != mtime1:
            kinds.append(Kind.WRITE)
        dir_bit = Kind.DIR if is_dir else Kind(0)
        if (mode0 ^ mode1) & _PERMISSIONS:
            kinds.append(Kind.CHMOD | dir_bit)
        if uid0 != uid1 or gid0 != gid1:
            kinds.append(Kind.CHOWN | dir_bit)
        if not kinds and not is_dir and path == source and (ctime0 != ctime1 or links0 != links1):
            kinds.append(Kind.CHTIME)  # only the status changed: links, attributes, times set
        return kinds


def _created(path: str, rec: bytes) -> Event:
    kind = _kind_of(rec)
    if kind == _S_IFDIR:
        return _event(Kind.MKDIR | Kind.DIR, path)
    if kind == _S_IFLNK:
        target = os.fsdecode(rec[_TARGET])
        points_to_dir = os.path.isdir(path)
        return _event(Kind.SYMLINK | Kind.DIR if points_to_dir else Kind.SYMLINK, path, target)
    return FoundNewEvent(Kind.WRITE, 0, path, None)


# -- a watcher's kept state -----------------------------------------------------------------

#: What a kept state needs the device to report from every watched directory: each kind that
#: changes an entry.
TRACKED_KINDS = (
    Kind.CHMOD
    | Kind.CHOWN
    | Kind.MKDIR
    | Kind.RMDIR
    | Kind.UNLINK
    | Kind.SYMLINK
    | Kind.LINK
    | Kind.RENAME
    | Kind.WRITE
    | Kind.TRUNCATE
    | Kind.CHTIME
    | Kind.XATTR
)
#: Seconds between saves while events come (a save happens only when the events read so far
#: have all been handed out).
SAVE_INTERVAL = 30.0
_TRUNCATE, _WRITE = int(Kind.TRUNCATE), int(Kind.WRITE)


class Keeper:
    """A watcher's kept state and the file it is kept in. The file is read when the watcher
    is made, so that a file that cannot be used refuses the watcher before it watches."""

    def __init__(self, path: str, roots: Iterable[str] = ()) -> None:
        """Takes the file for this watcher and reads it; roots, the trees to be watched,
        are refused first if one holds the file (nothing is made in them then)."""
        for root in roots:
            _refuse_inside(root, path)
        self.path = path
        self.state = TreeState()
        self.marked = self.state.marked
        self.started = False
        self.lost = False  # events were lost that no comparison has made up for yet
        self.due = 0.0
        self._failures: Set[int] = set()  # errnos of the periodic saves failed since one worked
        self._lock = _statefile.Lock(path)  # before anything is read
        try:
            _statefile.warn_if_exposed(path)
            self._loaded = _load_if_there(path)
        except BaseException:
            self.release()
            raise

    def release(self) -> None:
        """Lets another watcher take the file."""
        self._lock.release()

    def start(self, roots: Dict[str, Watch], exclude: Exclude) -> List[Event]:
        """Scans each watched tree (its watches are made already, so that what changes from
        here on has its event); the differences from the file's picture, for the kinds
        watched. Without roots, the file's trees wait for add()."""
        loaded = self._loaded
        if loaded is not None and roots:
            kept = {root: recursive for root, (recursive, _) in loaded.items()}
            wanted = {root: watch.recursive for root, watch in roots.items()}
            if kept != wanted:
                raise StateFileError(
                    "%s keeps the state of other trees (%s), not of %s: give "
                    "another state file, or remove it to start afresh"
                    % (self.path, _describe(kept), _describe(wanted))
                )
        events: List[Event] = []
        for root, watch in roots.items():
            events.extend(self.add_root(watch, exclude))
        self.started = True
        self.due = time.monotonic() + SAVE_INTERVAL
        return events

    def check_outside(self, root: str) -> None:
        """Refuses a root whose tree holds the file."""
        _refuse_inside(root, self.path)

    def check_root(self, root: str, recursive: bool) -> None:
        """Refuses a root that holds the file, or that the file keeps with another
        recursion."""
        self.check_outside(root)
        kept = None if self._loaded is None else self._loaded.get(root)
        if kept is not None and kept[0] != recursive:
            raise StateFileError(
                "%s keeps the state of other trees (%s), not of %s: give "
                "another state file, or remove it to start afresh"
                % (self.path, _describe({root: kept[0]}), _describe({root: recursive}))
            )

    def add_root(self, watch: Watch, exclude: Exclude) -> List[Event]:
        """Scans a newly watched tree; what changed since the file's picture of it, if the
        file has one."""
        root = watch.root
        self.check_root(root, watch.recursive)
        known = self.state.roots.get(root)
        if known is not None and known.recursive == watch.recursive:
            return []  # added again with other kinds: the tree is the one already known
        kept = None if self._loaded is None else self._loaded.pop(root, None)
        current = scan(root, watch.recursive, exclude)
        events: List[Event] = []
        if kept is not None:
            before = in_sight(kept[1], root, exclude, current)
            events = for_watch(compare(before, current, root), watch.mask)
        self.state.set_root(root, watch.recursive, exclude, current)
        return events

    def rescan(self, roots: Dict[str, Watch]) -> List[Event]:
        """After an overflow: what changed in every tree since it was last known."""
        events: List[Event] = []
        for root, watch in roots.items():
            if root in self.state.roots:
                events.extend(for_watch(self.state.rescan(root), watch.mask))
        return events

    def overdue(self) -> bool:
        """Whether a save has waited a whole interval past its time."""
        return time.monotonic() >= self.due + SAVE_INTERVAL

    def save(self, pending: Iterable[Event]) -> None:
        """Brings the state up to date, except for the paths of events not handed out yet
        (their changes are found again next time), and writes the file. After a loss of
        events that no comparison made up for, nothing is brought up to date: a marked path
        looked at now could hide a change whose event was lost."""
        keep: Set[str] = set()
        for event in pending:
            keep.add(event[2])
            if event[3]:
                keep.add(event[3])
        if not self.lost:
            self.state.settle(keep)
        self.due = time.monotonic() + SAVE_INTERVAL
        self.state.save(self.path, _statefile.private_mode(_modes(self.state.roots)))

    def save_when_due(self, pending: Iterable[Event]) -> None:
        """save() for a save that fell due while reading: a failure (a full file system) is
        a warning, once for each errno until a save works again, and the save is tried again
        an interval later; the events keep coming."""
        try:
            self.save(pending)
        except OSError as exc:
            cause = exc.errno or 0
            if cause not in self._failures:
                self._failures.add(cause)
                _statefile.log.warning(
                    "the state could not be saved to %s (tried again in %d s): %s",
                    self.path,
                    SAVE_INTERVAL,
                    exc,
                )
            return
        self._failures.clear()


def _load_if_there(path: str) -> Optional[Dict[str, Tuple[bool, Tree]]]:
    try:
        return load(path)
    except FileNotFoundError:
        return None


def _refuse_inside(root: str, path: str) -> None:
    """Refuses the state file at path if it is in root's tree, by its path as given or
    through links: its saves, its temporary files and its lock would be changes of the tree."""
    directory, name = os.path.split(path)
    if _under(path, root) or _under(
        _join(os.path.realpath(directory), name), os.path.realpath(root)
    ):
        raise StateFileError(
            "%s is inside the watched tree %s: its own saves would be "
            "changes of the tree; keep it outside" % (path, root)
        )


def _modes(roots: Iterable[str]) -> List[int]:
    modes = []
    for root in roots:
        try:
            modes.append(os.stat(root).st_mode)
        except OSError:
            continue  # gone: it gives nothing away
    return modes


def _describe(roots: Dict[str, bool]) -> str:
    return (
        ", ".join(
            "%s%s" % (root, " (recursive)" if recursive else "")
            for root, recursive in sorted(roots.items())
        )
        or "no tree"
    )


def for_watch(events: Iterable[Event], mask: int) -> List[Event]:
    """The events of the kinds in mask. A file that shrank is a TRUNCATE; where only WRITE is
    watched it is reported as WRITE, so that the change is not left out."""
    kept = []
    for event in events:
        bits = int(event[0])
        if bits & mask:
            kept.append(event)
        elif bits & _TRUNCATE and mask & _WRITE:
            kept.append(SyntheticEvent(Kind.WRITE, 0, event[2], None))
    return kept

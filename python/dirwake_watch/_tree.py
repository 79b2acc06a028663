"""The watched directories: which watch each belongs to, recursive trees followed as they
change, and the kinds and exclude filters applied to each event."""

import errno
import logging
import os
import stat
from typing import Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

from ._device import Device
from ._event import Event, SyntheticEvent
from ._filter import Exclude
from ._kind import Kind

# A recursive watch needs these from every directory of its tree to follow the tree.
_TREE_KINDS = Kind.MKDIR | Kind.RMDIR | Kind.RENAME
# The same as plain ints, for the tests made on every event.
_RENAME, _DIR = int(Kind.RENAME), int(Kind.DIR)
_GONE = int(Kind.RENAME | Kind.RMDIR | Kind.UNLINK)
_CAME = int(Kind.MKDIR | Kind.RENAME)
_CHANGES_TREES = _GONE | _CAME
# A directory of a tree that is gone, or is a link or a file now, is left out quietly; one
# that may not be read is left out with a warning; any other failure is an error.
_VANISHED = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP)
_UNREADABLE = (errno.EACCES, errno.EPERM)
# A directory below a root is opened without following a link in its place.
_OPEN_BELOW = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | os.O_NOFOLLOW
_OPEN_ROOT = _OPEN_BELOW & ~os.O_NOFOLLOW
# What the watch of a root's parent needs to tell the root's removal, a move away or over it,
# and the removal of a link given as the root: a directory's own end is an event of its parent.
ROOT_KINDS = Kind.RMDIR | Kind.RENAME | Kind.UNLINK
# A recursive add tells its progress each time it has watched this many more directories.
PROGRESS_STEP = 1000

_log = logging.getLogger("dirwake_watch")

# A directory's identity: (device, inode).
Ident = Tuple[int, int]
# What a scan finds in a directory: (name, is a directory, is a link, identity of a
# directory when it is needed).
Entry = Tuple[str, bool, bool, Optional[Ident]]
# The directories of a tree that moved: where each was below its top, by identity.
Known = Dict[Ident, str]


def _ident(st: os.stat_result) -> Ident:
    return st.st_dev, st.st_ino


def join(directory: str, name: str) -> str:
    return directory + name if directory.endswith("/") else directory + "/" + name


def _parent(path: str) -> str:
    head = path.rpartition("/")[0]
    return head or "/"


def _relative(path: str, root: str) -> str:
    return path[len(root) :].lstrip("/")


def is_file(path: str) -> bool:
    """Whether path leads to something that is there and is not a directory."""
    try:
        return not stat.S_ISDIR(os.stat(path).st_mode)
    except OSError:
        return False


def _is_link(path: str) -> bool:
    try:
        return stat.S_ISLNK(os.lstat(path).st_mode)
    except OSError:
        return False


def _directories(fd: int, device: int) -> List[Entry]:
    """The directories listed in the directory open on fd (on device), with the identity
    the listing gives each: the device's own and the listed inode (a mount point's differs
    from what lstat finds, which the watch then looks at)."""
    found: List[Entry] = []
    with os.scandir(fd) as it:
        for entry in it:
            try:
                if entry.is_dir(follow_symlinks=False):
                    found.append((entry.name, True, False, (device, entry.inode())))
            except OSError:  # gone meanwhile
                continue
    return found


class Watch:
    """What one watched directory belongs to."""

    __slots__ = ("root", "kinds", "mask", "recursive", "tracked", "is_file", "_device_mask")

    def __init__(
        self,
        root: str,
        kinds: Kind,
        recursive: bool,
        tracked: Kind = Kind(0),
        is_file: bool = False,
    ) -> None:
        self.root = root
        self.kinds = kinds
        self.mask = int(kinds)
        self.recursive = recursive
        self.tracked = tracked  # what a kept state of the tree needs from the device besides
        self.is_file = is_file  # a file, watched by its name in its directory
        tree = _TREE_KINDS if recursive else Kind(0)
        self._device_mask = int(kinds | tree | tracked)  # asked for in each of its directories

    def device_mask(self) -> int:
        return self._device_mask


class Trees:
    """The watches of one device by directory, and the roots they were added for. Callers
    hold their own lock around every method."""

    def __init__(
        self,
        device: Device,
        exclude: Exclude,
        on_error: Callable[[OSError], None],
        on_gone: Callable[[str], None],
        on_progress: Optional[Callable[[int], None]] = None,
    ) -> None:
        self._device = device
        self.exclude = exclude
        self._on_error = on_error  # a directory of a tree that could not be watched
        self._on_gone = on_gone  # a root that is gone, once its watches are dropped
        self._on_progress = on_progress  # the directories watched so far, during an add
        self.roots: Dict[str, Watch] = {}
        self._watches: Dict[str, Watch] = {}
        self._ids: Dict[str, Ident] = {}  # of each watched directory, as it was watched
        self.routing = False  # whether events need more than a conversion
        self.kinds_mask = int(Kind.ALL)
        # The watched parents of roots, with the roots whose end each one's events tell. A
        # parent not watched for itself has a Watch of no kinds in _watches, so that its
        # other events are left out; it stays there once its watch is dropped, for what the
        # device queued before.
        self._guards: Dict[str, Set[str]] = {}
        # The roots whose end no watched event is sure to tell (a parent that could not be
        # watched, a link given as the root): looked at each time a wait ends.
        self._looked_at: Dict[str, None] = {}
        # The directories of the files given as roots, with those files: watched for the
        # files' kinds, merged like the parents'.
        self._files: Dict[str, Set[str]] = {}

    # -- adding and removing roots --------------------------------------------------------

    def add(self, watch: Watch, given: Union[str, bytes]) -> None:
        """Watches watch.root (and, recursively, its tree), replacing an earlier watch of it.
        A failure to watch or scan the tree, other than a directory that vanished or may not
        be read, raises OSError and leaves nothing of the watch behind. A root that is a
        file is watched through its directory, by its name."""
        root = watch.root
        if watch.is_file:
            self._add_file(watch, given)
            return
        old = self._tree_of(root) if root in self.roots else []
        self._device.add_watch(root, self._mask_of(root, watch), given)
        self.roots[root] = watch
        self._watches[root] = watch
        for directory in old[1:]:  # watched again below, with this watch's kinds, or dropped
            self._watches.pop(directory, None)
            self._ids.pop(directory, None)
        try:
            self._ids[root] = _ident(os.stat(root))
        except OSError:
            pass  # not there to look at (the device took it): never checked
        if watch.recursive:
            try:
                self._scan(root, watch, None, {}, strict=True, progress=self._on_progress)
            except BaseException:
                self.remove(root)
                for directory in old[1:]:
                    if directory not in self._watches:
                        self._unwatch(directory)
                raise
        for directory in old:
            if directory not in self._watches:
                self._unwatch(directory)  # a parent of roots stays watched for them
        self._guard(root)
        self._update_routing()

    def remove(self, root: str) -> Optional[BaseException]:
        """Stops watching root's tree; the module's refusal to remove root itself, if any."""
        if self.roots.pop(root).is_file:
            return self._remove_file(root)
        refusal = None
        for directory in self._tree_of(root):
            failed = self._unwatch(directory)
            if directory == root:
                refusal = failed
        self._unguard(root)
        self._update_routing()
        return refusal

    def _unwatch(self, directory: str) -> Optional[BaseException]:
        watch = self._watches.pop(directory, None)
        self._ids.pop(directory, None)
        if directory in self._guards or directory in self._files:
            return self._watch_for_roots(directory)
        if watch is not None and not watch.mask:
            return None  # a parent's Watch kept after its watch was dropped
        return self._device.rm_watch(directory)

    def _mask_of(self, directory: str, watch: Watch) -> int:
        """What the device is asked for in directory: its watch's kinds, those that tell
        the end of a root in it, and those of the files watched in it."""
        mask = watch.device_mask()
        if directory in self._guards:
            mask |= int(ROOT_KINDS)
        for path in self._files.get(directory, ()):
            mask |= self.roots[path].mask
        return mask

    # -- files given as roots -------------------------------------------------------------

    def _add_file(self, watch: Watch, given: Union[str, bytes]) -> None:
        """Watches a file by its name in its directory (merged with the directory's own
        watch), replacing an earlier watch of it; a refusal raises OSError naming it."""
        path = watch.root
        directory = _parent(path)
        if path in self.roots and not self.roots[path].is_file:
            self.remove(path)  # a directory when it was added
        earlier = self.roots.get(path)
        files = self._files.setdefault(directory, set())
        files.add(path)
        self.roots[path] = watch
        own = self._watches.get(directory) or Watch(directory, Kind(0), False)
        try:
            self._device.add_watch(directory, self._mask_of(directory, own), given)
        except BaseException:
            if earlier is None:
                self.roots.pop(path)
                files.discard(path)
                if not files:
                    del self._files[directory]
            else:
                self.roots[path] = earlier
            raise
        self._watches.setdefault(directory, own)
        self._update_routing()

    def _remove_file(self, path: str) -> Optional[BaseException]:
        directory = _parent(path)
        files = self._files[directory]
        files.discard(path)
        if not files:
            del self._files[directory]
        self._update_routing()
        return self._narrow(directory)

    def _narrow(self, directory: str) -> Optional[BaseException]:
        """After a root in directory is no longer watched: the device asked for what is left
        of it, or no longer watching it (its Watch stays, for what the device queued)."""
        mask = self._mask_of(directory, self._watches[directory])
        if not mask:
            return self._device.rm_watch(directory)
        try:
            self._device.add_watch(directory, mask, directory)
        except OSError as exc:
            return exc  # the kinds it goes on asking for are left out when handing out
        return None

    def _file_keeps(self, path: Optional[str], bits: int) -> bool:
        """Whether path is a file given as a root, watched for the event's kind."""
        watch = self.roots.get(path) if path is not None else None
        return watch is not None and watch.is_file and bool(bits & watch.mask)

    # -- the watches of the roots' parents ------------------------------------------------

    def _guard(self, root: str) -> None:
        """Watches root's parent for the root's own end, merged with the parent's own watch
        if it has one. A root whose parent cannot be watched is looked at instead whenever
        a wait ends; so is a link given as the root, whose directory may go without it.
        "/" has no parent, and cannot go; a root that was not there to look at when it was
        added (the device took it all the same) is not followed either."""
        parent = _parent(root)
        self._looked_at.pop(root, None)
        if parent == root or root not in self._ids:
            return
        if _is_link(root):
            self._looked_at[root] = None
        guarded = self._guards.get(parent)
        if guarded is not None:
            guarded.add(root)
            return
        own = self._watches.get(parent) or Watch(parent, Kind(0), False)
        self._guards[parent] = {root}
        try:
            self._device.add_watch(parent, self._mask_of(parent, own), parent)
        except OSError:
            del self._guards[parent]
            self._looked_at[root] = None
            return
        self._watches.setdefault(parent, own)

    def _unguard(self, root: str) -> None:
        """Takes a root that is no longer watched out of its parent's watch: the parent
        keeps its own kinds, or is no longer watched."""
        self._looked_at.pop(root, None)
        parent = _parent(root)
        guarded = self._guards.get(parent)
        if guarded is None or root not in guarded:
            return
        guarded.discard(root)
        if guarded:
            return
        del self._guards[parent]
        self._narrow(parent)

    def _watch_for_roots(self, directory: str) -> Optional[BaseException]:
        """A directory of roots that is no longer watched for itself: watched for the roots'
        ends and the files' kinds alone."""
        self._watches[directory] = Watch(directory, Kind(0), False)
        return self._narrow(directory)

    def _tree_of(self, root: str) -> List[str]:
        """The watched directories that belong to root's watch, root first."""
        watch = self._watches.get(root)
        prefix = join(root, "")
        return [root] + [
            d
            for d, w in self._watches.items()
            if d.startswith(prefix) and (w is watch or w.root == root)
        ]

    def tables(self) -> Tuple[Dict[str, Watch], Dict[str, Watch], List[str]]:
        """What route() goes by, for a native reader: the watches by directory and the roots
        (the live dicts) and the exclude patterns."""
        return self._watches, self.roots, self.exclude.patterns

    def _update_routing(self) -> None:
        watches = self.roots.values()
        masks = {w.mask for w in watches}
        # Watches of one directory each, all of the same kinds, need no routing: the kinds
        # that a kept state added are taken out by one bit test (kinds_mask).
        self.routing = (
            bool(self.exclude)
            or bool(self._guards)  # the parents' other events are left out
            or bool(self._files)  # and the files' directories'
            or any(w.recursive for w in watches)
            or (len(masks) > 1 and any(w.tracked for w in watches))
        )
        self.kinds_mask = masks.pop() if len(masks) == 1 else int(Kind.ALL)

    # -- scanning -------------------------------------------------------------------------

    def _excluded(self, path: str, watch: Watch) -> bool:
        return bool(self.exclude) and self.exclude.match(_relative(path, watch.root))

    def _scan(
        self,
        top: str,
        watch: Watch,
        report: Optional[List[Event]],
        known: Known,
        strict: bool,
        progress: Optional[Callable[[int], None]] = None,
    ) -> None:
        """Watches top and the directories below it that are not watched yet, parents first,
        never through a link and not into excluded directories. With report, what is found
        is added to it as the events its watches would have given, marked synthetic (they
        say what is there, not that it changed); directories of known
        (watched before, at the same place under top, under another name for top) are not
        reported again, but the files in them are, as events the device queued in the
        meantime carry the old names.
        A failure that is not a vanished or unreadable directory is raised when strict, and
        else handed to on_error while the rest is scanned. progress is given the number of
        directories watched every PROGRESS_STEP directories the scan lists."""
        listed = 0
        stack: List[Tuple[str, Optional[Ident]]] = [(top, None)]
        while stack:
            directory, seen = stack.pop()
            try:
                found = self._watch_directory(directory, watch, known, report is not None, seen)
            except OSError as exc:
                if strict:
                    raise
                self._on_error(exc)
                continue
            if found is None:
                continue
            listed += 1
            if progress is not None and not listed % PROGRESS_STEP:
                progress(len(self._watches))
            entries = found[1]
            subdirs = []
            for name, is_dir, is_link, sub in entries:
                path = join(directory, name)
                if self._excluded(path, watch):
                    continue
                if is_dir:
                    subdirs.append((path, sub))
                    if (
                        report is not None
                        and watch.kinds & Kind.MKDIR
                        and (sub is None or known.get(sub) != path[len(top) :])
                    ):
                        report.append(SyntheticEvent(Kind.MKDIR | Kind.DIR, 0, path))
                elif report is not None:
                    report.extend(self._found(path, is_link, watch))
            stack.extend(reversed(subdirs))

    def _watch_directory(
        self,
        directory: str,
        watch: Watch,
        known: Known,
        every: bool,
        seen: Optional[Ident] = None,
    ) -> Optional[Tuple[Ident, List[Entry]]]:
        """Watches the directory (a root: what its name leads to; below: only a directory
        itself, never a link) unless it is watched already, then lists it: its identity and
        entries (every entry, sorted by name; else its directories alone, in no order), or
        None when it is left out. seen: its identity as its parent's listing gave it, which
        spares a look at it; one the listing no longer matches (a mount point's, or another
        directory in its place) is looked at after all."""
        is_root = directory in self.roots
        if seen is None:
            try:
                st = os.stat(directory) if is_root else os.lstat(directory)
            except OSError as exc:
                return self._left_out(exc, directory)
            if not stat.S_ISDIR(st.st_mode):
                return None  # a link or a file now: what it leads to is not the tree's
            ident = _ident(st)
        else:
            ident = seen
        if self._ids.get(directory) != ident:
            try:
                self._device.add_watch(directory, self._mask_of(directory, watch), directory)
            except OSError as exc:
                return self._left_out(exc, directory)
            self._watches[directory] = watch
            self._ids[directory] = ident
        try:
            entries = self._list(directory, ident, is_root, known, every)
        except OSError as exc:
            if exc.errno in _VANISHED:
                self._unwatch(directory)
            return self._left_out(exc, directory)
        if entries is None and seen is not None:
            return self._watch_as_it_is(directory, watch, known, every)
        if entries is None and not is_root:
            # Not the directory looked at before its watch was added: a link in its place,
            # or another directory, whose own event comes.
            self._unwatch(directory)
        return None if entries is None else (ident, entries)

    def _watch_as_it_is(
        self, directory: str, watch: Watch, known: Known, every: bool
    ) -> Optional[Tuple[Ident, List[Entry]]]:
        """_watch_directory for a directory that its parent's listing told wrong (a mount
        point, whose listed inode is the one under it, or another directory in its place):
        looked at itself, its watch replaced rather than dropped and made again, so that no
        event of it is missed meanwhile; unwatched if it is no directory of the tree now."""
        found = self._watch_directory(directory, watch, known, every)
        if found is None and directory in self._watches:
            self._unwatch(directory)
        return found

    @staticmethod
    def _list(
        directory: str, ident: Ident, is_root: bool, known: Known, every: bool
    ) -> Optional[List[Entry]]:
        """The entries of the directory if it is still the one of ident: every entry, sorted
        by name, or (not every) its directories alone, in the order they are read, each with
        its identity as the listing gives it."""
        fd = os.open(directory, _OPEN_ROOT if is_root else _OPEN_BELOW)
        try:
            if _ident(os.fstat(fd)) != ident:
                return None
            if not every:
                return _directories(fd, ident[0])
            entries = []
            with os.scandir(fd) as it:
                for entry in sorted(it, key=lambda entry: entry.name):
                    try:
                        is_dir = entry.is_dir(follow_symlinks=False)
                        sub = (
                            _ident(entry.stat(follow_symlinks=False)) if is_dir and known else None
                        )
                        entries.append((entry.name, is_dir, entry.is_symlink(), sub))
                    except OSError:  # gone meanwhile
                        continue
            return entries
        finally:
            os.close(fd)

    @staticmethod
    def _left_out(exc: OSError, directory: str) -> None:
        """Leaves out a directory that vanished or may not be read (with a warning); raises
        for anything else."""
        if exc.errno in _VANISHED:
            return None
        if exc.errno in _UNREADABLE:
            _log.warning(
                "cannot watch %s (%s): it is left out, with all it holds", directory, exc.strerror
            )
            return None
        if exc.filename is None:
            exc.filename = directory
        raise exc

    @staticmethod
    def _found(path: str, is_link: bool, watch: Watch) -> List[Event]:
        if is_link:
            if not watch.kinds & Kind.SYMLINK:
                return []
            try:
                target = os.readlink(path)
            except OSError:
                return []
            kind = Kind.SYMLINK | (Kind.DIR if os.path.isdir(path) else Kind(0))
            return [SyntheticEvent(kind, 0, path, target)]
        return [SyntheticEvent(Kind.WRITE, 0, path)] if watch.kinds & Kind.WRITE else []

    def _drop_tree(self, top: str) -> Known:
        """Stops watching top and what is below it; where each was, by identity."""
        prefix = join(top, "")
        dropped = {}
        for directory in [d for d in self._watches if d == top or d.startswith(prefix)]:
            if directory in self.roots:
                continue
            ident = self._ids.get(directory)
            if ident is not None:
                dropped[ident] = directory[len(top) :]
            self._unwatch(directory)
        return dropped

    def resync(self) -> None:
        """After an overflow: watch what the trees gained, drop what they lost."""
        for root, watch in list(self.roots.items()):
            if not watch.recursive:
                continue
            for directory in self._tree_of(root)[1:]:
                try:
                    st = os.lstat(directory)
                    same = stat.S_ISDIR(st.st_mode) and _ident(st) == self._ids.get(directory)
                except OSError:
                    same = False
                if not same:
                    self._unwatch(directory)
            self._scan(root, watch, None, {}, strict=False)

    def check_roots(self, every: bool) -> List[Event]:
        """The roots found gone (removed, moved away, or another directory in their place)
        when looked at: every root, or those whose end no watched event is sure to tell."""
        return self._look_at(list(self.roots) if every else list(self._looked_at))

    def _look_at(self, roots: Iterable[str]) -> List[Event]:
        ended = []
        for root in roots:
            ident = self._ids.get(root)
            if ident is None:
                continue  # not there to look at when it was added
            try:
                there = _ident(os.stat(root)) == ident
            except OSError as exc:
                there = exc.errno not in _VANISHED
            if not there:
                ended.append(self._end(root))
        return ended

    def _end(self, root: str) -> Event:
        """Stops watching a root that is gone; the RMDIR|DIR event that says so."""
        self.remove(root)
        self._on_gone(root)
        return Event(Kind.RMDIR | Kind.DIR, 0, root)

    def _roots_below(self, top: str) -> List[str]:
        prefix = join(top, "")
        return [root for root in self.roots if root.startswith(prefix)]

    # -- each event -----------------------------------------------------------------------

    def route(self, event: Event, bits: int) -> List[Event]:
        """Keeps the trees up to date with event; what is to be handed out for it: itself
        unless a filter leaves it out, then the end of a root it tells and what a new
        directory's scan found (bits: the event's kind as a plain int)."""
        watch = self._watches.get(_parent(event[2]))
        found = self._follow(event, bits, watch) if bits & _CHANGES_TREES else []
        if (
            watch is None
            or self._keeps(event, bits, watch)
            or (self._files and self._names_file(event, bits))
        ):
            return [event] + found if found else [event]
        return found

    def _names_file(self, event: Event, bits: int) -> bool:
        return self._file_keeps(event[2], bits) or self._file_keeps(event[3], bits)

    def follow(self, event: Event, bits: int) -> List[Event]:
        """route for an event the process filter leaves out: the trees follow it all the
        same, and only the end of a root it tells is handed out."""
        if not bits & _CHANGES_TREES:
            return []
        found = self._follow(event, bits, self._watches.get(_parent(event[2])))
        return [e for e in found if type(e) is Event]

    def _follow(self, event: Event, bits: int, watch: Optional[Watch]) -> List[Event]:
        """Tree upkeep for an event that may change a tree (in watch's directory): the end of
        a root it tells, then the events a new directory's scan stands for (synthetic)."""
        _, _, path, prev = event
        found: List[Event] = []
        known: Known = {}
        moved = False
        if bits & _GONE:
            gone = prev if bits & _RENAME else path
            if gone in self.roots:
                if not self.roots[gone].is_file:  # a file's name stays watched
                    found.append(self._end(gone))
            elif gone is not None and gone in self._watches:
                moved = bool(bits & _RENAME)
                known = self._drop_tree(gone)
                found.extend(self._look_at(self._roots_below(gone)))  # moved along with it
        replaced = self.roots.get(path) if bits & _RENAME and path != prev else None
        if replaced is not None and not replaced.is_file:
            found.append(self._end(path))  # another directory moved in its place
        if (
            watch is not None
            and watch.recursive
            and bits & _CAME
            and (bits & _DIR or moved)
            and not self._excluded(path, watch)
        ):
            # Moved within the tree: its directories are known, under their old names;
            # those they did not hold yet are reported, and the files again.
            self._scan(path, watch, found, known, strict=False)
        if known:  # a watched directory left: one made in its place since is new
            self._again(prev if moved else path, found)
        return found

    def _again(self, gone: Optional[str], found: List[Event]) -> None:
        """A directory the device says is gone but that is there: one made again since, which
        the events before it may not tell (a scan that came first saw it); reported anew."""
        if gone is None:
            return
        watch = self._watches.get(_parent(gone))
        if watch is None or not watch.recursive or self._excluded(gone, watch):
            return
        try:
            st = os.lstat(gone)
        except OSError:
            return
        if stat.S_ISDIR(st.st_mode):
            if watch.kinds & Kind.MKDIR:
                found.append(SyntheticEvent(Kind.MKDIR | Kind.DIR, 0, gone))
            self._scan(gone, watch, found, {}, strict=False)
        else:
            found.extend(self._found(gone, stat.S_ISLNK(st.st_mode), watch))

    def _keeps(self, event: Event, bits: int, watch: Watch) -> bool:
        """The per-event filters of watch: its kinds, then the exclude patterns (a rename is
        kept while either of its names is not left out)."""
        if not bits & watch.mask:
            return False
        return not (self._excluded(event[2], watch) and self._prev_excluded(event[3]))

    def hidden(self, path: str) -> bool:
        """Whether the exclude patterns leave out a path under a watched directory."""
        if not self.exclude:
            return False
        for root, watch in self.roots.items():
            if path.startswith(join(root, "")):
                return self._excluded(path, watch)
        return False

    def outside(self, path: str) -> bool:
        """Whether path is in no directory watched for itself (one watched only for the
        ends of the roots in it is not)."""
        watch = self._watches.get(_parent(path))
        return watch is None or not watch.kinds

    def _prev_excluded(self, prev: Optional[str]) -> bool:
        if prev is None:
            return True
        watch = self._watches.get(_parent(prev))
        return watch is None or self._excluded(prev, watch)

"""The watched directories: which watch each belongs to, recursive trees followed as they
change, and the kinds and exclude filters applied to each event."""

import errno
import os
from typing import Callable, Deque, Dict, List, Optional, Tuple, Union

from ._device import Device
from ._event import Event
from ._filter import Exclude
from ._kind import Kind

# A recursive watch needs these from every directory of its tree to follow the tree.
_TREE_KINDS = Kind.MKDIR | Kind.RMDIR | Kind.RENAME
# The same as plain ints, for the tests made on every event.
_RENAME, _DIR = int(Kind.RENAME), int(Kind.DIR)
_GONE = int(Kind.RENAME | Kind.RMDIR | Kind.UNLINK)
_CAME = int(Kind.MKDIR | Kind.RENAME)
_CHANGES_TREES = _GONE | _CAME
# Directories that vanish or can't be read while a tree is walked are left out quietly.
_VANISHED = (errno.ENOENT, errno.ENOTDIR, errno.EACCES, errno.ELOOP)


def join(directory: str, name: str) -> str:
    return directory + name if directory.endswith("/") else directory + "/" + name


def _parent(path: str) -> str:
    head = path.rpartition("/")[0]
    return head or "/"


def _relative(path: str, root: str) -> str:
    return path[len(root):].lstrip("/")


class Watch:
    """What one watched directory belongs to."""

    __slots__ = ("root", "kinds", "mask", "recursive", "tracked")

    def __init__(self, root: str, kinds: Kind, recursive: bool, tracked: Kind = Kind(0)) -> None:
        self.root = root
        self.kinds = kinds
        self.mask = int(kinds)
        self.recursive = recursive
        self.tracked = tracked  # what a kept state of the tree needs from the device besides

    def device_mask(self) -> int:
        tree = _TREE_KINDS if self.recursive else Kind(0)
        return int(self.kinds | tree | self.tracked)


class Trees:
    """The watches of one device by directory, and the roots they were added for. Callers
    hold their own lock around every method."""

    def __init__(self, device: Device, exclude: Exclude,
                 on_error: Callable[[OSError], None]) -> None:
        self._device = device
        self.exclude = exclude
        self._on_error = on_error  # a directory of a tree that could not be watched
        self.roots: Dict[str, Watch] = {}
        self._watches: Dict[str, Watch] = {}
        self.routing = False  # whether events need more than a conversion
        self.kinds_mask = int(Kind.ALL)

    # -- adding and removing roots --------------------------------------------------------

    def add(self, watch: Watch, given: Union[str, bytes]) -> None:
        """Watches watch.root (and, recursively, its tree), replacing an earlier watch of it."""
        root = watch.root
        old = self._tree_of(root) if root in self.roots else []
        self._device.add_watch(root, watch.device_mask(), given)
        self.roots[root] = watch
        self._watches[root] = watch
        kept = {root}
        if watch.recursive:
            for directory in self._walk(root, watch):
                try:
                    self._device.add_watch(directory, watch.device_mask(), directory)
                except OSError as exc:
                    if exc.errno in _VANISHED:
                        continue
                    self.remove(root)
                    raise
                self._watches[directory] = watch
                kept.add(directory)
        for directory in old:
            if directory not in kept:
                self._device.rm_watch(directory)
                self._watches.pop(directory, None)
        self._update_routing()

    def remove(self, root: str) -> Optional[BaseException]:
        """Stops watching root's tree; the module's refusal to remove root itself, if any."""
        del self.roots[root]
        refusal = None
        for directory in self._tree_of(root):
            self._watches.pop(directory, None)
            failed = self._device.rm_watch(directory)
            if directory == root:
                refusal = failed
        self._update_routing()
        return refusal

    def _tree_of(self, root: str) -> List[str]:
        """The watched directories that belong to root's watch, root first."""
        watch = self._watches.get(root)
        prefix = join(root, "")
        return [root] + [d for d, w in self._watches.items()
                         if d.startswith(prefix) and (w is watch or w.root == root)]

    def tables(self) -> Tuple[Dict[str, Watch], Dict[str, Watch], List[str]]:
        """What route() goes by, for a native reader: the watches by directory and the roots
        (the live dicts) and the exclude patterns."""
        return self._watches, self.roots, self.exclude.patterns

    def _update_routing(self) -> None:
        watches = self.roots.values()
        masks = {w.mask for w in watches}
        # Watches of one directory each, all of the same kinds, need no routing: the kinds
        # that a kept state added are taken out by one bit test (kinds_mask).
        self.routing = bool(self.exclude) or any(w.recursive for w in watches) or (
            len(masks) > 1 and any(w.tracked for w in watches))
        self.kinds_mask = masks.pop() if len(masks) == 1 else int(Kind.ALL)

    # -- scanning -------------------------------------------------------------------------

    def _excluded(self, path: str, watch: Watch) -> bool:
        return bool(self.exclude) and self.exclude.match(_relative(path, watch.root))

    def _walk(self, top: str, watch: Watch) -> List[str]:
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

    def _entries(self, directory: str, watch: Watch) -> List[Tuple[str, bool, bool]]:
        """(path, is a directory, is a link) of each entry not excluded, sorted by name."""
        try:
            with os.scandir(directory) as it:
                listed = sorted(it, key=lambda entry: entry.name)
        except OSError:
            return []
        entries = []
        for entry in listed:
            path = join(directory, entry.name)
            if self._excluded(path, watch):
                continue
            try:
                entries.append((path, entry.is_dir(follow_symlinks=False), entry.is_symlink()))
            except OSError:
                continue
        return entries

    # -- following trees ------------------------------------------------------------------

    def _adopt(self, top: str, watch: Watch, report: Optional[List[Event]]) -> None:
        """Watches a directory that came into a recursive tree, and its own tree. With report,
        what the scan finds is reported as the events its watches would have given."""
        stack = [top]
        while stack:
            directory = stack.pop()
            try:
                self._device.add_watch(directory, watch.device_mask(), directory)
            except OSError as exc:
                if exc.errno not in _VANISHED:
                    self._on_error(exc)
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
    def _found(path: str, is_link: bool, watch: Watch) -> List[Event]:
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
        prefix = join(top, "")
        for directory in [d for d in self._watches if d == top or d.startswith(prefix)]:
            if directory in self.roots:
                continue
            del self._watches[directory]
            self._device.rm_watch(directory)

    def resync(self) -> None:
        """After an overflow: watch what the trees gained, drop what they lost."""
        for root, watch in list(self.roots.items()):
            if not watch.recursive:
                continue
            current = set(self._walk(root, watch))
            for directory in self._tree_of(root)[1:]:
                if directory not in current:
                    self._watches.pop(directory, None)
                    self._device.rm_watch(directory)
            for directory in sorted(current - set(self._watches)):
                self._adopt(directory, watch, None)

    # -- each event -----------------------------------------------------------------------

    def route(self, event: Event, bits: int) -> List[Event]:
        """Keeps the trees up to date with event; what is to be handed out for it: itself
        unless a filter leaves it out, then what a new directory's scan found (bits: the
        event's kind as a plain int)."""
        watch = self._watches.get(_parent(event[2]))
        found = self._follow(event, bits, watch) if bits & _CHANGES_TREES else []
        if watch is None or self._keeps(event, bits, watch):
            return [event] + found if found else [event]
        return found

    def _follow(self, event: Event, bits: int, watch: Optional[Watch]) -> List[Event]:
        """Tree upkeep for an event that may change a tree (in watch's directory): the events
        a new directory's scan stands for."""
        _, _, path, prev = event
        found: List[Event] = []
        moved = False
        if bits & _GONE:
            gone = prev if bits & _RENAME else path
            if gone is not None and gone in self._watches and gone not in self.roots:
                moved = bool(bits & _RENAME)
                self._drop_tree(gone)
        if (watch is not None and watch.recursive and bits & _CAME
                and (bits & _DIR or moved) and not self._excluded(path, watch)):
            # Moved within the tree: its contents are not new, so nothing is reported for them.
            self._adopt(path, watch, None if moved else found)
        return found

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

    def _prev_excluded(self, prev: Optional[str]) -> bool:
        if prev is None:
            return True
        watch = self._watches.get(_parent(prev))
        return watch is None or self._excluded(prev, watch)

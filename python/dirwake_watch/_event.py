"""The event value."""

import json
import re
from typing import Any, Dict, NamedTuple, Optional, Tuple, Type

from ._kind import Kind

_bits = int.__int__  # the kind as a plain int, whose bit tests are fast
_DIR = int(Kind.DIR)
_OVERFLOW = int(Kind.OVERFLOW)
_SURROGATE = re.compile("[\ud800-\udfff]")


def json_text(value: Any) -> str:
    """The value as JSON that is valid UTF-8 whatever the paths in it: a name that is not
    UTF-8 holds lone surrogates, which no UTF-8 text can carry; as \\u escapes they are valid
    JSON, and json.loads gives back the str os.fsencode() turns into the name's bytes."""
    return _SURROGATE.sub(
        lambda m: "\\u%04x" % ord(m.group()), json.dumps(value, ensure_ascii=False)
    )


class Event(NamedTuple):
    """One change: what happened (``kind``), the process that made it (``pid``; 0 where the
    device could not tell), the path it happened to and, for renames and links, the other path
    (``prev_path``: a rename's old name, a link's target; None for the other kinds).

    An immutable tuple, so it unpacks: ``kind, pid, path, prev_path = event``; ``flags``
    gives an open's or a close's flags besides.
    """

    kind: Kind
    pid: int
    path: str
    prev_path: Optional[str] = None

    @property
    def is_dir(self) -> bool:
        """Whether the path is (or, for a removal, was) a directory."""
        return bool(_bits(self[0]) & _DIR)

    @property
    def flags(self) -> int:
        """The open flags of an ``OPEN`` or ``CLOSE``, as the device's record gives them (the
        ``os.O_*`` bits: ``O_RDWR`` for a file open for writing, with ``O_CREAT`` for the open
        that made it); 0 for the other kinds, and where the record said nothing more."""
        return 0

    def with_flags(self, flags: int) -> "Event":
        """This event with these open flags, as a log or a ``--json`` line keeps them: for
        events from anywhere given to ``fold``, where an open's ``O_CREAT`` tells a file made."""
        if isinstance(flags, bool) or not isinstance(flags, int):
            raise TypeError("flags must be an int, not %s" % type(flags).__name__)
        if not 0 <= flags <= 0xFFFFFFFF:
            raise ValueError("flags must be 0 to 0xFFFFFFFF, not %r" % flags)
        return flagged(self[0], self[1], self[2], self[3], flags)

    @property
    def synthetic(self) -> bool:
        """Whether the package found the event rather than the device reporting it: by
        comparing a watched tree with its kept state (see ``Watcher(state=...)``), or by the
        scan of a directory that came into a recursive tree (made, or moved in or within it),
        which says what is there, not that it changed. Its pid is then 0."""
        return False

    @property
    def overflow(self) -> bool:
        """Whether this event stands for events that were lost because the device's queue
        filled up (its kind is ``Kind.OVERFLOW`` and its path empty)."""
        return bool(_bits(self[0]) & _OVERFLOW)

    def __repr__(self) -> str:
        return "Event(kind=%s, pid=%d, path=%r, prev_path=%r)" % (
            self[0],
            self[1],
            self[2],
            self[3],
        )


class SyntheticEvent(Event):
    """An event found by the package, not reported by the device: by comparing a watched tree
    with what was known of it (after a restart or an overflow), or by scanning a directory
    that came into a recursive tree. Its pid is 0."""

    __slots__ = ()

    @property
    def synthetic(self) -> bool:
        return True

    def __repr__(self) -> str:
        return "SyntheticEvent(kind=%s, path=%r, prev_path=%r)" % (self[0], self[2], self[3])


class FoundNewEvent(SyntheticEvent):
    """A synthetic WRITE of a file that the comparison with a kept state found made since it
    was saved: the file is new, which a batch reports as CREATED (a write alone cannot tell)."""

    __slots__ = ()


class FlaggedEvent(Event):
    """An event whose record carried open flags (an ``OPEN`` or ``CLOSE`` with flags not 0).
    Each flags value has a subclass of its own (flagged_type), which holds them as a class
    attribute: the event stays a tuple of its four fields, no bigger and made as fast as any
    other, and unpacks, compares and hashes as one."""

    __slots__ = ()
    _flags = 0

    @property
    def flags(self) -> int:
        return self._flags

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return flagged, (self[0], self[1], self[2], self[3], self._flags)

    def __repr__(self) -> str:
        return "Event(kind=%s, pid=%d, path=%r, prev_path=%r, flags=%#x)" % (
            self[0],
            self[1],
            self[2],
            self[3],
            self._flags,
        )


# The subclasses made so far, by flags value; the oldest are let go past the bound (those
# still in use stay alive with their events), so that a stream of ever new flags values
# cannot grow the process without end.
_flagged_types: Dict[int, Type[FlaggedEvent]] = {}
_FLAGGED_TYPES_KEPT = 256


def flagged_type(flags: int) -> Type[FlaggedEvent]:
    """The subclass of FlaggedEvent for this flags value (not 0)."""
    made = _flagged_types.get(flags)
    if made is None:
        made = type(
            "FlaggedEvent",
            (FlaggedEvent,),
            {"__slots__": (), "_flags": flags, "__module__": __name__},
        )
        if len(_flagged_types) >= _FLAGGED_TYPES_KEPT:
            _flagged_types.pop(next(iter(_flagged_types)), None)
        _flagged_types[flags] = made
    return made


def flagged(kind: Kind, pid: int, path: str, prev_path: Optional[str], flags: int) -> Event:
    """The event of a record with these open flags: of a FlaggedEvent type where they are
    not 0."""
    if not flags:
        return Event(kind, pid, path, prev_path)
    return flagged_type(flags)(kind, pid, path, prev_path)

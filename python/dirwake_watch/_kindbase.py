"""What `Kind` does, apart from its members (which _kind.py takes from the module)."""

import enum
import functools
from typing import Dict, List, NamedTuple, Tuple, Type, TypeVar

_K = TypeVar("_K", bound="KindBase")


class _Names(NamedTuple):
    single: Tuple[Tuple[int, str], ...]  # (bit, name) of each one-bit member, lowest first
    kinds: Tuple[str, ...]  # the event kinds among them: the bits of ALL
    named: Dict[int, str]  # every member's value and name
    known: int  # the bits some member names


@functools.lru_cache(maxsize=None)
def _names(cls: Type["KindBase"]) -> _Names:
    # Plain ints: arithmetic on flag members is far slower than on ints.
    members = [(int(member), name) for name, member in cls.__members__.items()]
    single = tuple(sorted((bit, name) for bit, name in members if bit & (bit - 1) == 0))
    every_kind = int(cls.__members__["ALL"])
    return _Names(
        single,
        tuple(name for bit, name in single if bit & every_kind),
        {value: name for value, name in members},
        sum(bit for bit, _ in single),
    )


class KindBase(enum.IntFlag):
    """The flag type `Kind` is made from: names, parsing and one text on every interpreter."""

    def names(self) -> List[str]:
        """The names of the single kinds in this value, lowest bit first (``ALL`` and
        ``DEFAULT`` are spelled out)."""
        value = int(self)
        return [name for bit, name in _names(type(self)).single if value & bit]

    @classmethod
    def parse(cls: Type[_K], text: str) -> _K:
        """The kinds named in a comma-separated text, in any case: ``"write,rename"``;
        ``"all"`` and ``"default"`` are understood too. An unknown name raises ValueError."""
        if not isinstance(text, str):
            raise TypeError("Kind.parse() takes a str, not %s" % type(text).__name__)
        value = cls(0)
        for word in text.split(","):
            name = word.strip().upper()
            member = cls.__members__.get(name)
            if member is None or not name:
                raise ValueError(
                    "unknown event kind %r; the kinds are %s, ALL and DEFAULT"
                    % (word.strip(), ", ".join(_names(cls).kinds))
                )
            value |= member
        return value

    # Every interpreter from 3.9 to 3.13 spells flag values differently; these keep one form.
    def __str__(self) -> str:
        names = _names(type(self))
        named = names.named.get(int(self))
        if named is not None:
            return "Kind." + named
        if int(self) and not int(self) & ~names.known:
            return "Kind." + "|".join(self.names())
        return "Kind(%d)" % int(self)

    def __repr__(self) -> str:
        return "<%s: %d>" % (str(self), int(self))

    def __format__(self, spec: str) -> str:
        return str(self) if not spec else int.__format__(int(self), spec)

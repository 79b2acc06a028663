"""The event kinds as one flag type."""

import enum
from typing import Dict, List

import dirwake

_KIND_NAMES = ("CHMOD", "CHOWN", "MKDIR", "RMDIR", "UNLINK", "SYMLINK", "LINK", "RENAME", "OPEN",
               "CLOSE", "READ", "WRITE", "TRUNCATE", "CHTIME", "XATTR")


class Kind(enum.IntFlag):
    """What happened to a path: the fifteen event kinds of the device, plus ``DIR`` (the path is
    a directory) and ``OVERFLOW`` (events were lost). ``ALL`` is every kind, ``DEFAULT`` the
    kinds watched when none are given (everything but opens, closes, reads, truncation,
    time-stamp and extended-attribute changes)."""

    CHMOD = dirwake.C_WK_CHMOD
    CHOWN = dirwake.C_WK_CHOWN
    MKDIR = dirwake.C_WK_MKDIR
    RMDIR = dirwake.C_WK_RMDIR
    UNLINK = dirwake.C_WK_UNLINK
    SYMLINK = dirwake.C_WK_SYMLINK
    LINK = dirwake.C_WK_LINK
    RENAME = dirwake.C_WK_RENAME
    OPEN = dirwake.C_WK_OPEN
    CLOSE = dirwake.C_WK_CLOSE
    READ = dirwake.C_WK_READ
    WRITE = dirwake.C_WK_WRITE
    TRUNCATE = dirwake.C_WK_TRUNCATE
    CHTIME = dirwake.C_WK_CHTIME
    XATTR = dirwake.C_WK_XATTR
    DIR = dirwake.C_WKET_DIR
    OVERFLOW = dirwake.C_WKET_OVERFLOW
    ALL = dirwake.C_WK_ALL
    DEFAULT = dirwake.C_WKE_DEFAULT_MASK

    def names(self) -> List[str]:
        """The names of the single kinds in this value, lowest bit first (``ALL`` and
        ``DEFAULT`` are spelled out)."""
        value = int(self)
        return [name for bit, name in _SINGLE if value & bit]

    @classmethod
    def parse(cls, text: str) -> "Kind":
        """The kinds named in a comma-separated text, in any case: ``"write,rename"``;
        ``"all"`` and ``"default"`` are understood too. An unknown name raises ValueError."""
        if not isinstance(text, str):
            raise TypeError("Kind.parse() takes a str, not %s" % type(text).__name__)
        value = cls(0)
        for word in text.split(","):
            name = word.strip().upper()
            member = cls.__members__.get(name)
            if member is None or not name:
                raise ValueError("unknown event kind %r; the kinds are %s, ALL and DEFAULT"
                                 % (word.strip(), ", ".join(_KIND_NAMES)))
            value |= member
        return value

    # Every interpreter from 3.9 to 3.13 spells flag values differently; these keep one form.
    def __str__(self) -> str:
        named = _NAMED.get(int(self))
        if named is not None:
            return "Kind." + named
        if int(self) and not int(self) & ~_KNOWN:
            return "Kind." + "|".join(self.names())
        return "Kind(%d)" % int(self)

    def __repr__(self) -> str:
        return "<%s: %d>" % (str(self), int(self))

    def __format__(self, spec: str) -> str:
        return str(self) if not spec else int.__format__(int(self), spec)


# One line for each member, as its __doc__ (help(Kind.WRITE) and the reference say the same).
_DOCS = {
    "CHMOD": "A path's mode (its permission bits) changed.",
    "CHOWN": "A path's owner or group changed.",
    "MKDIR": "A directory was made (``path`` is the new directory).",
    "RMDIR": "A directory was removed.",
    "UNLINK": "A file was removed.",
    "SYMLINK": "A symbolic link was made at ``path``; ``prev_path`` is its target.",
    "LINK": "A hard link was made at ``path``; ``prev_path`` is the file it links to.",
    "RENAME": "A path was moved to the new name ``path``; ``prev_path`` is its old name.",
    "OPEN": "A file was opened (one opened for reading only: with ``read_only_opens``).",
    "CLOSE": "A file was closed (one opened for reading only: with ``read_only_opens``).",
    "READ": "A file was read.",
    "WRITE": "A file was written.",
    "TRUNCATE": "A file was truncated.",
    "CHTIME": "A path's time stamps changed.",
    "XATTR": "A path's extended attributes changed.",
    "DIR": "Set with the kind when the path is (for a removal: was) a directory.",
    "OVERFLOW": "Events were lost because the device's queue filled up; rescan what you track.",
    "ALL": "All fifteen kinds.",
    "DEFAULT": "The kinds watched when none are given: all but OPEN, CLOSE, READ, TRUNCATE, "
               "CHTIME and XATTR.",
}
for _name, _member in Kind.__members__.items():
    _member.__doc__ = _DOCS[_name]

# Plain ints: arithmetic on flag members is far slower than on ints.
_SINGLE = tuple((int(Kind.__members__[name]), name) for name in _KIND_NAMES + ("DIR", "OVERFLOW"))
_KNOWN = sum(bit for bit, _ in _SINGLE)
_NAMED: Dict[int, str] = {int(member): name for name, member in Kind.__members__.items()}

"""The event kinds as one flag type: a member for each of the module's C_WK_ constants.

Type checkers read the members from _kind.pyi, which a test holds to the module's constants.
"""

from typing import Dict

import dirwake

from ._kindbase import KindBase

_PREFIX = "C_WK_"


def _members() -> Dict[str, int]:
    kinds = {
        name[len(_PREFIX) :]: value
        for name, value in vars(dirwake).items()
        if name.startswith(_PREFIX) and name != "C_WK_ALL"
    }
    return dict(
        kinds,
        DIR=dirwake.C_WKET_DIR,
        OVERFLOW=dirwake.C_WKET_OVERFLOW,
        ALL=dirwake.C_WK_ALL,
        DEFAULT=dirwake.C_WK_ALL & ~(dirwake.C_WK_CLOSE | dirwake.C_WK_READ),
    )


Kind = KindBase("Kind", _members(), module=__name__, qualname="Kind")
Kind.__doc__ = """What happened to a path: each event kind of the device, plus ``DIR`` (the path
    is a directory) and ``OVERFLOW`` (events were lost). ``ALL`` is every kind, ``DEFAULT`` the
    kinds watched when none are given (everything but closes and reads: every way a
    file is made, emptied, filled or replaced)."""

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
    "ALL": "Every kind.",
    "DEFAULT": "The kinds watched when none are given: all but CLOSE and READ (opens of files "
    "opened for reading only are left out unless asked for).",
}
for _name, _member in Kind.__members__.items():
    _member.__doc__ = _DOCS[_name]

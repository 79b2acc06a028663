"""The event kinds as one flag type: a member for each of the module's C_WK_ constants.

Type checkers read the members from _kind.pyi, which a test holds to the module's constants.
"""

from typing import Dict

import dirwake

from ._kindbase import KindBase

_PREFIX = "C_WK_"


def _members() -> Dict[str, int]:
    kinds = {name[len(_PREFIX):]: value for name, value in vars(dirwake).items()
             if name.startswith(_PREFIX) and name != "C_WK_ALL"}
    return dict(kinds, DIR=dirwake.C_WKET_DIR, OVERFLOW=dirwake.C_WKET_OVERFLOW,
                ALL=dirwake.C_WK_ALL, DEFAULT=dirwake.C_WKE_DEFAULT_MASK)


Kind = KindBase("Kind", _members(), module=__name__, qualname="Kind")
Kind.__doc__ = """What happened to a path: each event kind of the device, plus ``DIR`` (the path
    is a directory) and ``OVERFLOW`` (events were lost). ``ALL`` is every kind, ``DEFAULT`` the
    kinds watched when none are given (everything but opens, closes, reads, truncation,
    time-stamp and extended-attribute changes)."""

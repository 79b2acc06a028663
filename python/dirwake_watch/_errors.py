"""The module's refusals as OSError: the errno is read back from the message text."""

import errno
import os
import re
from typing import Union

# Every refusal of the module ends "errno = <the negative result>" (some spell it "error,
# errno = ..."); the path quoted before it may hold anything, so only the end is read.
_ERRNO = re.compile(r"errno = (-?\d+)\s*\Z")


def errno_of(message: str) -> int:
    """The errno a message of the module names (positive), or EIO for one without it."""
    found = _ERRNO.search(message)
    return abs(int(found.group(1))) if found else errno.EIO


def os_error(err: BaseException, filename: Union[str, bytes]) -> OSError:
    """The OSError subclass for a refusal of the device, with the module's error as cause."""
    code = errno_of(str(err))
    exc = OSError(code, os.strerror(code), filename)
    exc.__cause__ = err
    return exc


def note_path(err: BaseException, path: str) -> BaseException:
    """err with path noted as text: the module's message quotes the path it was given, a bytes
    object, as its repr (b'...'), and that message stays as it is. A traceback prints the
    note under it (Python 3.11 on)."""
    add_note = getattr(err, "add_note", None)
    if add_note is not None:
        add_note("the path as text: %s" % path)
    return err

"""The module's refusals as OSError: the errno is read back from the message text."""

import errno
import importlib
import os
import re
from typing import Any, Union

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


# The way to run a program where the kernel module is not loaded, as simdev/README.md gives it.
NO_DEVICE_HINT = (
    "the dirwake kernel module is not loaded here; to watch the real changes without it, run "
    "the program under the simulated device: python -m dirwake_simdev run --mirror -- python "
    'your_program.py (or with LD_PRELOAD="$(python -m dirwake_simdev libpath)" and '
    "DIRWAKE_SIMDEV_MIRROR=1 in its environment)"
)


class DeviceNotFoundError(FileNotFoundError):
    """There is no device to open: a FileNotFoundError (errno, strerror and filename as
    Python gives them) whose message goes on to say how to run without the kernel module."""

    def __str__(self) -> str:
        return "%s: %s" % (super().__str__(), NO_DEVICE_HINT)


def _simulated_device_loaded() -> bool:
    try:
        simdev: Any = importlib.import_module("dirwake_simdev")  # installed with dirwake
    except ImportError:
        return False
    return bool(simdev.loaded())


def open_error(err: BaseException, device: str) -> OSError:
    """os_error for a refused open of the device; a missing device (not one the simulated
    device was told to refuse) says how to do without it."""
    exc = os_error(err, device)
    if exc.errno != errno.ENOENT or _simulated_device_loaded():
        return exc
    missing = DeviceNotFoundError(exc.errno, exc.strerror, device)
    missing.__cause__ = err
    return missing


def note_path(err: BaseException, path: str) -> BaseException:
    """err with path noted as text: the module's message quotes the path it was given, a bytes
    object, as its repr (b'...'), and that message stays as it is. A traceback prints the
    note under it (Python 3.11 on)."""
    add_note = getattr(err, "add_note", None)
    if add_note is not None:
        add_note("the path as text: %s" % path)
    return err

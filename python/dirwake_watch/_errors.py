"""The module's refusals as OSError: the errno is read back from the message text."""

import errno
import importlib
import os
import re
from typing import Any, List, Optional, Union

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


# The kernel's limits that mirror mode's watches count against, by what it watches with.
_MIRROR_LIMITS = {
    "inotify": "fs.inotify.max_user_watches",
    "fanotify": "fs.fanotify.max_user_marks",
}


def watch_error(err: BaseException, given: Union[str, bytes]) -> OSError:
    """os_error for a refused add-watch; a refusal for want of watches (ENOSPC) says which
    limit was reached and how to raise it."""
    exc = os_error(err, given)
    if exc.errno != errno.ENOSPC:
        return exc
    limited = OSError(errno.ENOSPC, _limit_text(_mirror_backends()), given)
    limited.__cause__ = err
    return limited


def _limit_text(backends: Optional[List[str]]) -> str:
    if not backends:
        return (
            "the device's limit on watches is reached: watch fewer directories (a smaller "
            "tree, or exclude patterns that leave directories out)"
        )
    return "; ".join(_raise_text(backend) for backend in backends)


def _raise_text(backend: str) -> str:
    name = _MIRROR_LIMITS[backend]
    now = _sysctl(name)
    to = "%d" % (2 * now) if now else "<more>"
    return (
        "the kernel's limit on %s watches is reached (%s = %s; mirror mode watches with %s): "
        "raise it, e.g. sudo sysctl %s=%s, or watch fewer directories"
        % (backend, name, now if now else "?", backend, name, to)
    )


def _sysctl(name: str) -> Optional[int]:
    try:
        with open("/proc/sys/" + name.replace(".", "/"), "rb") as limit:
            return int(limit.read(64))
    except (OSError, ValueError):
        return None


def _mirror_backends() -> Optional[List[str]]:
    """What mirror mode watches with (both, where it has not said yet), or None where the
    watches are the device's own."""
    try:
        simdev: Any = importlib.import_module("dirwake_simdev")  # installed with dirwake
    except ImportError:
        return None
    if not simdev.loaded() or os.environ.get("DIRWAKE_SIMDEV_MIRROR") != "1":
        return None
    backend = simdev.mirror_backend()
    return list(_MIRROR_LIMITS) if backend is None else [backend]


class DeviceNotFoundError(FileNotFoundError):
    """There is no device to open: a FileNotFoundError (errno, strerror and filename as
    Python gives them) whose message goes on to say how to run without the kernel module."""

    def __str__(self) -> str:
        return "%s: %s" % (super().__str__(), NO_DEVICE_HINT)


def simulated_device_loaded() -> bool:
    """Whether this process runs under the simulated device."""
    try:
        simdev: Any = importlib.import_module("dirwake_simdev")  # installed with dirwake
    except ImportError:
        return False
    return bool(simdev.loaded())


def open_error(err: BaseException, device: str) -> OSError:
    """os_error for a refused open of the device; a missing device (not one the simulated
    device was told to refuse) says how to do without it."""
    exc = os_error(err, device)
    if exc.errno != errno.ENOENT or simulated_device_loaded():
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

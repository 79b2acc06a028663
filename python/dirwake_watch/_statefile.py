"""The state file on disk, opened as if another user had crafted it: its bytes read without
following a link, written whole through a temporary file of an unpredictable name, kept
private, held by one watcher at a time, and the temporary files of killed saves removed."""

import errno
import fcntl
import logging
import os
import re
import secrets
import stat
from typing import Iterable, Optional

from ._stateformat import StateFileError

log = logging.getLogger("dirwake_watch")

#: The largest state file read or written (some ten million entries): a bigger one, such as
#: a sparse file planted to exhaust memory, is refused before any of it is read.
MAX_SIZE = 1 << 30
_PRIVATE = 0o600
_NOT_EXECUTABLE = 0o666
# A FIFO or a device planted at the name must not hold the open.
_OPEN = os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK


def _split(path: str) -> "tuple[str, str]":
    directory, name = os.path.split(path)
    return directory or ".", name


def lock_path(path: str) -> str:
    directory, name = _split(path)
    return os.path.join(directory, ".%s.lock" % name)


def _temporary_pattern(name: str) -> "re.Pattern[str]":
    """The temporary files of saves to name: .NAME.PID.RANDOM.tmp (.NAME.PID.tmp from
    versions that made the name predictable)."""
    return re.compile(r"\.%s\.([0-9]+)(?:\.[0-9a-f]+)?\.tmp\Z" % re.escape(name))


# -- reading ------------------------------------------------------------------------------


def read(path: str) -> bytes:
    """The bytes of the state file at path: it must be a regular file (a link is not
    followed) of at most MAX_SIZE bytes. A missing file raises FileNotFoundError."""
    try:
        fd = os.open(path, os.O_RDONLY | _OPEN)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            raise StateFileError(
                "%s is a symbolic link, not a state file: give the file's own path" % path
            ) from None
        raise
    try:
        size = _checked_size(fd, path)
        f = open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise
    with f:
        # One byte more than it had: a file that grew meanwhile shows as damaged when parsed.
        return f.read(size + 1)


def _checked_size(fd: int, path: str) -> int:
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        raise StateFileError("%s is not a regular file, so not a state file" % path)
    if st.st_size > MAX_SIZE:
        raise StateFileError(
            "%s is larger than a state file can be (%d bytes, at most %d)"
            % (path, st.st_size, MAX_SIZE)
        )
    return st.st_size


# -- writing ------------------------------------------------------------------------------


def private_mode(tree_modes: Iterable[int]) -> int:
    """0600, made stricter by each tree root's mode without its execute bits: a state gives
    nobody a listing its trees do not."""
    mode = _PRIVATE
    for tree_mode in tree_modes:
        mode &= tree_mode & _NOT_EXECUTABLE
    return mode


def write(path: str, data: bytes, mode: int) -> None:
    """Replaces the file at path with data, atomically: a temporary file made exclusively
    beside it (never through a link), written, given mode (no wider than the old file's),
    synced and renamed over path, which must be a regular file or nothing. The temporary
    files that saves of this process and of dead ones left are removed first. On failure
    the old file is as it was and the temporary file is gone."""
    if len(data) > MAX_SIZE:
        raise OSError(
            errno.EFBIG,
            "the state is larger than a state file can be (%d bytes, "
            "at most %d)" % (len(data), MAX_SIZE),
            path,
        )
    directory, name = _split(path)
    remove_leftovers(directory, name)
    mode &= _mode_of_existing(path)
    fd, temporary = _create_temporary(directory, name)
    try:
        try:
            _write_all(fd, data)
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        _check_replaceable(path)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    _sync_directory(directory)


def _mode_of_existing(path: str) -> int:
    """The permissions of the file to be replaced: a mode made stricter by hand stays."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return 0o7777
    return stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else 0o7777


def _create_temporary(directory: str, name: str) -> "tuple[int, str]":
    """A new file .NAME.PID.RANDOM.tmp in directory, made by this call (O_EXCL: a name taken
    meanwhile, by a link or anything else, is not opened), readable by nobody else yet."""
    prefix = os.path.join(directory, ".%s.%d." % (name, os.getpid()))
    while True:
        temporary = "%s%s.tmp" % (prefix, secrets.token_hex(8))
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _OPEN, _PRIVATE)
        except FileExistsError:
            continue
        return fd, temporary


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]


def _check_replaceable(path: str) -> None:
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISREG(st.st_mode):
        raise OSError(
            errno.EEXIST, "not a regular file: a state save replaces only a state file", path
        )


def _sync_directory(directory: str) -> None:
    """Makes the rename itself durable."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems cannot sync a directory; the file itself is synced
    finally:
        os.close(fd)


def remove_leftovers(directory: str, name: str) -> None:
    """Removes the temporary files that saves to name left in directory: this process's and
    those of processes that are gone (killed while saving). A live process's are its own."""
    pattern = _temporary_pattern(name)
    own = os.getpid()
    try:
        names = os.listdir(directory)
    except OSError:
        return  # the save itself will say what is wrong with the directory
    for entry in names:
        found = pattern.match(entry)
        if found is None:
            continue
        pid = int(found.group(1))
        if pid == own or not _alive(pid):
            try:
                os.unlink(os.path.join(directory, entry))  # a planted link: only the link
            except OSError:
                pass  # someone else's, or gone already


def _alive(pid: int) -> bool:
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True  # another user's process
    return True


# -- who may use it -----------------------------------------------------------------------


class Lock:
    """The state file held by one watcher: an exclusive flock on the companion file
    .NAME.lock beside it (the state file itself is replaced at every save, so a lock on it
    would not hold). The companion is never removed: a lock on a file unlinked meanwhile
    would exclude nobody."""

    __slots__ = ("path", "_fd")

    def __init__(self, state_path: str) -> None:
        self._fd: Optional[int] = None
        self.path = lock_path(state_path)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | _OPEN, _PRIVATE)
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(
                    errno.EEXIST, "not a regular file, so not a state file's lock", self.path
                )
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise BlockingIOError(
                    errno.EWOULDBLOCK,
                    "the state file is in use by another watcher (it holds %s)" % self.path,
                    state_path,
                ) from None
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd

    def release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)

    def __del__(self) -> None:
        self.release()


def warn_if_exposed(path: str) -> None:
    """Warns when another user can write the state file's directory and it is not sticky:
    they can then replace the file, or remove it, between two runs."""
    directory = _split(path)[0]
    try:
        st = os.stat(directory)
    except OSError:
        return
    others_write = st.st_mode & (stat.S_IWGRP | stat.S_IWOTH) or (
        st.st_uid not in (0, os.geteuid()) and st.st_mode & stat.S_IWUSR
    )
    if others_write and not st.st_mode & stat.S_ISVTX:
        log.warning(
            "the state file %s is in a directory that other users can write (mode "
            "%04o, not sticky): they can replace it between runs",
            path,
            stat.S_IMODE(st.st_mode),
        )

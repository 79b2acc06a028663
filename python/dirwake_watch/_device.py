"""The device descriptor and its waits: watch requests, reads, and a wake-up for stop()."""

import asyncio
import os
import select
import threading
from typing import Any, Callable, List, Optional, Union

import dirwake

from ._errors import note_path, open_error, os_error, watch_error

#: The device's path.
DEVICE = os.fsdecode(dirwake.C_SZP_DIRWAKE_DEVICE)


class Device:
    """One open device, with a pipe whose write end wakes a wait on it."""

    def __init__(self, suffixes: List[str]) -> None:
        try:
            self._module = dirwake.CyDirwake(True, suffixes)
        except dirwake.CyDirwakeError as err:
            raise open_error(err, DEVICE) from err
        self.fd: int = self._module.wk_fd
        try:
            os.set_inheritable(self.fd, False)
            self._wake_r, self._wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        except BaseException:
            self._module.__del__()
            raise
        self._poll = select.poll()
        self._poll.register(self.fd, select.POLLIN)
        self._poll.register(self._wake_r, select.POLLIN)
        # One wait at a time. Re-entrant, for a signal handler that closes in the middle of one.
        self.wait_lock = threading.RLock()

    def add_watch(self, directory: str, mask: int, given: Union[str, bytes]) -> None:
        """Watches directory for mask; a refusal raises OSError naming given."""
        try:
            self._module.add_watch(os.fsencode(directory), mask)
        except dirwake.CyDirwakeError as err:
            raise watch_error(note_path(err, directory), given) from err

    def rm_watch(self, directory: str) -> Optional[BaseException]:
        """Stops watching directory; returns the module's refusal, if any."""
        try:
            self._module.rm_watch(os.fsencode(directory))
        except dirwake.CyDirwakeError as err:
            return note_path(err, directory)
        return None

    def wait(self, timeout_ms: Optional[float]) -> bool:
        """Waits until the device or the wake-up pipe is readable (or the time runs out);
        whether the device is."""
        device_ready = False
        for fd, _ in self._poll.poll(timeout_ms):
            if fd == self._wake_r:
                self._drain_wake()
            else:
                device_ready = True
        return device_ready

    def _drain_wake(self) -> None:
        try:
            while os.read(self._wake_r, 512):
                pass
        except BlockingIOError:
            pass

    def receive(
        self, into: List[Any], ignore_open_close: bool, on_error: Callable[[OSError], None]
    ) -> None:
        """Appends what the device has queued to into, without waiting; an error that ends
        the read goes to on_error (the records before it are in into)."""
        try:
            self._module.recv_fs_dirwake_events(into, 0, ignore_open_close)
        except dirwake.CyDirwakeError as err:
            on_error(os_error(err, DEVICE))

    @property
    def wake_fd(self) -> int:
        """The wake-up pipe's write end: a byte written there makes the wait return."""
        return self._wake_w

    def wake(self) -> None:
        """Makes the wait in progress (or the next one) return. Safe from a signal handler."""
        try:
            os.write(self._wake_w, b"\0")
        except OSError:  # already woken (pipe full), or closed
            pass

    def add_readers(
        self, loop: asyncio.AbstractEventLoop, callback: Callable[..., None], *args: Any
    ) -> None:
        """Calls callback(*args) on loop when the device or the wake-up pipe is readable."""
        loop.add_reader(self.fd, callback, *args)
        loop.add_reader(self._wake_r, callback, *args)

    def remove_readers(self, loop: asyncio.AbstractEventLoop) -> None:
        loop.remove_reader(self.fd)
        loop.remove_reader(self._wake_r)

    def close(self) -> None:
        wake_r, wake_w = self._wake_r, self._wake_w
        self._wake_r = self._wake_w = -1
        os.close(wake_r)
        os.close(wake_w)
        self._module.__del__()

"""A command run on each batch of changes, or restarted on each, which its own changes do not
set off again."""

import json
import os
import shlex
import signal
import subprocess
import sys
import time
from typing import Callable, Dict, List, Optional, Sequence, TextIO

from ._batch import Batch, Gatherer
from ._event import Event
from ._process import session_of

#: The environment variable that holds the batch, as JSON, for the command.
BATCH_ENV = "DIRWAKE_BATCH"
# An environment string longer than the kernel's MAX_ARG_STRLEN (128 KiB) fails the exec.
_BATCH_LIMIT = 100_000
# Without pids, changes this soon after a restart are taken for the command's own.
RESTART_SETTLE = 1.0
_SIGNAL_NAMES = {int(s): s.name for s in signal.Signals}


def batch_json(batch: Batch, limit: int = _BATCH_LIMIT) -> str:
    """The batch as the command gets it: ``{"overflow": bool, "truncated": bool,
    "changes": [{"action", "path", "prev_path", "is_dir", "pids", "kinds"}, ...]}``; changes
    past ``limit`` characters are left out and ``truncated`` set."""
    changes: List[str] = []
    size = 0
    truncated = False
    for change in batch.values():
        text = json.dumps({"action": change.action.value, "path": change.path,
                           "prev_path": change.prev_path, "is_dir": change.is_dir,
                           "pids": list(change.pids), "kinds": change.kinds.names()},
                          ensure_ascii=False)
        size += len(text) + 2
        if size > limit:
            truncated = True
            break
        changes.append(text)
    return '{"overflow": %s, "truncated": %s, "changes": [%s]}' % (
        json.dumps(batch.overflow), json.dumps(truncated), ", ".join(changes))


def command_argv(command: str, shell: bool) -> List[str]:
    """The command's arguments: split as a shell would, or given to one."""
    if shell:
        return [os.environ.get("SHELL") or "/bin/sh", "-c", command]
    argv = shlex.split(command)
    if not argv:
        raise ValueError("the command is empty")
    return argv


def describe(status: int) -> str:
    """How a command ended, from Popen's returncode."""
    if status < 0:
        name = _SIGNAL_NAMES.get(-status, "signal %d" % -status)
        return "was killed by %s" % name
    return "exited with status %d" % status


def shell_status(status: int) -> int:
    """A returncode as a shell gives it: 128 + N for signal N."""
    return 128 - status if status < 0 else status


class Command:
    """The command, run in a session of its own so that its whole process tree can be told
    apart and signalled."""

    def __init__(self, argv: Sequence[str], sigint_grace: float = 5.0,
                 sigterm_grace: float = 1.0, stderr: TextIO = sys.stderr,
                 prog: str = "dirwake_watch", env: Optional[Dict[str, str]] = None) -> None:
        self.argv = list(argv)
        self.env = dict(os.environ) if env is None else env
        self.sigint_grace = sigint_grace
        self.sigterm_grace = sigterm_grace
        self.child: Optional["subprocess.Popen[bytes]"] = None
        self.sessions: List[int] = []  # the latest few runs' sessions, whose stragglers count
        self.started = self.ended = 0.0
        self.status: Optional[int] = None  # the last run's returncode
        self.hurry = False  # set by a second interrupt: no more grace
        self._stderr = stderr
        self._prog = prog

    def say(self, text: str) -> None:
        print("%s: %s" % (self._prog, text), file=self._stderr, flush=True)

    @property
    def running(self) -> bool:
        return self.child is not None and self.child.poll() is None

    def start(self, batch: Batch) -> None:
        env = dict(self.env)
        env[BATCH_ENV] = batch_json(batch)
        self.started = time.monotonic()
        try:
            self.child = subprocess.Popen(self.argv, env=env, start_new_session=True)
        except OSError as exc:
            self.child = None
            self.ended = time.monotonic()
            self.status = 127 if isinstance(exc, FileNotFoundError) else 126
            self.say("cannot run %s: %s" % (self.argv[0], exc.strerror))
            return
        self.sessions = (self.sessions + [self.child.pid])[-4:]

    def reap(self) -> Optional[int]:
        """The returncode if the command has ended since the last call (said when it failed),
        else None."""
        child = self.child
        if child is None or child.poll() is None:
            return None
        self.child = None
        self.ended = time.monotonic()
        self.status = child.returncode
        if child.returncode:
            self.say("%s %s" % (shlex.join(self.argv), describe(child.returncode)))
        return child.returncode

    def stop(self) -> None:
        """Ends the command's process group: SIGINT, then SIGTERM, then SIGKILL, each after
        the one before has had its grace period."""
        child = self.child
        if child is None:
            return
        group = child.pid
        for signum, grace in ((signal.SIGINT, self.sigint_grace),
                              (signal.SIGTERM, self.sigterm_grace), (signal.SIGKILL, None)):
            if self._group_ended(child, group):
                break
            try:
                os.killpg(group, signum)
            except ProcessLookupError:
                break
            if grace is not None and self._wait_group(child, group, grace):
                break
        child.wait()
        self.child = None
        self.ended = time.monotonic()
        self.status = child.returncode

    def _wait_group(self, child: "subprocess.Popen[bytes]", group: int, grace: float) -> bool:
        deadline = time.monotonic() + grace
        pause = 0.0005
        while not self.hurry:
            if self._group_ended(child, group):
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.02)
        return self._group_ended(child, group)

    @staticmethod
    def _group_ended(child: "subprocess.Popen[bytes]", group: int) -> bool:
        if child.poll() is None:
            return False
        try:
            os.killpg(group, 0)
        except (ProcessLookupError, PermissionError):
            return True
        return False

    def owns(self, pid: int) -> Optional[bool]:
        """Whether the process belongs to a run of the command (None: it has ended, so
        this cannot be told)."""
        if pid in self.sessions:
            return True
        session = session_of(pid)
        if session is None:
            return None
        return session in self.sessions


class Sieve:
    """Leaves out the command's own changes: by the session of the process that made each one
    where events carry pids; by time where they do not, or where that process has ended (while
    a run lasts and for ``debounce`` after it; with restarts, for RESTART_SETTLE after each
    start)."""

    def __init__(self, command: Command, restart: bool, debounce: float,
                 pids: bool) -> None:
        self.command = command
        self.restart = restart
        self.debounce = debounce
        self.pids = pids
        self.dirs: List[str] = []  # directories the command made, whose scans carry pid 0

    def busy(self, now: float) -> bool:
        command = self.command
        if self.restart:
            return command.running and now - command.started < RESTART_SETTLE
        return command.running or now - command.ended < self.debounce

    def keep(self, events: List[Event], now: float) -> List[Event]:
        if not self.command.sessions:
            return events
        kept = []
        busy = self.busy(now)
        for event in events:
            if not self._own(event, busy):
                kept.append(event)
        return kept

    def _own(self, event: Event, busy: bool) -> bool:
        pid = event[1]
        if not self.pids:
            return busy
        if pid == 0:  # found by the scan of a new directory: whose the directory is
            return any(event[2].startswith(d) for d in self.dirs)
        own = self.command.owns(pid)
        if own is None:
            return busy
        if own and event.is_dir:
            self.dirs = (self.dirs + [event[2] + "/"])[-64:]
        return own


def run_on_change(read: Callable[[Optional[float]], List[Event]], command: Command,
                  gatherer: Gatherer, restart: bool, pids: bool,
                  interrupted: Callable[[], bool]) -> int:
    """Runs the command on each batch (with restart: starts it, and restarts it on each)
    until interrupted; returns the exit status to end with, the last run's as a shell gives
    it."""
    sieve = Sieve(command, restart, gatherer.debounce, pids)
    clock = time.monotonic
    if restart:
        command.start(Batch())
    while not interrupted():
        timeout = gatherer.timeout(clock())
        if command.running:  # its end wakes the read too (SIGCHLD), where that is set up
            timeout = 0.25 if timeout is None else min(timeout, 0.25)
        events = read(timeout)
        command.reap()
        gatherer.add(sieve.keep(events, clock()), clock())
        if interrupted():
            break
        if gatherer.gathering and gatherer.timeout(clock()) == 0.0:
            if restart:
                command.stop()
                command.start(gatherer.take())
            elif not command.running:
                command.start(gatherer.take())
    command.stop()
    if command.status is None:
        return 130
    return shell_status(command.status)



def pid_note(restart: bool) -> str:
    """The line that says how the command's own changes are told without pids."""
    return ("events carry no process ids here, so the command's own changes are told by time: "
            "changes made %s are taken for its own"
            % ("in the first %g s after each start" % RESTART_SETTLE if restart
               else "while it runs"))

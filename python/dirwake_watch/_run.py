"""A command run on each batch of changes, or restarted on each, which its own changes do not
set off again."""

import hashlib
import json
import os
import shlex
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Set, TextIO, Tuple

from ._batch import Batch, Change, Gatherer
from ._event import Event, json_text
from ._process import session_of

#: The environment variables that hold the batch, as JSON, for the command: the batch, cut to
#: what the kernel lets through, and the path of a file with the whole of it.
BATCH_ENV = "DIRWAKE_BATCH"
BATCH_FILE_ENV = "DIRWAKE_BATCH_FILE"
# The kernel's limit on one argument or environment string, its NUL included (MAX_ARG_STRLEN).
_MAX_ARG_STRLEN = 32 * 4096
# The kernel takes for all of them at most a quarter of the stack's limit (sysconf ARG_MAX) and
# never more than three quarters of 8 MiB, whatever that limit is.
_ARG_CEILING = 6 * 1024 * 1024
# Left of that total for what CMD adds when it runs a program of its own (a shell's PWD, SHLVL
# and _).
_ARG_HEADROOM = 4096
# A command still running this long after a signal is said to be waited for, so that a grace
# period is not waited out in silence.
STOP_NOTICE = 0.25
# How long the sync after a run may take before its end is told by a quiet period instead.
SYNC_TIMEOUT = 10.0
# A file bigger than this is not read to tell whether a run left it as it found it.
_LARGEST_PRINT = 1 << 30
# How many paths a note names before it says how many more.
_NAMED = 5
_SIGNAL_NAMES = {int(s): s.name for s in signal.Signals}


def _installed(name: str) -> str:
    """A built file of the package's: beside its modules, or, in an editable install, in the
    other place its search path names."""
    package = sys.modules[__name__.rpartition(".")[0]]
    places = [os.path.join(os.path.abspath(place), name) for place in package.__path__]
    return next((path for path in places if os.path.exists(path)), places[0])


_SUPERVISOR = _installed("_supervise")


def _change_json(change: Change) -> str:
    return json_text(
        {
            "action": change.action.value,
            "path": change.path,
            "prev_path": change.prev_path,
            "is_dir": change.is_dir,
            "pids": list(change.pids),
            "kinds": change.kinds.names(),
        }
    )


def _batch_text(overflow: bool, truncated: bool, changes: Sequence[str]) -> str:
    return '{"overflow": %s, "truncated": %s, "changes": [%s]}' % (
        json.dumps(overflow),
        json.dumps(truncated),
        ", ".join(changes),
    )


def batch_json(batch: Batch, limit: Optional[int] = None) -> str:
    """The batch as the command gets it: ``{"overflow": bool, "truncated": bool,
    "changes": [{"action", "path", "prev_path", "is_dir", "pids", "kinds"}, ...]}``, valid
    UTF-8 whatever the names (as ``--json`` writes them); with a ``limit`` in bytes (of the
    UTF-8 text), the changes past it are left out and ``truncated`` set."""
    changes = [_change_json(change) for change in batch.values()]
    whole = _batch_text(batch.overflow, False, changes)
    if limit is None or len(whole.encode()) <= limit:
        return whole
    size = len(_batch_text(batch.overflow, True, []).encode())
    kept = 0
    for change in changes[:-1]:  # not all of them fit
        size += len(change.encode()) + (2 if kept else 0)
        if size > limit:
            break
        kept += 1
    return _batch_text(batch.overflow, True, changes[:kept])


def exec_size(argv: Sequence[str], env: Dict[str, str]) -> int:
    """The bytes that an exec of argv with env takes of the kernel's ARG_MAX: each string with
    its NUL, and a pointer for each and for the two lists' ends."""
    strings = [os.fsencode(a) for a in argv] + [
        os.fsencode(k) + b"=" + os.fsencode(v) for k, v in env.items()
    ]
    return sum(len(s) + 1 for s in strings) + (len(strings) + 2) * struct.calcsize("P")


def batch_limit(argv: Sequence[str], env: Dict[str, str]) -> int:
    """How many bytes DIRWAKE_BATCH may hold for an exec of argv with env (env without it)."""
    single = _MAX_ARG_STRLEN - len(BATCH_ENV) - 2  # "=" and the NUL
    room = min(os.sysconf("SC_ARG_MAX"), _ARG_CEILING) - _ARG_HEADROOM
    total = room - exec_size(argv, env) - (len(BATCH_ENV) + 2 + struct.calcsize("P"))
    return max(0, min(single, total))


def _remove_file_and_dir(path: str) -> None:
    # The supervisor may have removed them first; a directory the command put files in stays.
    for remove, name in ((os.unlink, path), (os.rmdir, os.path.dirname(path))):
        try:
            remove(name)
        except OSError:
            pass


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
    apart and signalled. The session's leader is a small supervisor (``_supervise``, built with
    the package), which runs the command in its group and ends as it ends; it ends the group
    when dirwake_watch ends without stopping it (SIGKILL too), which it learns from the close
    of a socket only dirwake_watch holds the other end of. (A parent-death signal would reach
    the command alone, not what it starts; the supervisor, in the group, can end all of it,
    and keeps the group's number from going to another group meanwhile.)"""

    def __init__(
        self,
        argv: Sequence[str],
        sigint_grace: float = 5.0,
        sigterm_grace: float = 1.0,
        stderr: TextIO = sys.stderr,
        prog: str = "dirwake_watch",
        env: Optional[Dict[str, str]] = None,
    ) -> None:
        self.argv = list(argv)
        self.env = dict(os.environ) if env is None else env
        self.sigint_grace = sigint_grace
        self.sigterm_grace = sigterm_grace
        self.child: Optional["subprocess.Popen[bytes]"] = None
        self.sessions: List[int] = []  # the latest few runs' sessions, whose stragglers count
        self.status: Optional[int] = None  # the last run's returncode
        self.hurry = False  # set by a second interrupt: no more grace
        self.batch_file: Optional[str] = None  # the running command's
        self._control: Optional[socket.socket] = None
        self._stderr = stderr
        self._prog = prog

    def say(self, text: str) -> None:
        print("%s: %s" % (self._prog, text), file=self._stderr, flush=True)

    @property
    def running(self) -> bool:
        return self.child is not None and self.child.poll() is None

    def start(self, batch: Batch) -> None:
        env = dict(self.env)
        for name in (BATCH_ENV, BATCH_FILE_ENV):
            env.pop(name, None)
        control, theirs = socket.socketpair()
        self.batch_file = self._write_batch_file(batch_json(batch))
        if self.batch_file is not None:
            env[BATCH_FILE_ENV] = self.batch_file
        argv = [
            _SUPERVISOR,
            str(theirs.fileno()),
            repr(self.sigterm_grace),
            self.batch_file or "-",
        ] + self.argv
        env[BATCH_ENV] = batch_json(batch, batch_limit(argv, env))
        try:
            self.child = subprocess.Popen(
                argv, env=env, start_new_session=True, pass_fds=(theirs.fileno(),)
            )
        except OSError as exc:
            control.close()
            self._remove_batch_file()
            self.child = None
            self.status = 127 if isinstance(exc, FileNotFoundError) else 126
            self.say("cannot run %s: %s" % (exc.filename or self.argv[0], exc.strerror))
            return
        finally:
            theirs.close()
        self._control = control
        self.sessions = (self.sessions + [self.child.pid])[-4:]

    def _write_batch_file(self, text: str) -> Optional[str]:
        """The whole batch in a file of a directory of its own that only this user may enter;
        None (said) where it cannot be written."""
        try:
            directory = tempfile.mkdtemp(prefix="dirwake-batch-")
        except OSError as exc:
            self.say("cannot make the batch file's directory: %s" % exc)
            return None
        path = os.path.join(directory, "batch.json")
        try:
            fd = os.open(
                path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600
            )
            with open(fd, "w", encoding="utf-8") as file:
                file.write(text)
        except OSError as exc:
            self.say("cannot write the batch file: %s" % exc)
            _remove_file_and_dir(path)
            return None
        return path

    def _remove_batch_file(self) -> None:
        if self.batch_file is not None:
            _remove_file_and_dir(self.batch_file)
            self.batch_file = None

    @staticmethod
    def _exec_error(control: socket.socket) -> int:
        """The errno the supervisor sent where it could not run the command, else 0."""
        try:
            data = control.recv(4, socket.MSG_DONTWAIT)
        except OSError:
            return 0
        return struct.unpack("i", data)[0] if len(data) == 4 else 0

    def _ended(self, child: "subprocess.Popen[bytes]", tell: bool) -> None:
        """Records the end of a run and lets go of what it held; says how it failed (with
        tell, also when the command failed of its own)."""
        error = 0
        if self._control is not None:
            error = self._exec_error(self._control)
            self._control.close()
            self._control = None
        self._remove_batch_file()
        self.child = None
        self.status = child.returncode
        if error:
            self.say("cannot run %s: %s" % (self.argv[0], os.strerror(error)))
        elif tell and child.returncode:
            self.say("%s %s" % (shlex.join(self.argv), describe(child.returncode)))

    def reap(self) -> Optional[int]:
        """The returncode if the command has ended since the last call (said when it failed),
        else None."""
        child = self.child
        if child is None or child.poll() is None:
            return None
        self._ended(child, tell=True)
        return child.returncode

    def stop(self) -> None:
        """Ends the command's process group: SIGINT, then SIGTERM, then SIGKILL, each after
        the one before has had its grace period."""
        child = self.child
        if child is None:
            return
        group = child.pid
        for signum, grace in (
            (signal.SIGINT, self.sigint_grace),
            (signal.SIGTERM, self.sigterm_grace),
            (signal.SIGKILL, None),
        ):
            if self._group_ended(child, group):
                break
            try:
                os.killpg(group, signum)
            except ProcessLookupError:
                break
            if grace is not None and self._wait_group(child, group, grace, signum):
                break
        child.wait()
        self._ended(child, tell=False)

    def _wait_group(
        self, child: "subprocess.Popen[bytes]", group: int, grace: float, signum: int
    ) -> bool:
        begun = time.monotonic()
        deadline = begun + grace
        said = grace <= STOP_NOTICE  # a short grace goes by unsaid
        pause = 0.0005
        while not self.hurry:
            if self._group_ended(child, group):
                return True
            now = time.monotonic()
            if not said and now - begun >= STOP_NOTICE:
                said = True
                self.say(
                    "waiting for %s to stop (%s, %g s)"
                    % (shlex.join(self.argv), _SIGNAL_NAMES[signum], grace)
                )
            left = deadline - now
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


Print = Optional[Tuple[object, ...]]


def fingerprint(path: str) -> Print:
    """What is at path, to tell whether a run left it as it found it: a regular file's mode
    and a digest of its bytes, a link's target, another file's type and mode, ("gone",) where
    nothing is; None where that cannot be told (unreadable, or bigger than _LARGEST_PRINT).
    The file may be anyone's: no link is followed and nothing but a regular file is read."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return ("gone",)
    except OSError:
        return None
    if stat.S_ISLNK(found.st_mode):
        try:
            return ("link", os.readlink(path))
        except OSError:
            return None
    if not stat.S_ISREG(found.st_mode):
        return ("other", found.st_mode, found.st_rdev)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        return _file_print(fd)
    finally:
        os.close(fd)


def _file_print(fd: int) -> Print:
    found = os.fstat(fd)
    if not stat.S_ISREG(found.st_mode) or found.st_size > _LARGEST_PRINT:
        return None
    digest = hashlib.blake2b()
    size = 0
    try:
        chunk = os.read(fd, 1 << 20)
        while chunk:
            size += len(chunk)
            if size > _LARGEST_PRINT:  # it grew meanwhile
                return None
            digest.update(chunk)
            chunk = os.read(fd, 1 << 20)
    except OSError:
        return None
    return ("file", found.st_mode, digest.digest())


def named(paths: Sequence[str]) -> str:
    """Paths for a note: the first few, and how many more."""
    shown = ", ".join(paths[:_NAMED])
    return shown if len(paths) <= _NAMED else "%s and %d more" % (shown, len(paths) - _NAMED)


class Learned:
    """The paths taken for the command's own where events carry no pids: those that a run,
    set off by changes to them made while it ran before, left as it found them (the same
    bytes and mode, the same link, still gone): the command rewrote them as they were. A
    learned path that changes while no run is going, which can only be another's change, is
    forgotten."""

    def __init__(self, say: Callable[[str], None], verbose: bool) -> None:
        self.paths: Dict[str, None] = {}  # in the order learned
        self.found: Dict[str, Print] = {}  # the doubtful paths that set the run off, at its start
        self._say = say
        self._verbose = verbose

    def before_start(self, doubtful: Iterable[str]) -> None:
        self.found = {path: fingerprint(path) for path in doubtful}

    def sift(self, batch: Batch, doubtful: Set[str]) -> Batch:
        """The batch without the doubtful changes that are the command's own; those the run
        left as it found them are learned."""
        kept = Batch()
        kept.overflow = batch.overflow
        learned = []
        for path, change in batch.items():
            if path in doubtful or change.prev_path in doubtful:
                if path in self.paths:
                    continue
                if self._left_as_found(path):
                    learned.append(path)
                    continue
            kept[path] = change
        if learned:
            self.paths.update(dict.fromkeys(learned))
            if self._verbose:
                self._say(
                    "taken for the command's own (it rewrote them as they were): %s"
                    % named(learned)
                )
        return kept

    def _left_as_found(self, path: str) -> bool:
        before = self.found.get(path)
        return before is not None and fingerprint(path) == before

    def forget(self, paths: Iterable[str]) -> None:
        """Paths changed while no run was going: not the command's alone."""
        gone = [path for path in paths if self.paths.pop(path, False) is None]
        if gone and self._verbose:
            self._say(
                "no longer taken for the command's own (changed between runs): %s" % named(gone)
            )


class Sieve:
    """Sorts the events. Where they carry pids, those of the command's session are left out
    (with what the scan of a directory it made finds, and, while a run lasts, those of a
    process that ended before its event was read). Where they do not, what comes while a run
    lasts, from its start until the sync after its end, is doubtful: the command's own or
    another's, which a Learned tells once the run is over."""

    def __init__(self, command: Command, pids: bool) -> None:
        self.command = command
        self.pids = pids
        self.during = False  # from a start until the sync after that run's end
        self.doubtful: Set[str] = set()  # paths of the batch being gathered
        self.certain: Set[str] = set()  # paths changed by another, for Learned.forget
        self.dirs: List[str] = []  # directories the command made, whose scans carry pid 0

    def keep(self, events: List[Event]) -> List[Event]:
        if not self.command.sessions:
            return events
        kept = []
        for event in events:
            own = self._own(event)
            if own:
                continue
            paths = (event[2],) if event[3] is None else (event[2], event[3])
            (self.doubtful if own is None else self.certain).update(paths)
            kept.append(event)
        return kept

    def _own(self, event: Event) -> Optional[bool]:
        """True: the command's; False: another's; None: doubtful."""
        if not self.pids:
            return None if self.during else False
        pid = event[1]
        if pid == 0:  # found by the scan of a new directory: whose the directory is
            return any(event[2].startswith(d) for d in self.dirs)
        own = self.command.owns(pid)
        if own is None:  # ended before its event was read: the run's, while one lasts
            own = self.during
        if own and event.is_dir:
            self.dirs = (self.dirs + [event[2] + "/"])[-64:]
        return own

    def take_doubtful(self) -> Set[str]:
        doubtful, self.doubtful = self.doubtful, set()
        return doubtful


Read = Callable[[Optional[float]], List[Event]]
Sync = Callable[[float], None]


class RunLoop:
    """Runs the command on each batch (with restart: starts it, and restarts it on each);
    where its own changes cannot be told by its processes, what came while it ran runs it
    again once the run is over, but for what it rewrote as it was (Learned)."""

    def __init__(
        self,
        read: Read,
        sync: Sync,
        command: Command,
        gatherer: Gatherer,
        restart: bool,
        pids: bool,
        verbose: bool = False,
    ) -> None:
        self.read, self.sync = read, sync
        self.command = command
        self.gatherer = gatherer
        self.restart = restart
        self.sieve = Sieve(command, pids)
        self.learned = Learned(command.say, verbose)
        self.unsynced: Optional[str] = None  # why sync was refused, once it was

    def step(self, interrupted: Callable[[], bool]) -> None:
        """One read of the device, and what it calls for."""
        command, gatherer = self.command, self.gatherer
        timeout = gatherer.timeout(time.monotonic())
        if command.running and not self.restart:
            timeout = 0.25  # a batch waits for the run's end, which wakes the read (SIGCHLD)
        elif command.running:
            timeout = 0.25 if timeout is None else min(timeout, 0.25)
        self.add(self.read(timeout))
        if command.reap() is not None:
            self.settle()
        if interrupted():
            return
        if gatherer.gathering and gatherer.timeout(time.monotonic()) == 0.0:
            if self.restart or not command.running:
                self.due()

    def add(self, events: List[Event]) -> None:
        self.gatherer.add(self.sieve.keep(events), time.monotonic())
        if self.sieve.certain:
            self.learned.forget(self.sieve.certain)
            self.sieve.certain.clear()

    def settle(self) -> None:
        """After a run's end: every change it made is read (sync), and what comes later is
        not the run's."""
        self.synced()
        self.sieve.during = False

    def synced(self) -> None:
        """Waits until every change made so far is read and gathered: by sync, told by the
        device's order; where it is refused, by a quiet period of the debounce."""
        if self.unsynced is None:
            try:
                self.sync(SYNC_TIMEOUT)
            except TimeoutError:  # a device this slow: this once, as where sync is refused
                pass
            except (ValueError, OSError) as exc:
                self.unsynced = str(exc)
                self.command.say(
                    "cannot sync with the device (%s): the end of each run is told by a "
                    "quiet period of the debounce instead" % exc
                )
            else:
                self.add(self.read(0))
                return
        self.quiet()

    def quiet(self) -> None:
        gatherer = self.gatherer
        deadline = time.monotonic() + gatherer.max_wait
        while True:
            events = self.read(max(gatherer.debounce, 0.01))
            self.add(events)
            if not events or time.monotonic() > deadline:
                return

    def due(self) -> None:
        """The batch is due: run it, but for the command's own changes."""
        doubtful = self.sieve.take_doubtful()
        batch = self.learned.sift(self.gatherer.take(), doubtful)
        if not batch and not batch.overflow:
            return
        shown = [path for path in batch if path in doubtful]
        if self.restart:
            if shown:
                self.command.say(
                    "changed since the command started: %s; restarting it" % named(shown)
                )
            batch = self.stopped(batch)
        elif shown:
            self.command.say("changed while the command ran: %s; running it again" % named(shown))
        self.start(batch, shown)

    def stopped(self, batch: Batch) -> Batch:
        """Stops the command; what changed until it was gone joins the batch, for the next
        start sees it."""
        if not self.command.running:
            return batch
        self.command.stop()
        self.settle()
        self.sieve.take_doubtful()
        if self.gatherer.gathering:
            later = self.gatherer.take()
            joined = Batch(batch)
            joined.update(later)
            joined.overflow = batch.overflow or later.overflow
            return joined
        return batch

    def start(self, batch: Batch, doubtful: Iterable[str] = ()) -> None:
        self.learned.before_start(doubtful)
        self.command.start(batch)
        self.sieve.during = True


def run_on_change(
    read: Read,
    sync: Sync,
    command: Command,
    gatherer: Gatherer,
    restart: bool,
    pids: bool,
    interrupted: Callable[[], bool],
    verbose: bool = False,
) -> int:
    """Runs the command on each batch (with restart: starts it, and restarts it on each)
    until interrupted; returns the exit status to end with, the last run's as a shell gives
    it."""
    loop = RunLoop(read, sync, command, gatherer, restart, pids, verbose)
    try:
        if restart:
            loop.start(Batch())
        while not interrupted():
            loop.step(interrupted)
    finally:
        command.stop()  # also where reading failed: neither the command nor its file is left
    if command.status is None:
        return 130
    return shell_status(command.status)


def pid_note(restart: bool) -> str:
    """The line that says how the command's own changes are told without pids."""
    return (
        "events carry no process ids here, so the command's own changes are told by order: "
        "a change made %s, but for files it rewrote as they were in a run that such a "
        "change set off, which are taken for its own (--verbose names them)"
        % ("since it started restarts it" if restart else "while it runs runs it again")
    )

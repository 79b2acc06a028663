"""python -m dirwake_watch [--recursive] [--kinds write,rename] [--exclude GLOB] [--state PATH]
[--json] [--who] DIR...; python -m dirwake_watch --run CMD [--restart] [--debounce MS] [--shell]
[--no-recursive] DIR...

Prints one line per change in the directories until interrupted: the time it was read, the
kinds, the process id and the path, with the previous path of a rename or link; or, with
--json, one JSON object per line. With --run it runs a command after each batch of changes
instead (with --restart: starts it, and restarts it on each batch), watching the whole trees
unless told --no-recursive. Where there is no /dev/dirwake it runs itself under the simulated
device in mirror mode, which reports the real changes (with process ids when run as root, 0
otherwise).
"""

import argparse
import contextlib
import importlib
import json
import logging
import os
import re
import signal
import sys
import threading
import time
from typing import (
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    Mapping,
    NoReturn,
    Optional,
    Sequence,
    TextIO,
)

from ._errors import simulated_device_loaded
from ._event import Event, json_text
from ._filter import DEFAULT_EXCLUDE, Exclude
from ._kind import Kind
from ._mounts import kernel_made
from ._run import Command, command_argv, pid_note, run_on_change
from ._state import StateFileError
from ._version import version as _version
from ._watcher import DEVICE, Watcher

PROG = "python -m dirwake_watch"
# The environment as it was before the simulated device was put under this process, for --run's
# command, which is the user's and not the device's.
_OUTER_ENV = "DIRWAKE_WATCH_OUTER_ENV"
_DEVICE_ENV = ("LD_PRELOAD", "DIRWAKE_SIMDEV_MIRROR")

EPILOG = """\
output: one line per change, in the order the device reported them:
  TIME          the time the event was read (hours:minutes:seconds.milliseconds)
  KINDS         what happened: kind names joined by | (MKDIR|DIR: a directory was made)
  pid PID       the process that made the change (0 where that is not known)
  PATH          the path it happened to, and for a rename or a link "\u2190 OLD" (or "<- OLD")
Names that are not UTF-8 or hold control characters are written escaped, as \\xff, \\n,
\\t (a backslash as \\\\), so that each event stays on one line. With --json each line is a
JSON object with the keys time, kinds, pid, path, prev_path, is_dir, overflow, synthetic
(found by a scan, not reported by the device), flags (an open's or a close's open flags, the
os.O_* bits: 0x42 is O_RDWR|O_CREAT, an open that made the file; 0 for the other kinds) and,
with --who, who (null where the event has no pid). A line OVERFLOW says events were lost.
Warnings and notes go to standard error; the command ends on Ctrl-C or SIGTERM, or when every
directory it watches was removed. With --run it watches each directory's whole tree
(--no-recursive: the directory alone).

examples:
  %(prog)s --recursive ~/project
  %(prog)s --kinds write,rename --exclude '*.swp' --json /srv/data | jq .path
"""


def usage_line(message: str) -> str:
    """A usage error as the one line the command prints for it."""
    return "%s: %s; try --help" % (PROG, " ".join(message.split("\n")))


class _Parser(argparse.ArgumentParser):
    """Says a usage error in one line, not after the whole usage text."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, usage_line(message) + "\n")


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = _Parser(
        prog=PROG,
        description="Print the changes made in directories, as they happen.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--version", action="version", version="%(prog)s (dirwake " + _version() + ")"
    )
    parser.add_argument(
        "dirs", nargs="+", metavar="DIR", help="a directory to watch, or a file (by its name)"
    )
    parser.add_argument(
        "-r",
        "--recursive",
        action="store_true",
        default=None,
        help="watch each directory's whole tree (the default with --run)",
    )
    parser.add_argument(
        "--no-recursive",
        action="store_false",
        dest="recursive",
        help="watch only the directories given, not what is below them (with --run)",
    )
    parser.add_argument(
        "-k",
        "--kinds",
        type=_kinds,
        default=Kind.DEFAULT,
        metavar="KINDS",
        help="kinds to watch, comma-separated (write,rename): %s, or all; "
        "default: default (%s: every way a file is made, emptied, filled or replaced; "
        "opens of files opened for reading only, reads and closes are left out)"
        % (
            ", ".join(n.lower() for n in Kind.ALL.names()),
            ", ".join(n.lower() for n in Kind.DEFAULT.names()),
        ),
    )
    parser.add_argument(
        "-x",
        "--exclude",
        action="append",
        default=None,
        metavar="GLOB",
        type=_exclude,
        help="leave out paths matching GLOB, relative to the watched directory "
        "(*.swp, .git/**); repeatable; replaces the default ignores",
    )
    parser.add_argument(
        "--no-default-ignores",
        action="store_true",
        help="do not leave out what is left out by default: version control's "
        "directories, Python's byte code, environments and caches, node_modules, "
        "editors' swap, backup and lock files (%s)" % " ".join(DEFAULT_EXCLUDE),
    )
    parser.add_argument(
        "--no-ignore",
        action="append",
        default=[],
        metavar="NAME",
        help="watch what the default ignore NAME leaves out, keeping the others "
        "(--no-ignore .git, to see a branch switch in .git/HEAD); repeatable",
    )
    parser.add_argument(
        "--state",
        metavar="PATH",
        help="keep the trees' state in the file PATH: on start, what changed "
        "since the last run is printed first (marked synthetic)",
    )
    parser.add_argument("--json", action="store_true", help="print JSON lines")
    parser.add_argument(
        "--who",
        action="store_true",
        help="add the command name of the process that made each change, as it was "
        "when the change was read ((exited): it had ended by then)",
    )
    run = parser.add_argument_group("running a command on change")
    run.add_argument(
        "--run",
        metavar="CMD",
        help="run CMD after each batch of changes in the directories' whole trees "
        "(split as a shell would; --no-recursive: in the directories alone), with "
        "the batch as JSON in $DIRWAKE_BATCH (cut to what the kernel takes) "
        "and whole in the file $DIRWAKE_BATCH_FILE; changes made by CMD's "
        "own processes do not count",
    )
    run.add_argument(
        "--restart", action="store_true", help="start CMD at once and restart it on each batch"
    )
    run.add_argument(
        "--debounce",
        type=_milliseconds,
        default=50.0,
        metavar="MS",
        help="a batch ends after MS milliseconds without changes (default: 50)",
    )
    run.add_argument("--shell", action="store_true", help="run CMD through $SHELL -c")
    run.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="say which paths are taken for CMD's own where events carry no process ids",
    )
    run.add_argument(
        "--sigint-grace",
        type=_seconds,
        default=5.0,
        metavar="S",
        help="seconds CMD has after SIGINT before SIGTERM (default: 5)",
    )
    run.add_argument(
        "--sigterm-grace",
        type=_seconds,
        default=1.0,
        metavar="S",
        help="seconds CMD has after SIGTERM before SIGKILL (default: 1)",
    )
    parser.add_argument(
        "--all-opens",
        action="store_true",
        help="also report opens and closes of files opened read-only",
    )
    parser.add_argument(
        "--no-simulate", action="store_true", help="never fall back to the simulated device"
    )
    args = parser.parse_args(argv)
    for path in args.dirs:
        if not os.path.exists(path):
            parser.error("no such file or directory: %s" % _shown(path))
    if args.recursive is None:
        args.recursive = args.run is not None  # a command is run for a change in the tree
    args.exclude = _chosen_exclude(parser, args)
    return args


def _chosen_exclude(
    parser: argparse.ArgumentParser, args: argparse.Namespace
) -> Optional[List[str]]:
    """The exclude patterns the options ask for; None for the default ignores."""
    if not args.no_ignore:
        if args.exclude is not None:
            return list(args.exclude)
        return [] if args.no_default_ignores else None
    if args.exclude is not None or args.no_default_ignores:
        parser.error(
            "--no-ignore takes one of the default ignores out of them, and --%s leaves "
            "none to take out" % ("exclude" if args.exclude is not None else "no-default-ignores")
        )
    for name in args.no_ignore:
        if name not in DEFAULT_EXCLUDE:
            parser.error(
                "--no-ignore %s: not one of the default ignores, which are %s"
                % (_shown(name), " ".join(DEFAULT_EXCLUDE))
            )
    return [pattern for pattern in DEFAULT_EXCLUDE if pattern not in args.no_ignore]


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:
        raise argparse.ArgumentTypeError("not a number of seconds, 0 or more: %r" % text)
    return value


def _milliseconds(text: str) -> float:
    try:
        return _seconds(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            "not a number of milliseconds, 0 or more: %r" % text
        ) from None


def _kinds(text: str) -> Kind:
    try:
        kinds = Kind.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    if kinds & ~Kind.ALL:
        raise argparse.ArgumentTypeError(
            "%r: DIR and OVERFLOW are not kinds to watch (DIR marks directories in the "
            "output, OVERFLOW is always reported)" % text
        )
    return kinds


def _exclude(text: str) -> str:
    try:
        Exclude([text])
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


# What is written escaped: the backslash itself, control characters, and the bytes of a name
# that is not UTF-8 (which Python holds as lone surrogates).
_UNSAFE = re.compile(r"[\\\x00-\x1f\x7f-\x9f\ud800-\udfff\u2028\u2029]")
_NAMED_ESCAPES = {"\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r"}


def _escape(found: "re.Match[str]") -> str:
    char = found.group()
    named = _NAMED_ESCAPES.get(char)
    if named is not None:
        return named
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8, as os.fsdecode keeps it
        return "\\x%02x" % (code - 0xDC00)
    return "\\x%02x" % code if code < 0x100 else "\\u%04x" % code


def _shown(text: str) -> str:
    """A path as one line of text: what could break the line or the encoding, escaped."""
    return _UNSAFE.sub(_escape, text)


def _arrow() -> str:
    try:
        "\u2190".encode(sys.stdout.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return "<-"
    return "\u2190"


Names = Mapping[int, Optional[str]]
EXITED = "(exited)"


def writer_name(names: Names, event: Event) -> Optional[str]:
    """The command name of the process that made a change, as the read of its record found it
    (names: Watcher._name_writers' notes): EXITED where the process had ended by then, None
    where it is not known (no pid)."""
    if event.pid not in names:
        return None
    name = names[event.pid]
    return EXITED if name is None else name


def format_line(
    event: Event,
    when: float,
    arrow: str = "\u2190",
    who: Optional[Names] = None,
    kept: bool = False,
) -> str:
    """One event as a line of text; with who (the names noted by the reads), the command name
    of its process after the pid ("?" where it is not known); kept: the trees' state is kept,
    so that the changes an overflow hid follow it."""
    stamp = time.strftime("%H:%M:%S", time.localtime(when)) + ".%03d" % (when % 1 * 1000)
    if event.overflow:
        return "%s  OVERFLOW  events were lost; %s" % (
            stamp,
            "the changes they stood for follow" if kept else "rescan what you track",
        )
    line = "%s  %-16s pid %-7d %s" % (
        stamp,
        "|".join(event.kind.names()),
        event.pid,
        "%-15s %s" % (writer_name(who, event) or "?", _shown(event.path))
        if who is not None
        else _shown(event.path),
    )
    if event.prev_path is not None:
        line += "  %s %s" % (arrow, _shown(event.prev_path))
    if event.synthetic:
        line += "  (found by a scan)"
    return line


def json_line(event: Event, when: float, who: Optional[Names] = None) -> str:
    """One event as a JSON object on one line; with who (the names noted by the reads), its
    process's command name as "who" (null where it is not known)."""
    record: Dict[str, Any] = {
        "time": round(when, 6),
        "kinds": event.kind.names(),
        "pid": event.pid,
        "path": event.path,
        "prev_path": event.prev_path,
        "is_dir": event.is_dir,
        "overflow": event.overflow,
        "synthetic": event.synthetic,
        "flags": event.flags,
    }
    if who is not None:
        record["who"] = writer_name(who, event)
    return json_text(record)


def _simulate(argv: Sequence[str]) -> NoReturn:
    print(
        "%s: no %s here: running under the simulated device in mirror mode, which reports "
        "the real changes made there" % (PROG, DEVICE),
        file=sys.stderr,
        flush=True,
    )
    command = [
        sys.executable,
        "-m",
        "dirwake_simdev",
        "run",
        "--mirror",
        "--",
        sys.executable,
        "-m",
        "dirwake_watch",
        "--no-simulate",
    ] + list(argv)
    os.environ[_OUTER_ENV] = json.dumps({name: os.environ.get(name) for name in _DEVICE_ENV})
    # A Ctrl-C from here on waits, pending, through the start of both interpreters on the way,
    # for main() under the device, which ends quietly on it.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        os.execv(sys.executable, command)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def _outer_env() -> Dict[str, str]:
    """This process's environment without what running it under the simulated device added."""
    env = dict(os.environ)
    outer = env.pop(_OUTER_ENV, None)
    if outer is not None:
        for name, value in json.loads(outer).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
    return env


def _tolerant_output() -> None:
    """Whatever the encoding of the output streams, a character they cannot carry is written
    escaped rather than ending the command with a traceback."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        if _OUTER_ENV in os.environ:  # run again under the device, Ctrl-C held on the way
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        return _main(sys.argv[1:] if argv is None else list(argv))
    except KeyboardInterrupt:
        # Ctrl-C during start-up, before the command's own handler is set: a quiet end, with
        # the status a shell gives a command that SIGINT ended.
        return 128 + signal.SIGINT


def _warn_of_kernel_made(dirs: Sequence[str]) -> None:
    for directory in dirs:
        kind = kernel_made(directory)
        if kind is not None:
            print(
                "%s: %s is on a %s file system, whose files the kernel makes as they are "
                "read: their changes give no events" % (PROG, _shown(directory), kind),
                file=sys.stderr,
                flush=True,
            )


class ProgressLine:
    """How many directories are watched so far, on one line of a terminal: redrawn in place
    at most 4 times a second, wiped once the watch is ready."""

    INTERVAL = 0.25

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._shown_at: Optional[float] = None
        self._width = 0

    def __call__(self, watched: int) -> None:
        now = time.monotonic()
        if self._shown_at is not None and now - self._shown_at < self.INTERVAL:
            return
        self._shown_at = now
        text = "%s: %d directories watched so far" % (PROG, watched)
        self._stream.write("\r" + text.ljust(self._width))
        self._stream.flush()
        self._width = len(text)

    def wipe(self) -> None:
        if self._width:
            self._stream.write("\r" + " " * self._width + "\r")
            self._stream.flush()
            self._width = 0


def _progress_line() -> Optional[ProgressLine]:
    """A ProgressLine on standard error where that is a terminal."""
    try:
        on_terminal = sys.stderr.isatty()
    except ValueError:  # closed
        return None
    return ProgressLine(sys.stderr) if on_terminal else None


def _main(argv: List[str]) -> int:
    _tolerant_output()
    args = parse_args(argv)
    if not (args.no_simulate or os.path.exists(DEVICE) or simulated_device_loaded()):
        _simulate(argv)
    if args.run is not None:
        try:
            command = command_argv(args.run, args.shell)
        except ValueError as exc:
            print(usage_line("--run: %s" % exc), file=sys.stderr)
            return 2
    _warn_of_kernel_made(args.dirs)
    # The watcher's warnings (a directory it may not read) are the command's.
    logging.basicConfig(level=logging.WARNING, format=PROG + ": %(message)s")
    progress = _progress_line()
    try:
        watcher = Watcher(
            *args.dirs,
            kinds=args.kinds | (Kind.UNLINK if args.run is not None else Kind(0)),
            recursive=args.recursive,
            exclude=args.exclude,
            read_only_opens=args.all_opens,
            state=args.state,
            on_progress=progress,
        )
    except (OSError, StateFileError) as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    finally:
        if progress is not None:
            progress.wipe()
    with watcher, _signals_wake(watcher):
        if args.run is not None:
            return _run(watcher, command, args)
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: watcher.stop())
        names = watcher._name_writers() if args.who else None
        if args.who and not _pids_known():
            print("%s: %s" % (PROG, NO_NAMES_NOTE), file=sys.stderr, flush=True)
        print(
            "watching %s; Ctrl-C to stop" % ", ".join(map(_shown, watcher.paths)),
            file=sys.stderr,
            flush=True,
        )
        return _print_events(watcher, args.json, names, args.state is not None)


@contextlib.contextmanager
def _signals_wake(watcher: Watcher) -> Iterator[None]:
    """Every signal wakes the watcher's wait as well: one that comes just before the wait
    begins finds no system call to interrupt, and its handler (which stops the watcher)
    would otherwise run only once something else woke the wait, which may be never."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread runs handlers, and only it may set where they write
        return
    old = signal.set_wakeup_fd(watcher._wake_fd(), warn_on_full_buffer=False)
    try:
        yield
    finally:
        signal.set_wakeup_fd(old)


NO_NAMES_NOTE = (
    "--who: events carry no process ids here (mirror mode watches with inotify), so the "
    "processes that made them cannot be named: their lines show ?"
)


def _pids_known() -> bool:
    """Whether events carry the pids of the processes that made them: always on the device;
    in mirror mode only where it watches with fanotify."""
    if os.path.exists(DEVICE) or not simulated_device_loaded():
        return True
    simdev: Any = importlib.import_module("dirwake_simdev")
    return bool(simdev.mirror_backend() != "inotify")


def _asked(watcher: Watcher, kinds: Kind) -> Callable[[Optional[float]], List[Event]]:
    """The watcher's read, but for the kinds watched only for sync's sake (its cookie's
    UNLINK, where --kinds leaves it out)."""
    if kinds & Kind.UNLINK:
        return watcher.read
    wanted = int(kinds | Kind.OVERFLOW)

    def read(timeout: Optional[float]) -> List[Event]:
        return [event for event in watcher.read(timeout) if event[0] & wanted]

    return read


def _run(watcher: Watcher, argv: List[str], args: argparse.Namespace) -> int:
    command = Command(argv, args.sigint_grace, args.sigterm_grace, prog=PROG, env=_outer_env())
    interrupts: List[int] = []

    def interrupt(signum: int, _: Any) -> None:
        interrupts.append(signum)
        if len(interrupts) > 1:
            command.hurry = True  # pressed again: no more grace for the command
        watcher.stop()

    # A closed terminal or dropped connection (SIGHUP) and SIGQUIT stop the command as SIGTERM
    # does; should dirwake_watch die of another signal, the command's supervisor ends it.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(signum, interrupt)
    signal.signal(signal.SIGCHLD, lambda *_: watcher.stop())
    pids = _pids_known()
    if not pids:
        command.say(pid_note(args.restart))
    debounce = args.debounce / 1000.0
    print(
        "watching %s; %s %s on each change; Ctrl-C to stop"
        % (", ".join(watcher.paths), "restarting" if args.restart else "running", args.run),
        file=sys.stderr,
        flush=True,
    )
    try:
        status = run_on_change(
            _asked(watcher, args.kinds),
            watcher.sync,
            command,
            watcher._gatherer(debounce, max(1.0, 10 * debounce)),
            args.restart,
            pids,
            lambda: bool(interrupts),
            args.verbose,
        )
    except OSError as exc:  # run_on_change has stopped the command
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    if command.status is None and interrupts:
        return 128 + interrupts[0]
    return status


def _gone(watcher: Watcher, event: Event, roots: List[str]) -> bool:
    """After a watched directory's own removal: says so; whether nothing is left."""
    if event.path not in roots or event.path in watcher.paths:
        return False
    roots.remove(event.path)
    print(
        "%s: %s was removed: no longer watched" % (PROG, _shown(event.path)),
        file=sys.stderr,
        flush=True,
    )
    if watcher.paths:
        return False
    print("%s: nothing left to watch" % PROG, file=sys.stderr, flush=True)
    return True


def _print_events(watcher: Watcher, as_json: bool, who: Optional[Names], kept: bool) -> int:
    arrow = _arrow()
    roots = list(watcher.paths)
    try:
        for event in watcher:
            when = time.time()
            print(
                json_line(event, when, who)
                if as_json
                else format_line(event, when, arrow, who, kept),
                flush=True,
            )
            if event.kind & (Kind.RMDIR | Kind.RENAME) and _gone(watcher, event, roots):
                break
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and nowhere to say it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

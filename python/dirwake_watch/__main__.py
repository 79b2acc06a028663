"""python -m dirwake_watch [--recursive] [--kinds write,rename] [--exclude GLOB] [--state PATH]
[--json] [--who] DIR...; python -m dirwake_watch --run CMD [--restart] [--debounce MS] [--shell]
DIR...

Prints one line per change in the directories until interrupted: the time it was read, the
kinds, the process id and the path, with the previous path of a rename or link; or, with
--json, one JSON object per line. With --run it runs a command after each batch of changes
instead (with --restart: starts it, and restarts it on each batch). Where there is no
/dev/dirwake it runs itself under the simulated device in mirror mode, which reports the real
changes (with process ids when run as root, 0 otherwise).
"""

import argparse
import importlib
import json
import logging
import os
import re
import signal
import sys
import time
from typing import Any, Dict, List, NoReturn, Optional, Sequence

from ._event import Event, json_text
from ._filter import Exclude
from ._kind import Kind
from ._process import process
from ._run import Command, command_argv, pid_note, run_on_change
from ._state import StateFileError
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
JSON object with the keys time, kinds, pid, path, prev_path, is_dir and overflow. A line
OVERFLOW says events were lost. Warnings and notes go to standard error; the command ends on
Ctrl-C or SIGTERM, or when every directory it watches was removed.

examples:
  %(prog)s --recursive ~/project
  %(prog)s --kinds write,rename --exclude '*.swp' --json /srv/data | jq .path
"""


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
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
        "-r", "--recursive", action="store_true", help="watch each directory's whole tree"
    )
    parser.add_argument(
        "-k",
        "--kinds",
        type=_kinds,
        default=Kind.DEFAULT,
        metavar="KINDS",
        help="kinds to watch, comma-separated (write,rename): %s, or all; "
        "default: default (%s)"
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
        help="do not leave out version control's directories, __pycache__, "
        "*.pyc and editors' swap and backup files",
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
        help="add the command name of the process that made each change",
    )
    run = parser.add_argument_group("running a command on change")
    run.add_argument(
        "--run",
        metavar="CMD",
        help="run CMD after each batch of changes (split as a shell would), with "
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
    return args


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("dirwake")
    except Exception:  # not installed as a distribution (a checkout on sys.path)
        return "unknown version"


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


def process_name(pid: int) -> Optional[str]:
    """The command name of the process that made a change, or None where it is not known."""
    found = process(pid)
    return None if found is None else found.name


def format_line(
    event: Event, when: float, arrow: str = "\u2190", who: bool = False, kept: bool = False
) -> str:
    """One event as a line of text; with who, the command name of its process after the pid
    ("?" where it has ended or is not known); kept: the trees' state is kept, so that the
    changes an overflow hid follow it."""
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
        "%-15s %s" % (process_name(event.pid) or "?", _shown(event.path))
        if who
        else _shown(event.path),
    )
    if event.prev_path is not None:
        line += "  %s %s" % (arrow, _shown(event.prev_path))
    if event.synthetic:
        line += "  (found by a scan)"
    return line


def json_line(event: Event, when: float, who: bool = False) -> str:
    """One event as a JSON object on one line; with who, its process's command name as "who"
    (null where it has ended or is not known)."""
    record: Dict[str, Any] = {
        "time": round(when, 6),
        "kinds": event.kind.names(),
        "pid": event.pid,
        "path": event.path,
        "prev_path": event.prev_path,
        "is_dir": event.is_dir,
        "overflow": event.overflow,
        "synthetic": event.synthetic,
    }
    if who:
        record["who"] = process_name(event.pid)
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
    os.execv(sys.executable, command)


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


def _simulated_device_loaded() -> bool:
    try:
        simdev: Any = importlib.import_module("dirwake_simdev")  # installed with dirwake
    except ImportError:
        return False
    return bool(simdev.loaded())


def _tolerant_output() -> None:
    """Whatever the encoding of the output streams, a character they cannot carry is written
    escaped rather than ending the command with a traceback."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    _tolerant_output()
    args = parse_args(argv)
    if not (args.no_simulate or os.path.exists(DEVICE) or _simulated_device_loaded()):
        _simulate(argv)
    if args.run is not None:
        try:
            command = command_argv(args.run, args.shell)
        except ValueError as exc:
            print("%s: --run: %s" % (PROG, exc), file=sys.stderr)
            return 2
    exclude = (
        args.exclude if args.exclude is not None else ([] if args.no_default_ignores else None)
    )
    # The watcher's warnings (a directory it may not read) are the command's.
    logging.basicConfig(level=logging.WARNING, format=PROG + ": %(message)s")
    try:
        watcher = Watcher(
            *args.dirs,
            kinds=args.kinds,
            recursive=args.recursive,
            exclude=exclude,
            read_only_opens=args.all_opens,
            state=args.state,
        )
    except (OSError, StateFileError) as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    with watcher:
        if args.run is not None:
            return _run(watcher, command, args)
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: watcher.stop())
        print(
            "watching %s; Ctrl-C to stop" % ", ".join(map(_shown, watcher.paths)),
            file=sys.stderr,
            flush=True,
        )
        return _print_events(watcher, args.json, args.who, args.state is not None)


def _pids_known() -> bool:
    """Whether events carry the pids of the processes that made them: always on the device;
    in mirror mode only where it watches with fanotify."""
    if os.path.exists(DEVICE) or not _simulated_device_loaded():
        return True
    simdev: Any = importlib.import_module("dirwake_simdev")
    return bool(simdev.mirror_backend() != "inotify")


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
            watcher.read,
            command,
            watcher._gatherer(debounce, max(1.0, 10 * debounce)),
            args.restart,
            pids,
            lambda: bool(interrupts),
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


def _print_events(watcher: Watcher, as_json: bool, who: bool, kept: bool) -> int:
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

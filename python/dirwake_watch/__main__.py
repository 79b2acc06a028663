"""python -m dirwake_watch [--recursive] [--kinds write,rename] [--exclude GLOB] [--state PATH]
[--json] DIR...

Prints one line per change in the directories until interrupted: the time it was read, the
kinds, the process id and the path, with the previous path of a rename or link; or, with
--json, one JSON object per line. Where there is no /dev/dirwake it runs itself under the
simulated device in mirror mode, which reports the real changes (with process ids when run
as root, 0 otherwise).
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

from ._event import Event
from ._filter import Exclude
from ._kind import Kind
from ._state import StateFileError
from ._watcher import DEVICE, Watcher

PROG = "python -m dirwake_watch"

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
        prog=PROG, description="Print the changes made in directories, as they happen.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version",
                        version="%(prog)s (dirwake " + _version() + ")")
    parser.add_argument("dirs", nargs="+", metavar="DIR", help="a directory to watch")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="watch each directory's whole tree")
    parser.add_argument("-k", "--kinds", type=_kinds, default=Kind.DEFAULT, metavar="KINDS",
                        help="kinds to watch, comma-separated (write,rename): %s, or all; "
                             "default: default (%s)" % (
                                 ", ".join(n.lower() for n in Kind.ALL.names()),
                                 ", ".join(n.lower() for n in Kind.DEFAULT.names())))
    parser.add_argument("-x", "--exclude", action="append", default=[], metavar="GLOB",
                        type=_exclude,
                        help="leave out paths matching GLOB, relative to the watched directory "
                             "(*.swp, .git/**); repeatable")
    parser.add_argument("--state", metavar="PATH",
                        help="keep the trees' state in the file PATH: on start, what changed "
                             "since the last run is printed first (marked synthetic)")
    parser.add_argument("--json", action="store_true", help="print JSON lines")
    parser.add_argument("--all-opens", action="store_true",
                        help="also report opens and closes of files opened read-only")
    parser.add_argument("--no-simulate", action="store_true",
                        help="never fall back to the simulated device")
    args = parser.parse_args(argv)
    for directory in args.dirs:
        if not os.path.isdir(directory):
            why = "a file" if os.path.exists(directory) else "it does not exist"
            parser.error("not a directory: %s (%s)" % (_shown(directory), why))
    return args


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("dirwake")
    except Exception:  # not installed as a distribution (a checkout on sys.path)
        return "unknown version"


def _kinds(text: str) -> Kind:
    try:
        kinds = Kind.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    if kinds & ~Kind.ALL:
        raise argparse.ArgumentTypeError(
            "%r: DIR and OVERFLOW are not kinds to watch (DIR marks directories in the "
            "output, OVERFLOW is always reported)" % text)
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


_SURROGATE = re.compile("[\ud800-\udfff]")


def _arrow() -> str:
    try:
        "\u2190".encode(sys.stdout.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return "<-"
    return "\u2190"


def format_line(event: Event, when: float, arrow: str = "\u2190") -> str:
    """One event as a line of text."""
    stamp = time.strftime("%H:%M:%S", time.localtime(when)) + ".%03d" % (when % 1 * 1000)
    if event.overflow:
        return "%s  OVERFLOW  events were lost; rescan what you track" % stamp
    line = "%s  %-16s pid %-7d %s" % (stamp, "|".join(event.kind.names()), event.pid,
                                      _shown(event.path))
    if event.prev_path is not None:
        line += "  %s %s" % (arrow, _shown(event.prev_path))
    if event.synthetic:
        line += "  (found by comparison)"
    return line


def json_line(event: Event, when: float) -> str:
    """One event as a JSON object on one line."""
    record: Dict[str, Any] = {
        "time": round(when, 6), "kinds": event.kind.names(), "pid": event.pid,
        "path": event.path, "prev_path": event.prev_path, "is_dir": event.is_dir,
        "overflow": event.overflow, "synthetic": event.synthetic,
    }
    # A name that is not UTF-8 holds lone surrogates, which no UTF-8 output can carry: as \\u
    # escapes they are valid JSON, and json.loads gives back the str os.fsencode() turns
    # into the name's bytes.
    return _SURROGATE.sub(lambda m: "\\u%04x" % ord(m.group()),
                          json.dumps(record, ensure_ascii=False))


def _simulate(argv: Sequence[str]) -> NoReturn:
    print("%s: no %s here: running under the simulated device in mirror mode, which reports "
          "the real changes made there" % (PROG, DEVICE), file=sys.stderr, flush=True)
    command = [sys.executable, "-m", "dirwake_simdev", "run", "--mirror", "--",
               sys.executable, "-m", "dirwake_watch", "--no-simulate"] + list(argv)
    os.execv(sys.executable, command)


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
    # The watcher's warnings (a directory it may not read) are the command's.
    logging.basicConfig(level=logging.WARNING, format=PROG + ": %(message)s")
    try:
        watcher = Watcher(*args.dirs, kinds=args.kinds, recursive=args.recursive,
                          exclude=args.exclude, read_only_opens=args.all_opens,
                          state=args.state)
    except (OSError, StateFileError) as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    with watcher:
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *_: watcher.stop())
        print("watching %s; Ctrl-C to stop" % ", ".join(map(_shown, watcher.paths)),
              file=sys.stderr, flush=True)
        return _print_events(watcher, args.json)


def _gone(watcher: Watcher, event: Event, roots: List[str]) -> bool:
    """After a watched directory's own removal: says so; whether nothing is left."""
    if event.path not in roots or event.path in watcher.paths:
        return False
    roots.remove(event.path)
    print("%s: %s was removed: no longer watched" % (PROG, _shown(event.path)),
          file=sys.stderr, flush=True)
    if watcher.paths:
        return False
    print("%s: nothing left to watch" % PROG, file=sys.stderr, flush=True)
    return True


def _print_events(watcher: Watcher, as_json: bool) -> int:
    arrow = _arrow()
    roots = list(watcher.paths)
    try:
        for event in watcher:
            when = time.time()
            print(json_line(event, when) if as_json else format_line(event, when, arrow),
                  flush=True)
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

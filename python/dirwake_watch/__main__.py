"""python -m dirwake_watch [--recursive] [--kinds write,rename] [--exclude GLOB] [--state PATH]
[--json] DIR...

Prints one line per change in the directories until interrupted: the time it was read, the
kinds, the process id and the path, with the previous path of a rename or link; or, with
--json, one JSON object per line. Where there is no /dev/dirwake it runs itself under the
simulated device in mirror mode, which reports the real changes (with process id 0).
"""

import argparse
import importlib
import json
import os
import signal
import sys
import time
from typing import Any, Dict, NoReturn, Optional, Sequence

from ._event import Event
from ._kind import Kind
from ._state import StateFileError
from ._watcher import DEVICE, Watcher

PROG = "python -m dirwake_watch"


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Print the changes made in directories, as they happen.")
    parser.add_argument("dirs", nargs="+", metavar="DIR", help="a directory to watch")
    parser.add_argument("-r", "--recursive", action="store_true",
                        help="watch each directory's whole tree")
    parser.add_argument("-k", "--kinds", type=_kinds, default=Kind.DEFAULT, metavar="KINDS",
                        help="kinds to watch, comma-separated (write,rename): %s, or all; "
                             "default: default (%s)" % (
                                 ", ".join(n.lower() for n in Kind.ALL.names()),
                                 ", ".join(n.lower() for n in Kind.DEFAULT.names())))
    parser.add_argument("-x", "--exclude", action="append", default=[], metavar="GLOB",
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
    return parser.parse_args(argv)


def _kinds(text: str) -> Kind:
    try:
        return Kind.parse(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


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
                                      event.path)
    if event.prev_path is not None:
        line += "  %s %s" % (arrow, event.prev_path)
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
    return json.dumps(record, ensure_ascii=False)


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


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse_args(argv)
    for directory in args.dirs:
        if not os.path.isdir(directory):
            print("%s: not a directory: %s" % (PROG, directory), file=sys.stderr)
            return 2
    if not (args.no_simulate or os.path.exists(DEVICE) or _simulated_device_loaded()):
        _simulate(argv)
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
        print("watching %s; Ctrl-C to stop" % ", ".join(watcher.paths), file=sys.stderr,
              flush=True)
        return _print_events(watcher, args.json)


def _print_events(watcher: Watcher, as_json: bool) -> int:
    arrow = _arrow()
    try:
        for event in watcher:
            when = time.time()
            print(json_line(event, when) if as_json else format_line(event, when, arrow),
                  flush=True)
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and nowhere to say it.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except OSError as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

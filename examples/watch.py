#!/usr/bin/env python3
"""Watch a directory and print who changed what, until interrupted.

    python examples/watch.py DIR

Each line shows the event kinds, the process id and the path, and for renames and links the
previous path. Where this machine has no dirwake kernel module (no /dev/dirwake), the example
runs itself under the project's simulated device in mirror mode, which reports the real changes
made in DIR; pass --no-simulate to refuse that.
"""

import argparse
import os
import sys

import dirwake

KIND_NAMES = [
    "CHMOD", "CHOWN", "MKDIR", "RMDIR", "UNLINK", "SYMLINK", "LINK", "RENAME", "OPEN", "CLOSE",
    "READ", "WRITE", "TRUNCATE", "CHTIME", "XATTR",
]
KINDS = [(name, getattr(dirwake, "C_WK_" + name)) for name in KIND_NAMES]


def describe(mask):
    """The kind names of an event mask, with DIR for a directory."""
    if mask & dirwake.C_WKET_OVERFLOW:
        return "OVERFLOW"
    names = [name for name, bit in KINDS if mask & bit]
    if mask & dirwake.C_WKET_DIR:
        names.append("DIR")
    return "|".join(names) or hex(mask)


def format_event(event):
    if event.mask & dirwake.C_WKET_OVERFLOW:
        return "OVERFLOW  events were lost; the device's queue was reset"
    path = os.fsdecode(os.path.join(event.dir_path, event.file_name))
    line = "%-22s pid %-7d %s" % (describe(event.mask), event.wid, path)
    if event.prev_path:
        line += "  (was %s)" % os.fsdecode(event.prev_path)
    return line


def run_simulated(argv):
    """Runs this script again under the simulated device, which mirrors real changes."""
    import dirwake_simdev  # installed with dirwake

    print("no /dev/dirwake here: using the simulated device, which mirrors real changes",
          file=sys.stderr, flush=True)
    command = [sys.executable, "-m", "dirwake_simdev", "run", "--mirror", "--",
               sys.executable, os.path.abspath(__file__), "--no-simulate"] + argv
    assert dirwake_simdev.library_path()
    os.execv(sys.executable, command)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Print file-change events of a directory.")
    parser.add_argument("directory", help="the directory to watch")
    parser.add_argument("--all-opens", action="store_true",
                        help="also show opens and closes of files opened read-only")
    parser.add_argument("--exclude", action="append", default=[], metavar="SUFFIX",
                        help="leave out files whose path ends with SUFFIX (repeatable)")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many events (default: run until interrupted)")
    parser.add_argument("--no-simulate", action="store_true",
                        help="never fall back to the simulated device")
    return parser.parse_args(argv)


def watch(args):
    directory = os.fsencode(os.path.abspath(args.directory))
    watcher = dirwake.CyDirwake(exclude_file_pats=args.exclude)
    watcher.add_watch(directory, dirwake.C_WK_ALL)
    print("watching %s; Ctrl-C to stop" % os.fsdecode(directory), flush=True)
    shown = 0
    try:
        while not args.count or shown < args.count:
            events = []
            watcher.recv_fs_dirwake_events(events, 0.5, not args.all_opens)
            for event in events:
                print(format_event(event), flush=True)
            shown += len(events)
    except KeyboardInterrupt:
        pass
    finally:
        watcher.rm_watch(directory)
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if not os.path.isdir(args.directory):
        print("not a directory: %s" % args.directory, file=sys.stderr)
        return 2
    if not os.path.exists(dirwake.C_SZP_DIRWAKE_DEVICE) and not args.no_simulate:
        run_simulated(argv)
    return watch(args)


if __name__ == "__main__":
    sys.exit(main())

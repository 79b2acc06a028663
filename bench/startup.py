"""Start-up of a recursive watch: dirwake_watch against inotify_simple and os.walk.

One command, from the repository root, with dirwake and inotify_simple installed in the Python
that runs it:

    python bench/startup.py [--sizes 11111,111111] [--files 5] [--rounds 5] [--cpu N] [--where DIR]

It re-runs itself under the simulated device (mirror mode off) when that is not preloaded yet,
pins itself to one CPU (--cpu, default the last one it may use), builds trees of the given
numbers of directories (fan-out 10, --files files in each, in --where, default /dev/shm
where it exists) and times, in alternating rounds, until the watch is ready:

- ``Watcher(root, recursive=True)`` (mirror off: the package's own share, with the module's
  add-watch requests to the simulated device, which only logs them);
- inotify_simple's ``INotify`` with one ``add_watch`` per directory that ``os.walk`` finds.

It prints each one's median and range and the ratio of the medians (goal: <= 1.0).
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

import dirwake_simdev as simdev
import inotify_simple
from dirwake_watch import Kind, Watcher

FAN_OUT = 10
INOTIFY_MASK = (
    inotify_simple.flags.CREATE
    | inotify_simple.flags.DELETE
    | inotify_simple.flags.MODIFY
    | inotify_simple.flags.MOVED_FROM
    | inotify_simple.flags.MOVED_TO
    | inotify_simple.flags.CLOSE_WRITE
)


def build(root, directories, files):
    """A tree of `directories` directories below and with root, breadth first, fan-out 10,
    `files` files in each."""
    level = [root]
    made = 1
    while made < directories:
        below = []
        for parent in level:
            for n in range(FAN_OUT):
                if made >= directories:
                    break
                path = os.path.join(parent, "d%d" % n)
                os.mkdir(path)
                below.append(path)
                made += 1
        level = below
    for dirpath, _, _ in os.walk(root):
        for n in range(files):
            with open(os.path.join(dirpath, "f%d.txt" % n), "w"):
                pass


def dirwake_ready(root):
    start = time.perf_counter()
    watcher = Watcher(root, kinds=Kind.DEFAULT, recursive=True)
    took = time.perf_counter() - start
    watcher.close()
    return took


def inotify_ready(root):
    start = time.perf_counter()
    notify = inotify_simple.INotify()
    for dirpath, _, _ in os.walk(root):
        notify.add_watch(dirpath, INOTIFY_MASK)
    took = time.perf_counter() - start
    notify.close()
    return took


def compare(root, directories, rounds):
    runners = {
        "dirwake_watch, mirror off": dirwake_ready,
        "inotify_simple + os.walk": inotify_ready,
    }
    times = {name: [] for name in runners}
    for n in range(rounds + 1):  # the first round warms up
        for name, run in runners.items():
            gc.collect()
            simdev.reset()
            took = run(root)
            if n:
                times[name].append(took)
    print("%d directories (median of %d rounds, range, ms):" % (directories, rounds))
    for name, got in times.items():
        print(
            "  %-28s %8.1f  (%.1f-%.1f)"
            % (name, statistics.median(got) * 1e3, min(got) * 1e3, max(got) * 1e3)
        )
    ours, theirs = (statistics.median(got) for got in times.values())
    print("  ratio %.2f (goal <= 1.0)" % (ours / theirs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="11111,111111")
    parser.add_argument("--files", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--where", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    args = parser.parse_args()
    if not simdev.loaded():
        env = dict(os.environ)
        env.pop("DIRWAKE_SIMDEV_MIRROR", None)
        command = [sys.executable, "-m", "dirwake_simdev", "run", "--", sys.executable]
        os.execve(sys.executable, command + [os.path.abspath(__file__)] + sys.argv[1:], env)
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[-1] if args.cpu is None else args.cpu
    os.sched_setaffinity(0, {cpu})
    print("CPython %s on %s, pinned to CPU %d" % (sys.version.split()[0], os.uname().machine, cpu))
    for directories in (int(size) for size in args.sizes.split(",")):
        with tempfile.TemporaryDirectory(dir=args.where) as where:
            root = os.path.join(where, "tree")
            os.mkdir(root)
            build(root, directories, args.files)
            compare(root, directories, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Start-up of a recursive watch: dirwake_watch against inotify_simple and os.walk.

One command, from the repository root, with dirwake and inotify_simple installed in the Python
that runs it:

    python bench/startup.py [--sizes 11111,111111] [--files 5] [--rounds 5] [--cpu N]
        [--where DIR] [--mirror]

It re-runs itself under the simulated device (mirror mode off) when that is not preloaded yet,
pins itself to one CPU (--cpu, default the last one it may use), builds trees of the given
numbers of directories (fan-out 10, --files files in each, in --where, default /dev/shm
where it exists) and times, in alternating rounds, until the watch is ready:

- ``Watcher(root, recursive=True)`` (mirror off: the package's own share, with the module's
  add-watch requests to the simulated device, which only logs them);
- inotify_simple's ``INotify`` with one ``add_watch`` per directory that ``os.walk`` finds;
- with --mirror, ``Watcher(root, recursive=True)`` in mirror mode, timed in a process of its
  own under ``python -m dirwake_simdev run --mirror`` (the watcher's call alone).

It prints each one's median and range and the ratios of the medians (goals: <= 1.0 with
mirror mode off, <= 1.5 with it).
"""

import argparse
import gc
import os
import statistics
import subprocess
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


# Timed in a process of its own, as mirror mode is chosen when the device's library loads.
MIRROR_CHILD = """
import sys, time
from dirwake_watch import Kind, Watcher
start = time.perf_counter()
watcher = Watcher(sys.argv[1], kinds=Kind.DEFAULT, recursive=True)
print(time.perf_counter() - start)
watcher.close()
"""


def mirror_ready(root):
    command = [sys.executable, "-m", "dirwake_simdev", "run", "--mirror", "--"]
    command += [sys.executable, "-c", MIRROR_CHILD, root]
    return float(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def inotify_ready(root):
    start = time.perf_counter()
    notify = inotify_simple.INotify()
    for dirpath, _, _ in os.walk(root):
        notify.add_watch(dirpath, INOTIFY_MASK)
    took = time.perf_counter() - start
    notify.close()
    return took


def compare(root, directories, rounds, mirror):
    runners = {
        "inotify_simple + os.walk": inotify_ready,
        "dirwake_watch, mirror off": dirwake_ready,
    }
    if mirror:
        runners["dirwake_watch, mirror mode"] = mirror_ready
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
    theirs = statistics.median(times["inotify_simple + os.walk"])
    goals = {"dirwake_watch, mirror off": 1.0, "dirwake_watch, mirror mode": 1.5}
    for name, goal in goals.items():
        if name in times:
            ratio = statistics.median(times[name]) / theirs
            print("  %s: %.2f x inotify_simple + os.walk (goal <= %.1f)" % (name, ratio, goal))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="11111,111111")
    parser.add_argument("--files", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--mirror", action="store_true", help="also time mirror mode")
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
            compare(root, directories, args.rounds, args.mirror)
    return 0


if __name__ == "__main__":
    sys.exit(main())

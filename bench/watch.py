"""Benchmark of dirwake_watch: what the package costs over the module, and how soon it speaks.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/watch.py

It re-runs itself under the simulated device when that is not preloaded yet, and prints:

1. records per second through the module's reader alone (recv_fs_dirwake_events into a list,
   fields read as a caller would), through Watcher.read, through the Watcher iterator, through
   the iterator on a watched root with two exclude patterns, and on a recursive watch of it
   (the routed paths), and with a process filter (the records' pid is not left out: a set
   of pids, and this process's tree, which asks /proc), each with the young collection its
   allocations left due; the same scripted blocks of mixed records on a real temporary tree
   each time (files opened, written and closed, attribute changes, renames, mkdirs, swap files
   and .git objects), rounds alternating, median of --rounds rounds;
2. ns to make one Event, as the watcher makes them and through the public constructor;
3. the time from a change (a file written) to its event, in mirror mode on a real temporary
   directory (a child process under the mirroring device): through the iterator, and through
   the module's reader called with a 0.5 s time-out as examples/watch.py used to, which waits
   until the device has been quiet for that long;
4. batches: the events folded per second by Watcher.batches (debounce 0: the batch is handed
   over as soon as the device has nothing more) against the iterator's rate on the same
   blocks, in the same rounds (goal: >= 0.8);
5. process(pid): us per cached look-up (goal <= 2) and per new one, each of 64 live processes
   with a fresh cache (goal <= 50).
"""

import argparse
import gc
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

import dirwake
import dirwake_simdev as simdev
from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher, process
from dirwake_watch._process import Processes

BLOCKS = 20
PER_BLOCK = 2000
SUBDIRS = 6
FILES = 40
NEW_DIRS = 30  # per directory: each mkdir record names one of its own
EXCLUDES = ["*.swp", ".git/**"]


class Tree:
    """A real tree under root: files directly in it and in subdirectories, editor swap files, a
    .git directory, and empty directories that the mkdir records name."""

    def __init__(self, root):
        self.root = root
        self.files, self.swaps, self.git, self.new_dirs = [], [], [], []
        for d in [root] + ["%s/d%d" % (root, k) for k in range(SUBDIRS)]:
            os.makedirs(d, exist_ok=True)
            for n in range(FILES):
                self.files.append(self._touch("%s/file-%03d.txt" % (d, n)))
            for n in range(4):
                self.swaps.append(self._touch("%s/.file-%03d.txt.swp" % (d, n)))
            for n in range(NEW_DIRS):
                made = "%s/new-%02d" % (d, n)
                os.mkdir(made)
                self.new_dirs.append(made)
        os.makedirs(root + "/.git/objects")
        for n in range(FILES):
            self.git.append(self._touch("%s/.git/objects/obj-%03d" % (root, n)))

    @staticmethod
    def _touch(path):
        with open(path, "w") as f:
            f.write("x")
        return path


def mixed_records(tree, rng, count, new_dirs):
    """A program's changes as the device reports them: a file opened, written in several
    records and closed; attribute changes; renames; mkdirs; swap files and .git objects
    written (which the exclude patterns leave out). Each mkdir names a directory of its own,
    as real ones do."""
    out = []
    while len(out) < count:
        roll = rng.random()
        if roll < 0.45:
            path = rng.choice(tree.files)
            out.append(R.record(R.OPEN, path, flag=R.ACCESS_WRITE))
            out.extend(R.record(R.WRITE, path) for _ in range(rng.randint(1, 3)))
            out.append(R.record(R.CLOSE, path, flag=R.ACCESS_WRITE))
        elif roll < 0.65:
            out.append(R.record(rng.choice([R.CHMOD, R.CHOWN, R.CHTIME]), rng.choice(tree.files)))
        elif roll < 0.75:
            path = rng.choice(tree.files)
            out.append(R.record2(R.RENAME, path + ".tmp", path))
        elif roll < 0.755:
            out.append(R.record(R.MKDIR, next(new_dirs)))
        elif roll < 0.87:
            out.append(R.record(R.WRITE, rng.choice(tree.swaps)))
        else:
            out.append(R.record(R.WRITE, rng.choice(tree.git)))
    return out[:count]


def blocks(tree):
    """Scripted blocks of mixed records on the tree, and a last one naming the end mark."""
    rng = random.Random(20261225)
    new_dirs = iter(tree.new_dirs)
    made = [R.block(*mixed_records(tree, rng, PER_BLOCK, new_dirs)) for _ in range(BLOCKS)]
    made.append(R.block(R.record(R.WRITE, end_mark(tree))))
    return made


def end_mark(tree):
    return tree.root + "/zz-end"


def queue(made):
    for block in made:
        simdev.queue_block(block)


RECORDS = BLOCKS * PER_BLOCK + 1


def raw_reader(made, tree):
    w = dirwake.CyDirwake()
    queue(made)
    start = time.perf_counter()
    events = []
    w.recv_fs_dirwake_events(events, 0)
    for e in events:  # what a caller does at the least: read the fields
        e.wid, e.mask, e.dir_path, e.file_name, e.prev_path
    gc.collect(0)
    took = time.perf_counter() - start
    w.__del__()
    return took


def watcher_read(made, tree):
    with Watcher() as w:
        queue(made)
        start = time.perf_counter()
        w.read(0)
        gc.collect(0)
        return time.perf_counter() - start


def watcher_iter(made, tree, paths=(), **options):
    with Watcher(*paths, **options) as w:
        queue(made)
        mark = end_mark(tree)
        start = time.perf_counter()
        for event in w:
            event.kind, event.pid, event.prev_path
            if event.path == mark:
                break
        gc.collect(0)
        return time.perf_counter() - start


def watcher_batches(made, tree):
    """Batches through batches(), until the one with the end mark."""
    mark = end_mark(tree)
    with Watcher() as w:
        queue(made)
        start = time.perf_counter()
        for batch in w.batches(debounce=0, max_wait=0):
            for change in batch.values():
                change.action, change.path, change.pids
            if mark in batch:
                break
        gc.collect(0)
        return time.perf_counter() - start


def goal(text, ok):
    return "%s  %s" % ("PASS" if ok else "MISS", text)


def throughput(rounds, root):
    tree = Tree(root)
    made = blocks(tree)
    ways = [
        ("module reader, recv_fs_dirwake_events", lambda: raw_reader(made, tree)),
        ("Watcher.read(0)", lambda: watcher_read(made, tree)),
        ("for event in Watcher()", lambda: watcher_iter(made, tree)),
        (
            "for event in Watcher(root, exclude=[2])",
            lambda: watcher_iter(made, tree, paths=[root], kinds=Kind.ALL, exclude=EXCLUDES),
        ),
        (
            "for event in Watcher(root, recursive=True)",
            lambda: watcher_iter(made, tree, paths=[root], kinds=Kind.ALL, recursive=True),
        ),
        (
            "for event in Watcher(ignore_pids=[1])",
            lambda: watcher_iter(made, tree, ignore_pids=[1]),
        ),
        (
            'for event in Watcher(ignore_self="tree")',
            lambda: watcher_iter(made, tree, ignore_self="tree"),
        ),
        ("for batch in Watcher().batches(0, 0)", lambda: watcher_batches(made, tree)),
    ]
    results = {name: [] for name, _ in ways}
    for r in range(rounds + 1):  # the first round warms up; the order turns each round
        for k in range(len(ways)):
            name, way = ways[(r + k) % len(ways)]
            simdev.reset()
            took = way()
            if simdev.queued():
                raise RuntimeError("%s left records queued" % name)
            results[name].append(RECORDS / took)
    base = statistics.median(results[ways[0][0]][1:])
    print(
        "records per second, %d blocks of %d mixed records on a real tree, median of %d "
        "rounds:" % (BLOCKS, PER_BLOCK, rounds)
    )
    for name, _ in ways:
        rates = results[name][1:]
        print(
            "  %-42s %9.0f  (%.2f of the module's rate; range %.0f-%.0f)"
            % (
                name,
                statistics.median(rates),
                statistics.median(rates) / base,
                min(rates),
                max(rates),
            )
        )
    ratios = [
        b / i
        for b, i in zip(
            results["for batch in Watcher().batches(0, 0)"][1:],
            results["for event in Watcher()"][1:],
        )
    ]
    print(
        "  "
        + goal(
            "batches / iterator, median of the rounds' ratios: %.2f (goal >= 0.8)"
            % statistics.median(ratios),
            statistics.median(ratios) >= 0.8,
        )
    )


def process_lookups():
    pid = os.getpid()
    process(pid)
    n = 200000
    cached = min(timeit.repeat(lambda: process(pid), number=n, repeat=5)) / n
    children = [subprocess.Popen(["sleep", "60"]) for _ in range(64)]
    try:
        pids = [c.pid for c in children]
        times = []
        for _ in range(20):
            cache = Processes()
            start = time.perf_counter()
            for p in pids:
                cache.get(p)
            times.append((time.perf_counter() - start) / len(pids))
            cache._forget_all()
    finally:
        for c in children:
            c.kill()
            c.wait()
    new = statistics.median(times)
    print("process(pid), us per look-up:")
    print(
        "  " + goal("cached  %6.2f (min of 5 x %d; goal <= 2)" % (cached * 1e6, n), cached <= 2e-6)
    )
    print(
        "  "
        + goal(
            "new     %6.2f (median of 20 rounds of 64 live processes; goal <= 50)" % (new * 1e6),
            new <= 50e-6,
        )
    )


def construction():
    new = tuple.__new__
    kind = Kind.WRITE
    n = 1000000
    inner = min(
        timeit.repeat(lambda: new(Event, (kind, 1000, "/srv/a/b", None)), number=n, repeat=5)
    )
    public = min(timeit.repeat(lambda: Event(kind, 1000, "/srv/a/b"), number=n, repeat=5))
    empty = min(timeit.repeat(lambda: None, number=n, repeat=5))
    print(
        "ns to make one Event (min of 5 x %d, a no-op call's %.0f ns taken off):"
        % (n, empty / n * 1e9)
    )
    print("  as the watcher makes them  %6.0f" % ((inner - empty) / n * 1e9))
    print("  Event(kind, pid, path)     %6.0f" % ((public - empty) / n * 1e9))


def latency_child(count):
    """Runs under the mirroring device: time from a write to its event."""
    with tempfile.TemporaryDirectory() as root:
        with Watcher(root, kinds=Kind.WRITE) as w:
            it = iter(w)
            through_iter = []
            for n in range(count):
                path = "%s/f%d" % (root, n)
                start = time.perf_counter()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
                os.write(fd, b"x")
                os.close(fd)
                while next(it).path != path:
                    pass
                through_iter.append(time.perf_counter() - start)
                for _ in w.read(0.005):  # the rest of this file's events
                    pass
        old = dirwake.CyDirwake()
        old.add_watch(os.fsencode(root), dirwake.C_WK_WRITE)
        through_module = []
        for n in range(max(3, count // 20)):
            path = "%s/g%d" % (root, n)
            start = time.perf_counter()
            with open(path, "w") as f:
                f.write("x")
            events = []
            while not any(os.fsdecode(e.file_name) == "g%d" % n for e in events):
                old.recv_fs_dirwake_events(events, 0.5)
            through_module.append(time.perf_counter() - start)
        old.__del__()
    for name, times in (
        ("for event in Watcher()", through_iter),
        ("recv_fs_dirwake_events(events, 0.5)", through_module),
    ):
        times.sort()
        print(
            "  %-40s median %8.3f ms, 90%% %8.3f ms, max %8.3f ms (%d changes)"
            % (
                name,
                statistics.median(times) * 1e3,
                times[int(len(times) * 0.9)] * 1e3,
                times[-1] * 1e3,
                len(times),
            )
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--changes", type=int, default=200, help="changes timed in mirror mode")
    parser.add_argument("--latency-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.latency_child:
        latency_child(args.changes)
        return 0
    if not simdev.loaded():
        os.execv(
            sys.executable,
            [
                sys.executable,
                "-m",
                "dirwake_simdev",
                "run",
                "--",
                sys.executable,
                os.path.abspath(__file__),
            ]
            + sys.argv[1:],
        )
    print("CPython %s on %s" % (sys.version.split()[0], os.uname().machine))
    with tempfile.TemporaryDirectory() as root:
        throughput(args.rounds, root)
    construction()
    process_lookups()
    print("change to event in mirror mode (a file created in a watched directory):", flush=True)
    env = dict(os.environ, **{simdev.MIRROR_ENV: "1"})
    return subprocess.call(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--latency-child",
            "--changes",
            str(args.changes),
        ],
        env=env,
    )


if __name__ == "__main__":
    sys.exit(main())

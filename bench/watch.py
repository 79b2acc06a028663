"""Benchmark of dirwake_watch: what the package costs over the module, and how soon it speaks.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/watch.py

It re-runs itself under the simulated device when that is not preloaded yet, and prints:

1. events per second through the module's reader alone (recv_fs_dirwake_events into a list,
   fields read as a caller would), through Watcher.read, through the Watcher iterator, and
   through the iterator with exclude patterns (the slower path, which routes every event);
   the same scripted blocks of single-path records each time, median of --rounds rounds;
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
import os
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


def blocks(root):
    """Scripted blocks of write records on paths that do not exist (one failed stat each),
    in seven directories under root, which are not watched themselves."""
    made = []
    for b in range(BLOCKS):
        made.append(R.block(*[R.record(R.WRITE, "%s/d%d/file-%05d.txt" % (root, b % 7, n))
                              for n in range(PER_BLOCK)]))
    return made


def queue(made):
    for block in made:
        simdev.queue_block(block)


def raw_reader(made):
    w = dirwake.CyDirwake()
    queue(made)
    start = time.perf_counter()
    events = []
    w.recv_fs_dirwake_events(events, 0)
    for e in events:  # what a caller does at the least: read the fields
        e.wid, e.mask, e.dir_path, e.file_name, e.prev_path
    took = time.perf_counter() - start
    w.__del__()
    return len(events), took


def watcher_read(made):
    with Watcher() as w:
        queue(made)
        start = time.perf_counter()
        count = len(w.read(0))
        return count, time.perf_counter() - start


def watcher_iter(made, paths=(), **options):
    with Watcher(*paths, **options) as w:
        queue(made)
        total = BLOCKS * PER_BLOCK
        count = 0
        start = time.perf_counter()
        for event in w:
            event.kind, event.pid, event.path, event.prev_path
            count += 1
            if count == total:
                break
        return count, time.perf_counter() - start


def watcher_batches(made, root):
    """Events per second through batches(): the blocks, then one more with a path of its own,
    whose batch ends the run."""
    last = "%s/last-one" % root
    with Watcher() as w:
        queue(made)
        simdev.queue_block(R.block(R.record(R.WRITE, last)))
        total = BLOCKS * PER_BLOCK + 1
        start = time.perf_counter()
        for batch in w.batches(debounce=0, max_wait=0):
            for change in batch.values():
                change.action, change.path, change.pids
            if last in batch:
                break
        return total, time.perf_counter() - start


def goal(text, ok):
    return "%s  %s" % ("PASS" if ok else "MISS", text)


def throughput(rounds, root):
    made = blocks(root)
    os.mkdir(root + "/watched")
    ways = [
        ("module reader, recv_fs_dirwake_events", lambda: raw_reader(made)),
        ("Watcher.read(0)", lambda: watcher_read(made)),
        ("for event in Watcher()", lambda: watcher_iter(made)),
        ("for event in Watcher(root, exclude=[...])",
         lambda: watcher_iter(made, exclude=["*.swp", ".git/**"], paths=[root])),
        ("for event in Watcher(root, recursive=True)",
         lambda: watcher_iter(made, recursive=True, paths=[root + "/watched"])),
        ("for batch in Watcher().batches(0, 0)", lambda: watcher_batches(made, root)),
    ]
    results = {name: [] for name, _ in ways}
    for _ in range(rounds + 1):  # the first round warms up
        for name, way in ways:
            simdev.reset()
            count, took = way()
            assert count in (BLOCKS * PER_BLOCK, BLOCKS * PER_BLOCK + 1), (name, count)
            results[name].append(count / took)
    base = statistics.median(results[ways[0][0]][1:])
    print("events per second, %d blocks of %d records, median of %d rounds:"
          % (BLOCKS, PER_BLOCK, rounds))
    for name, _ in ways:
        rates = results[name][1:]
        print("  %-40s %9.0f  (%.2f of the module's rate; range %.0f-%.0f)"
              % (name, statistics.median(rates), statistics.median(rates) / base,
                 min(rates), max(rates)))
    ratios = [b / i for b, i in zip(results["for batch in Watcher().batches(0, 0)"][1:],
                                    results["for event in Watcher()"][1:])]
    print("  " + goal("batches / iterator, median of the rounds' ratios: %.2f (goal >= 0.8)"
                      % statistics.median(ratios), statistics.median(ratios) >= 0.8))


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
    print("  " + goal("cached  %6.2f (min of 5 x %d; goal <= 2)" % (cached * 1e6, n),
                      cached <= 2e-6))
    print("  " + goal("new     %6.2f (median of 20 rounds of 64 live processes; goal <= 50)"
                      % (new * 1e6), new <= 50e-6))


def construction():
    new = tuple.__new__
    kind = Kind.WRITE
    n = 1000000
    inner = min(timeit.repeat(lambda: new(Event, (kind, 1000, "/srv/a/b", None)),
                              number=n, repeat=5))
    public = min(timeit.repeat(lambda: Event(kind, 1000, "/srv/a/b"), number=n, repeat=5))
    empty = min(timeit.repeat(lambda: None, number=n, repeat=5))
    print("ns to make one Event (min of 5 x %d, a no-op call's %.0f ns taken off):" % (
        n, empty / n * 1e9))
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
    for name, times in (("for event in Watcher()", through_iter),
                        ("recv_fs_dirwake_events(events, 0.5)", through_module)):
        times.sort()
        print("  %-40s median %8.3f ms, 90%% %8.3f ms, max %8.3f ms (%d changes)" % (
            name, statistics.median(times) * 1e3, times[int(len(times) * 0.9)] * 1e3,
            times[-1] * 1e3, len(times)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--changes", type=int, default=200,
                        help="changes timed in mirror mode")
    parser.add_argument("--latency-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.latency_child:
        latency_child(args.changes)
        return 0
    if not simdev.loaded():
        os.execv(sys.executable, [sys.executable, "-m", "dirwake_simdev", "run", "--",
                                  sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    print("CPython %s on %s" % (sys.version.split()[0], os.uname().machine))
    with tempfile.TemporaryDirectory() as root:
        throughput(args.rounds, root)
    construction()
    process_lookups()
    print("change to event in mirror mode (a file created in a watched directory):", flush=True)
    env = dict(os.environ, **{simdev.MIRROR_ENV: "1"})
    return subprocess.call([sys.executable, os.path.abspath(__file__), "--latency-child",
                            "--changes", str(args.changes)], env=env)


if __name__ == "__main__":
    sys.exit(main())

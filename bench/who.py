"""Benchmark of naming who made each change (--who): what it costs the native reader.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/who.py

It re-runs itself under the simulated device when that is not preloaded yet. Scripted blocks of
WRITE records on a real temporary tree, each record's pid one of WRITERS live child processes
(in runs of a few records, as a writer's records come), are read through Watcher.read, once
plainly and once with the names noted as --who has them noted (Watcher._name_writers: each
block's processes read from /proc/PID/stat with the block), in alternating rounds of the same
run; the median of --rounds rounds. Two loads:

1. a high event rate: full blocks (PER_BLOCK records each), where one /proc read per process
   and block is spread over the block's records (goal: the ratio <= 1.10);
2. a trickle: one record per block, each read on its own, so that every record costs its
   process's /proc read (no goal: the cost per record is the figure).
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import dirwake_simdev as simdev
from dirwake_simdev import records as R
from dirwake_watch import Watcher

WRITERS = 4
PER_BLOCK = 2000
BLOCKS = 20
SINGLES = 2000  # blocks of one record, for the trickle
FILES = 200


def records(paths, pids, rng, count):
    """WRITE records on the paths, in runs of 1 to 8 by one writer."""
    out = []
    while len(out) < count:
        pid = rng.choice(pids)
        out.extend(R.record(R.WRITE, rng.choice(paths), pid=pid) for _ in range(rng.randint(1, 8)))
    return out[:count]


def drain(made, named):
    """Seconds to read the queued blocks through a new Watcher, with or without names."""
    with Watcher() as w:
        names = w._name_writers() if named else None
        for block in made:
            simdev.queue_block(block)
        start = time.perf_counter()
        got = len(w.read(0))
        seconds = time.perf_counter() - start
        assert names is None or len(names) > 0
    return seconds, got


def compare(made, count, rounds):
    """Median ns per record, plain and named, rounds alternating."""
    times = {False: [], True: []}
    for n in range(rounds):
        for named in (False, True) if n % 2 == 0 else (True, False):
            seconds, got = drain(made, named)
            assert got == count, (got, count)
            times[named].append(seconds)
    return [statistics.median(times[named]) / count * 1e9 for named in (False, True)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    if not simdev.loaded():
        os.execv(
            sys.executable,
            [sys.executable, "-m", "dirwake_simdev", "run", "--", sys.executable]
            + [os.path.abspath(__file__)]
            + sys.argv[1:],
        )
    writers = [subprocess.Popen(["sleep", "300"]) for _ in range(WRITERS)]
    try:
        with tempfile.TemporaryDirectory() as root:
            paths = []
            for n in range(FILES):
                paths.append(os.path.join(root, "file-%03d.txt" % n))
                with open(paths[-1], "w") as f:
                    f.write("x")
            rng = random.Random(20270104)
            pids = [w.pid for w in writers]
            full = [R.block(*records(paths, pids, rng, PER_BLOCK)) for _ in range(BLOCKS)]
            singles = [R.block(*records(paths, pids, rng, 1)) for _ in range(SINGLES)]
            print("ns per record through Watcher.read, median of %d rounds" % args.rounds)
            print("%-44s %8s %8s %7s" % ("load", "plain", "named", "ratio"))
            for label, made, count in [
                (
                    "full blocks (%d records, %d writers)" % (PER_BLOCK, WRITERS),
                    full,
                    BLOCKS * PER_BLOCK,
                ),
                ("one record per block", singles, SINGLES),
            ]:
                plain, named = compare(made, count, args.rounds)
                print("%-44s %8.0f %8.0f %7.2f" % (label, plain, named, named / plain), flush=True)
    finally:
        for w in writers:
            w.kill()
            w.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())

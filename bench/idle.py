"""Wake-ups of an idle watcher: how often a reader that has nothing to read runs.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/idle.py [--seconds 3]

It re-runs itself under the simulated device when that is not preloaded yet. For 1, 100 and
10,000 watched directories (each added as its own root, the case where anything done for each
root costs most), a reader thread waits on a Watcher that gets no event, once iterating it and
once in read(None); the figure is the context switches of that thread (voluntary and not, from
/proc/self/task/TID/status) per second over the window, after the reader has started waiting.
An idle watcher should make none.
"""

import argparse
import os
import sys
import tempfile
import threading
import time

import dirwake_simdev as simdev
from dirwake_watch import Watcher

COUNTS = (1, 100, 10_000)


def switches(tid):
    """The thread's context switches so far."""
    total = 0
    with open("/proc/self/task/%d/status" % tid) as f:
        for line in f:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def iterate(watcher):
    for _ in watcher:
        pass


def read_blocking(watcher):
    while watcher.read(None):
        pass


def wakeups_per_second(directories, wait, seconds):
    """Context switches per second of a thread running wait(watcher) with nothing to read."""
    with Watcher(*directories) as watcher:
        started = threading.Event()
        tids = []

        def reader():
            tids.append(threading.get_native_id())
            started.set()
            wait(watcher)

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        started.wait()
        # The thread blocks in the watcher soon after it starts; what it switched before that
        # is left out by counting from a moment later.
        time.sleep(0.2)
        before = switches(tids[0])
        time.sleep(seconds)
        after = switches(tids[0])
        watcher.stop()
        thread.join(10)
    return (after - before) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="the window measured")
    args = parser.parse_args()
    if not simdev.loaded():
        os.execv(
            sys.executable,
            [sys.executable, "-m", "dirwake_simdev", "run", "--", sys.executable]
            + [os.path.abspath(__file__)]
            + sys.argv[1:],
        )
    print("wake-ups per second of an idle watcher's reader thread, over %g s" % args.seconds)
    print("%12s %10s %10s" % ("directories", "iterator", "read(None)"))
    with tempfile.TemporaryDirectory() as top:
        made = []
        for count in COUNTS:
            while len(made) < count:
                made.append(os.path.join(top, "d%05d" % len(made)))
                os.mkdir(made[-1])
            figures = [
                wakeups_per_second(made, wait, args.seconds) for wait in (iterate, read_blocking)
            ]
            print("%12d %10.1f %10.1f" % (count, *figures), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Benchmark of the kept tree state of dirwake_watch (Watcher(state=PATH)).

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/state.py [--entries 100000] [--rounds 7] [--cpu N]

It re-runs itself under the simulated device when that is not preloaded yet, pins itself to
one CPU (--cpu, default the last one it may use), builds a tree of --entries entries in a
temporary directory (100 per directory, a tenth of them directories, some links) and prints,
each figure the median of --rounds alternating rounds:

1. a scan and a comparison of the tree with its state (nothing changed, and 1% of the files
   written), against a bare walk: os.scandir and one lstat (DirEntry.stat) per entry;
2. the bytes the state holds per entry (tracemalloc, while a scan builds it);
3. the state file's format against marshal, the one it replaced: encoding and decoding the
   trees, and loading the file (reading it and decoding), against reading the file and
   marshal.loads of the same trees; and a start on the state file (load, scan, compare)
   against the bare walk;
4. events per second through `for event in Watcher(root, ...)`, recursive and on the root
   directory alone, each with a state kept and without one (the same scripted blocks of writes
   on the tree's files), and what saving then costs (one lstat per path the events named, and
   the file written).
"""

import argparse
import marshal
import os
import statistics
import sys
import tempfile
import time
import tracemalloc

import dirwake_simdev as simdev
from dirwake_simdev import records as R
from dirwake_watch import Watcher
from dirwake_watch._filter import Exclude
from dirwake_watch._state import TreeState, compare, load, scan
from dirwake_watch._stateformat import decode, encode

PER_DIR = 100
BLOCKS = 20
PER_BLOCK = 2000


def build(root, entries):
    """A tree of about `entries` entries; returns its files."""
    files = []
    directories = [root]
    made = 0
    while made < entries:
        parent = directories[len(directories) // 2 if len(directories) > 2 else 0]
        directory = os.path.join(parent, "d%05d" % len(directories))
        os.mkdir(directory)
        directories.append(directory)
        made += 1
        for n in range(PER_DIR - 1):
            if made >= entries:
                break
            path = os.path.join(directory, "f%03d.txt" % n)
            if n % 50 == 49:
                os.symlink("f000.txt", path)
            else:
                with open(path, "w") as f:
                    f.write("x" * n)
                files.append(path)
            made += 1
    return files


def bare_walk(top):
    count = 0
    stack = [top]
    while stack:
        with os.scandir(stack.pop()) as it:
            for entry in it:
                entry.stat(follow_symlinks=False)
                count += 1
                if entry.is_dir(follow_symlinks=False):
                    stack.append(entry.path)
    return count


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def alternate(rounds, ways):
    """Medians of alternating rounds (the first round warms up)."""
    results = {name: [] for name, _ in ways}
    for n in range(rounds + 1):
        for name, way in ways:
            took = timed(way)
            if n:
                results[name].append(took)
    return {name: statistics.median(times) for name, times in results.items()}


def scanning(root, files, rounds):
    exclude = Exclude(())
    known = scan(root, True, exclude)
    entries = sum(map(len, known.values()))
    unchanged = lambda: compare(known, scan(root, True, exclude), root)  # noqa: E731
    for path in files[::100]:
        with open(path, "a") as f:
            f.write("changed")
    changed_events = len(compare(known, scan(root, True, exclude), root))
    changed = lambda: compare(known, scan(root, True, exclude), root)  # noqa: E731
    medians = alternate(
        rounds, [("bare", lambda: bare_walk(root)), ("unchanged", unchanged), ("changed", changed)]
    )
    print("scan and compare, %d entries (median of %d rounds):" % (entries, rounds))
    print("  bare walk (scandir + lstat each)   %7.1f ms" % (medians["bare"] * 1e3))
    for name, label in (
        ("unchanged", "nothing changed"),
        ("changed", "1%% of files written (%d events)" % changed_events),
    ):
        print(
            "  scan + compare, %-32s %7.1f ms  %.2f x the bare walk"
            % (label, medians[name] * 1e3, medians[name] / medians["bare"])
        )
    tracemalloc.start()
    held = scan(root, True, exclude)
    size, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print("  held state: %.0f bytes per entry" % (size / sum(map(len, held.values()))))
    return held


def loading(root, held, rounds, where):
    state = TreeState()
    state.set_root(root, True, Exclude(()), held)
    path = os.path.join(where, "bench.state")
    state.save(path)
    roots = {root: (True, held)}
    data = encode(roots)
    old_data = marshal.dumps(roots, 4)
    old_path = os.path.join(where, "bench.marshal")
    with open(old_path, "wb") as f:
        f.write(old_data)

    def marshal_load():
        with open(old_path, "rb") as f:
            marshal.loads(f.read())

    medians = alternate(
        rounds,
        [
            ("marshal.dumps", lambda: marshal.dumps(roots, 4)),
            ("encode", lambda: encode(roots)),
            ("marshal.loads", lambda: marshal.loads(old_data)),
            ("decode", lambda: decode(data, path)),
            ("read + marshal.loads", marshal_load),
            ("load", lambda: load(path)),
            ("bare", lambda: bare_walk(root)),
            ("start", lambda: start(path, root)),
        ],
    )
    print(
        "state file, %d bytes; marshal of the same trees %d bytes (median of %d rounds):"
        % (os.path.getsize(path), os.path.getsize(old_path), rounds)
    )
    for old, new in (
        ("marshal.dumps", "encode"),
        ("marshal.loads", "decode"),
        ("read + marshal.loads", "load"),
    ):
        print(
            "  %-22s %7.1f ms   %-6s %7.1f ms  %.2f x"
            % (old, medians[old] * 1e3, new, medians[new] * 1e3, medians[new] / medians[old])
        )
    print(
        "  a start on the state (load, scan, compare) %7.1f ms  %.2f x the bare walk"
        % (medians["start"] * 1e3, medians["start"] / medians["bare"])
    )


def start(path, root):
    """What Watcher(root, recursive=True, state=path) does with the file before it watches."""
    return compare(load(path)[root][1], scan(root, True, Exclude(())), root)


def reading(root, files, rounds, where):
    made = [
        R.block(
            *[R.record(R.WRITE, files[(b * PER_BLOCK + n) % len(files)]) for n in range(PER_BLOCK)]
        )
        for b in range(BLOCKS)
    ]
    state_path = os.path.join(where, "reading.state")
    saves = []

    def run(recursive, **options):
        total = BLOCKS * PER_BLOCK
        with Watcher(root, recursive=recursive, **options) as w:
            for block in made:
                simdev.queue_block(block)
            count = 0
            start = time.perf_counter()
            for event in w:
                event.kind, event.pid, event.path, event.prev_path
                count += 1
                if count == total:
                    break
            took = time.perf_counter() - start
            if "state" in options:
                saves.append(timed(lambda: w._keeper.save(())))  # what close() then does
        return took

    ways = [
        ("recursive", True, {}),
        ("recursive, state", True, {"state": state_path}),
        ("one directory", False, {}),
        ("one directory, state", False, {"state": state_path}),
    ]
    rates = {name: [] for name, _, _ in ways}
    for n in range(rounds + 1):
        for name, recursive, options in ways:
            simdev.reset()
            if os.path.exists(state_path):
                os.unlink(state_path)  # each kind of watch starts a state of its own
            took = run(recursive, **options)
            if n:
                rates[name].append(BLOCKS * PER_BLOCK / took)
    medians = {name: statistics.median(r) for name, r in rates.items()}
    print(
        "events per second, for event in Watcher(root, ...), %d blocks of %d writes on the "
        "tree's files (median of %d rounds):" % (BLOCKS, PER_BLOCK, rounds)
    )
    for name, _, options in ways:
        line = "  %-22s %9.0f" % (name, medians[name])
        if options:
            plain = medians[name[: -len(", state")]]
            line += "  %.2f of the rate without a state" % (medians[name] / plain)
        print(line)
    print(
        "  then saving (settle %d paths, write the file): %.1f ms"
        % (min(len(files), BLOCKS * PER_BLOCK), statistics.median(saves[2:]) * 1e3)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int, default=None)
    args = parser.parse_args()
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
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[-1] if args.cpu is None else args.cpu
    os.sched_setaffinity(0, {cpu})
    print("CPython %s on %s, pinned to CPU %d" % (sys.version.split()[0], os.uname().machine, cpu))
    with tempfile.TemporaryDirectory() as where:
        root = os.path.join(where, "tree")
        os.mkdir(root)
        files = build(root, args.entries)
        held = scanning(root, files, args.rounds)
        loading(root, held, args.rounds, where)
        reading(root, files, args.rounds, where)
    return 0


if __name__ == "__main__":
    sys.exit(main())

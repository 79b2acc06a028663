"""Benchmark of dirwake's two event readers against plain Python, the floor and the limit.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/readers.py

It builds bench/'s native parts with cmake into build/bench-<interpreter tag> (incrementally;
--build-dir changes the place), re-runs itself under the simulated device when that is not
preloaded yet, and prints, from one run:

1. ns per record for recv_fs_dirwake_events and get_dirwake_events;
2. the same semantics in plain Python (the property test's model of the readers,
   tests/reader_model.py, making __slots__ events), reading the same blocks from the same
   simulated device with select and os.read;
3. the floor: bench/floor.cpp walks the same blocks with the project's walker and stats each
   record's path, one stat() per record, timing only that loop;
4. the lower bound of each reader's objects: bench/objects.cpp makes, over the same blocks and
   without a stat, just the Python objects that reader hands back; a reader's limit is the floor
   plus that figure;
5. each reader again with another Python thread busy on a second CPU: the reader's slowdown, the
   busy thread's share of the drain's wall time, and the cost of one interpreter-lock hand-off
   to a busy thread, to compare the slowdown with;
6. bytes per held CyFsNotifyEevent against a __slots__ event with the same field values, and
   bytes per held event as each reader hands them back (CyDirwakeEvent among them);
7. that draining the same block again and again grows nothing and allocates no read buffer
   per call (bench/alloc_counter.cpp counts heap requests of 409,600 bytes or more).

The process and the floor program run pinned to one CPU (--cpu, default the one that was
idle the longest over half a second; the busy thread gets the next quietest, --busy-cpu); the
rounds of the timed runs alternate so that drift hits them alike, and each figure is the median
of --rounds rounds after a warm-up round. The goals are informational: the script exits 0
unless something breaks (a build, a child, or plain Python, a lower bound and a reader
disagreeing about the events).
"""

import argparse
import array
import ctypes
import gc
import importlib.util
import os
import random
import select
import shutil
import statistics
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time

import dirwake_simdev as simdev
from dirwake_simdev import records as R

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

BLOCK_SIZE = 409600
OVERFLOW_ERRNO = 54
DIR_BIT = 0x40000000
OVERFLOW_BIT = 0x80000000
IGNORE_PATTERNS = [".swp", "~"]

# Per reader: at most this many times the one-stat floor (a block's paths stat'ed once each
# puts the readers below it); get's goal on 3.9, where its objects cost more, and after.
GOALS = {
    "recv_fs_dirwake_events": (0.75, 0.75),
    "get_dirwake_events": (1.35, 1.00),
}


def reader_goal(reader):
    on_39, later = GOALS[reader]
    return on_39 if sys.version_info < (3, 10) else later


GOAL_HELD_PLAIN_EVENT = 400  # bytes per held CyDirwakeEvent, as get_dirwake_events makes them


# ---------------------------------------------------------------------------------------------
# Plain Python: the readers' rules as the property test's model writes them (tests/reader_model.py,
# struct, os.path, a generator a block), with the events made as __slots__ objects. It makes the
# same system calls as the module: one select per block and after the last, one read per block,
# and one stat() per record the model looks at.

sys.path.insert(0, os.path.join(REPO, "tests"))
from reader_model import model_get, model_recv  # noqa: E402  (found beside the tests)

_RESET_QUEUE = struct.pack("=IIIHH", R.SIGNATURE, 16, 0, R.RESET_QUEUE, 0)


class FsEvent:
    __slots__ = ("wid", "mask", "prev_path", "dir_path", "file_name")

    def __init__(self, wid, mask, prev_path, dir_path, file_name):
        self.wid = wid
        self.mask = mask
        self.prev_path = prev_path
        self.dir_path = dir_path
        self.file_name = file_name


class PlainEvent:
    __slots__ = ("wkSize", "wkMask", "wkPath", "wkPid")

    def __init__(self, size, mask, path, pid):
        self.wkSize = size
        self.wkMask = mask
        self.wkPath = path
        self.wkPid = pid


def _read_blocks(fd, timeout):
    """Yields each block the device gives until it is not readable, and None for each overflow
    report (after asking the device to reset its queue)."""
    sel, read, rlist, empty = select.select, os.read, [fd], []
    while sel(rlist, empty, empty, timeout)[0]:
        while True:
            try:
                block = read(fd, BLOCK_SIZE)
            except OSError as e:
                if e.errno != OVERFLOW_ERRNO:
                    raise
                os.write(fd, _RESET_QUEUE)
                yield None
                continue
            yield block
            break


def plain_recv(fd, events, timeout=0, ignore_open_close=True, patterns=()):
    """recv_fs_dirwake_events in plain Python; patterns are the suffixes, as str."""
    append = events.append
    for block in _read_blocks(fd, timeout):
        if block is None:
            append(FsEvent(0, OVERFLOW_BIT, b"", b"", b""))
            continue
        for fields in model_recv(block, patterns, ignore_open_close):
            append(FsEvent(*fields))


def plain_get(fd, timeout=0):
    """get_dirwake_events in plain Python."""
    events = []
    append = events.append
    for block in _read_blocks(fd, timeout):
        if block is None:
            append(PlainEvent(0, OVERFLOW_BIT, [], 0))
            continue
        for fields in model_get(block):
            append(PlainEvent(*fields))
    return events


# ---------------------------------------------------------------------------------------------
# Data: a real temporary tree and blocks of mixed records on it.


class Tree:
    def __init__(self, root, rng):
        self.root = root
        self.files, self.swap_files, self.backups, self.missing = [], [], [], []
        self.dirs, self.gone_dirs, self.links_to_files, self.links_to_dirs = [], [], [], []
        self.dangling = []
        n = 0
        for d in range(8):
            for s in range(4):
                sub = b"%s/dir%d/sub%d" % (root, d, s)
                os.makedirs(sub)
                self.dirs.append(sub)
                for _ in range(32):
                    n += 1
                    self.files.append(self._touch(b"%s/file_%06d.txt" % (sub, n)))
                    self.missing.append(b"%s/deleted_%06d.txt" % (sub, n))
                for k in range(2):
                    self.swap_files.append(self._touch(b"%s/.file_%06d.txt.swp" % (sub, n - k)))
                    self.backups.append(self._touch(b"%s/file_%06d.txt~" % (sub, n - k)))
                    made = b"%s/newdir_%06d" % (sub, n - k)
                    os.mkdir(made)
                    self.dirs.append(made)
                    gone = b"%s/olddir_%06d" % (sub, n - k)
                    os.mkdir(gone)
                    os.rmdir(gone)
                    self.gone_dirs.append(gone)
        links = root + b"/links"
        os.mkdir(links)
        for k in range(16):
            self.links_to_files.append(
                self._link(rng.choice(self.files), b"%s/file_link_%02d" % (links, k))
            )
            self.links_to_dirs.append(
                self._link(rng.choice(self.dirs), b"%s/dir_link_%02d" % (links, k))
            )
            self.dangling.append(
                self._link(b"%s/nowhere_%02d" % (root, k), b"%s/dangling_%02d" % (links, k))
            )

    @staticmethod
    def _touch(path):
        with open(path, "wb") as f:
            f.write(b"x")
        return path

    @staticmethod
    def _link(target, path):
        os.symlink(target, path)
        return path


def record_kinds(tree):
    """(weight, build(rng, pid)) pairs; each single-path kind puts its path where its real
    layout does."""
    F, D = R.FILE, R.FILES
    c = random.Random.choice

    def single(code, offset, paths, flag=0):
        return lambda rng, pid: R.record(code, c(rng, paths), pid=pid, offset=offset, flag=flag)

    def renamed(paths):
        return lambda rng, pid: (
            lambda p: R.record2(R.RENAME, p + b".tmp", p, pid=pid, type_bit=D)
        )(c(rng, paths))

    def symlinked(rng, pid):
        link = c(rng, tree.links_to_files)
        return R.record2(R.SYMLINK, os.readlink(link), link, pid=pid, type_bit=D)

    kinds = [
        (24, single(R.WRITE | F, 64, tree.files)),
        (3, single(R.TRUNCATE | F, 56, tree.files)),
        (3, single(R.CHTIME | F, 56, tree.files)),
        (3, single(R.CHOWN | F, 56, tree.files)),
        (7, single(R.CHMOD | F, 52, tree.files)),
        (3, single(R.CHMOD | F, 52, tree.dirs)),
        (8, renamed(tree.files)),
        (1, renamed(tree.dirs)),
        (3, single(R.MKDIR | F, 52, tree.dirs)),
        (1, single(R.MKDIR | F, 52, tree.gone_dirs)),
        (3, single(R.RMDIR | F, 48, tree.gone_dirs)),
        (4, single(R.UNLINK | F, 48, tree.missing)),
        (3, single(R.WRITE | F, 64, tree.missing)),
        (1, single(R.WRITE | F, 64, tree.links_to_files)),
        (1, single(R.CHMOD | F, 52, tree.links_to_dirs)),
        (1, single(R.WRITE | F, 64, tree.dangling)),
        (1, symlinked),
        (2, single(R.WRITE | F, 64, tree.swap_files)),
        (1, single(R.WRITE | F, 64, tree.backups)),
    ]
    for mode in (R.ACCESS_READ, R.ACCESS_WRITE, R.ACCESS_READ_WRITE):
        kinds.append((5, single(R.OPEN | F, 56, tree.files, flag=mode)))
        kinds.append((4, single(R.CLOSE | F, 52, tree.files, flag=mode)))
    return kinds


def make_blocks(tree, count, rng):
    """count blocks, each filled with records up to the last one that fits in BLOCK_SIZE."""
    kinds = record_kinds(tree)
    weights = [w for w, _ in kinds]
    builders = [b for _, b in kinds]
    pids = [rng.randrange(1000, 60000) for _ in range(40)]
    blocks, records, current, size = [], 0, [], 0
    while len(blocks) < count:
        rec = rng.choices(builders, weights)[0](rng, rng.choice(pids))
        if size + len(rec) > BLOCK_SIZE:
            blocks.append(b"".join(current))
            current, size = [], 0
        current.append(rec)
        size += len(rec)
        records += 1
    return blocks, records - len(current)


def dump_blocks(blocks, path):
    with open(path, "wb") as f:
        for block in blocks:
            f.write(struct.pack("=I", len(block)))
            f.write(block)


# ---------------------------------------------------------------------------------------------
# Timed runs. Each one queues all blocks, then drains them with one call; only the call is timed.
# A run gives (ns, events, share): share is the busy thread's part of the drain's wall time in
# the runs that have one, else None.


def queue_all(blocks):
    simdev.reset()
    for block in blocks:
        simdev.queue_block(block)
    gc.collect()


def finish_drain(what):
    if simdev.queued():
        raise RuntimeError("%s left %d items queued" % (what, simdev.queued()))
    simdev.clear_log()


class BusyThread:
    """Another Python thread of the process, on a CPU of its own, running bytecode without a
    pause; its CPU time during a drain is the part of the drain it made progress in."""

    def __init__(self, cpu):
        self.cpu = cpu
        self.stop = False
        self.started = threading.Event()
        self.thread = threading.Thread(target=self._spin, daemon=True)

    def _spin(self):
        os.sched_setaffinity(0, {self.cpu})  # this thread alone
        self.started.set()
        n = 0
        while not self.stop:
            n += 1

    def __enter__(self):
        self.thread.start()
        self.started.wait()
        self.clock = time.pthread_getcpuclockid(self.thread.ident)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()

    def cpu_ns(self):
        return time.clock_gettime_ns(self.clock)


def timed(call, busy=None):
    """(ns, result, share) of call() and of the young collection its allocations left due (run
    here, so that a collection put off until the call returns is counted alike on every
    interpreter and for every reader), with the busy thread's share when there is one."""
    cpu_before = busy.cpu_ns() if busy else 0
    start = time.perf_counter_ns()
    result = call()
    gc.collect(0)
    elapsed = time.perf_counter_ns() - start
    share = (busy.cpu_ns() - cpu_before) / elapsed if busy else None
    return elapsed, result, share


def drain_recv(ctx, busy=None):
    queue_all(ctx.blocks)
    events = []
    elapsed, _, share = timed(lambda: ctx.watcher.recv_fs_dirwake_events(events, 0, True), busy)
    finish_drain("recv_fs_dirwake_events")
    return elapsed, events, share


def drain_get(ctx, busy=None):
    queue_all(ctx.blocks)
    elapsed, events, share = timed(lambda: ctx.watcher.get_dirwake_events(0), busy)
    finish_drain("get_dirwake_events")
    return elapsed, events, share


def run_recv(ctx):
    return drain_recv(ctx)


def run_get(ctx):
    return drain_get(ctx)


def run_recv_busy(ctx):
    with BusyThread(ctx.busy_cpu) as busy:
        return drain_recv(ctx, busy)


def run_get_busy(ctx):
    with BusyThread(ctx.busy_cpu) as busy:
        return drain_get(ctx, busy)


HANDOFFS = 20
HANDOFF_RELEASE = 0.001  # seconds without the lock, long enough for the busy thread to take it


def run_handoff(ctx):
    """What one hand-off of the interpreter lock to the busy thread costs the thread that gave it
    up, as a reader gives it up for its stats: time.sleep() lets go of the lock and takes it
    again; the figure is how much longer a sleep takes with the busy thread holding the lock
    meanwhile than without. Scaled to the records like the other figures, so that its figure
    per record is one hand-off."""

    def sleeps():
        for _ in range(HANDOFFS):
            time.sleep(HANDOFF_RELEASE)

    alone = timed(sleeps)[0]
    with BusyThread(ctx.busy_cpu) as busy:
        elapsed, _, share = timed(sleeps, busy)
    return (elapsed - alone) / HANDOFFS * ctx.records, None, share


def run_plain_recv(ctx):
    queue_all(ctx.blocks)
    events = []
    elapsed, _, _ = timed(lambda: plain_recv(ctx.fd, events, 0, True, IGNORE_PATTERNS))
    finish_drain("plain recv")
    return elapsed, events, None


def run_plain_get(ctx):
    queue_all(ctx.blocks)
    elapsed, events, _ = timed(lambda: plain_get(ctx.fd, 0))
    finish_drain("plain get")
    return elapsed, events, None


def run_floor(ctx, *options):
    out = subprocess.run(
        [ctx.floor, *options, ctx.dump],
        env=ctx.child_env,
        check=True,
        stdout=subprocess.PIPE,
        universal_newlines=True,
        preexec_fn=lambda: os.sched_setaffinity(0, {ctx.cpu}),
    ).stdout
    fields = dict(item.split("=") for item in out.split())
    if int(fields["records"]) != ctx.records:
        raise RuntimeError(
            "the floor walked %s records, the blocks hold %d" % (fields["records"], ctx.records)
        )
    return float(fields["ns_per_record"]) * ctx.records, None, None


def run_floor_once(ctx):
    return run_floor(ctx, "--once")


def run_recv_objects(ctx):
    gc.collect()
    return timed(lambda: ctx.objects.recv_objects(ctx.blocks, ctx.dir_flags, ctx.patterns))


def run_get_objects(ctx):
    gc.collect()
    event_class = sys.modules["dirwake"].CyDirwakeEvent
    return timed(lambda: ctx.objects.get_objects(ctx.blocks, ctx.dir_flags, event_class))


RECV, GET = "recv_fs_dirwake_events", "get_dirwake_events"
PLAIN_RECV, PLAIN_GET = "plain Python recv", "plain Python get"
FLOOR = "floor (C++, 1 stat/record)"
FLOOR_ONCE = "floor (C++, 1 stat/path/block)"
RECV_OBJECTS, GET_OBJECTS = "recv objects alone (C++)", "get objects alone (C++)"
RECV_BUSY, GET_BUSY = "recv, busy thread beside", "get, busy thread beside"
HANDOFF = "lock hand-off to busy thread"

RUNS = [
    (RECV, run_recv),
    (GET, run_get),
    (PLAIN_RECV, run_plain_recv),
    (PLAIN_GET, run_plain_get),
    (FLOOR, run_floor),
    (FLOOR_ONCE, run_floor_once),
    (RECV_OBJECTS, run_recv_objects),
    (GET_OBJECTS, run_get_objects),
    (RECV_BUSY, run_recv_busy),
    (GET_BUSY, run_get_busy),
    (HANDOFF, run_handoff),
]

# reader: (the objects alone, plain Python, the reader with a busy thread beside)
READERS = {
    RECV: (RECV_OBJECTS, PLAIN_RECV, RECV_BUSY),
    GET: (GET_OBJECTS, PLAIN_GET, GET_BUSY),
}


def fs_fields(e):
    return e.wid, e.mask, e.prev_path, e.dir_path, e.file_name


def plain_fields(e):
    return e.wkSize, e.wkMask, e.wkPath, e.wkPid


def check_agreement(results):
    """Plain Python, the lower bounds and the busy-thread runs must give what the module's
    readers give."""
    pairs = [(RECV, other, fs_fields) for other in (PLAIN_RECV, RECV_OBJECTS, RECV_BUSY)]
    pairs += [(GET, other, plain_fields) for other in (PLAIN_GET, GET_OBJECTS, GET_BUSY)]
    for module_name, other_name, fields in pairs:
        a = [fields(e) for e in results[module_name]]
        b = [fields(e) for e in results[other_name]]
        if a != b:
            diff = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            raise RuntimeError(
                "%s and %s disagree: %d vs %d events, first difference at %d: "
                "%r vs %r"
                % (
                    module_name,
                    other_name,
                    len(a),
                    len(b),
                    diff,
                    a[diff : diff + 1],
                    b[diff : diff + 1],
                )
            )
    return {name: len(results[name]) for name in results if results[name] is not None}


def timed_rounds(ctx, rounds):
    warm = {name: run(ctx)[1] for name, run in RUNS}
    kept = check_agreement(warm)
    del warm
    times = {name: [] for name, _ in RUNS}
    shares = {name: [] for name, _ in RUNS}
    for r in range(rounds):
        for k in range(len(RUNS)):
            name, run = RUNS[(r + k) % len(RUNS)]
            elapsed, events, share = run(ctx)
            del events
            times[name].append(elapsed / ctx.records)
            if share is not None:
                shares[name].append(share)
    return times, shares, kept


def verdict(value, goal):
    return "PASS" if value <= goal else "MISS"


def print_speed(times, kept, ctx, rounds):
    medians = {name: statistics.median(v) for name, v in times.items()}
    floor, once = medians[FLOOR], medians[FLOOR_ONCE]
    limits = {reader: once + medians[objects] for reader, (objects, _, _) in READERS.items()}
    print(
        "Speed: %d blocks of <= %d bytes, %d records (%.0f bytes/record), CPU %d, median of %d "
        "rounds; %.0f %% of the records name a path named earlier in their block"
        % (
            len(ctx.blocks),
            BLOCK_SIZE,
            ctx.records,
            sum(map(len, ctx.blocks)) / ctx.records,
            ctx.cpu,
            rounds,
            100 * ctx.repeated / ctx.records,
        )
    )
    print(
        "  %-30s %10s %15s %9s %9s %9s %8s"
        % ("", "ns/record", "(min-max)", "/ floor", "/ once", "/ limit", "events")
    )
    rows = [RECV, GET, PLAIN_RECV, PLAIN_GET, FLOOR, FLOOR_ONCE, RECV_OBJECTS, GET_OBJECTS]
    for name in rows:
        limit = limits.get(name)
        print(
            "  %-30s %10.1f %15s %9.2f %9.2f %9s %8s"
            % (
                name,
                medians[name],
                "(%.0f-%.0f)" % (min(times[name]), max(times[name])),
                medians[name] / floor,
                medians[name] / once,
                "%.2f" % (medians[name] / limit) if limit else "",
                kept.get(name, "-"),
            )
        )
    for reader, limit in limits.items():
        print(
            "  %-30s %10.1f %15s %9.2f %9.2f %9s"
            % (
                "limit of " + reader.split("_")[0],
                limit,
                "(once+objects)",
                limit / floor,
                limit / once,
                "1.00",
            )
        )
    print("  goals (against the one-stat floor):")
    for reader, (_, plain, _) in READERS.items():
        ratio_goal = reader_goal(reader)
        ratio = medians[reader] / floor
        share = (medians[reader] - once) / (medians[plain] - once)
        print(
            "    %-24s reader/floor %.3f (<= %.2f) %s   reader/once %.3f   "
            "(reader-once)/(plain-once) %.3f   limit/floor %.3f"
            % (
                reader,
                ratio,
                ratio_goal,
                verdict(ratio, ratio_goal),
                medians[reader] / once,
                share,
                limits[reader] / floor,
            )
        )
    return medians


def repeated_records(blocks):
    """How many records name a path (up to its first zero byte) that an earlier record of
    their block named."""
    count = 0
    for block in blocks:
        seen = set()
        for record in R.parse_block(block):
            path = record.path.split(b"\0", 1)[0]
            count += path in seen
            seen.add(path)
    return count


def print_busy(times, shares, ctx):
    medians = {name: statistics.median(v) for name, v in times.items()}
    handoff_ms = medians[HANDOFF] / 1e6  # run_handoff's figure per record is one hand-off
    print(
        "Busy thread: each reader again with another Python thread running bytecode on CPU %d "
        "(sys.getswitchinterval() %.1f ms). Giving the lock up to it costs %.2f ms until it is "
        "back (a %.0f ms sleep, with the busy thread against without)"
        % (ctx.busy_cpu, sys.getswitchinterval() * 1e3, handoff_ms, HANDOFF_RELEASE * 1e3)
    )
    print(
        "  %-24s %12s %12s %10s %16s %14s"
        % ("", "alone ms", "busy ms", "slowdown", "extra/hand-off", "busy share")
    )
    for reader, (_, _, busy) in READERS.items():
        alone_ms = medians[reader] * ctx.records / 1e6
        busy_ms = medians[busy] * ctx.records / 1e6
        print(
            "  %-24s %12.1f %12.1f %9.2fx %16.1f %14.2f"
            % (
                reader,
                alone_ms,
                busy_ms,
                busy_ms / alone_ms,
                (busy_ms - alone_ms) / handoff_ms,
                statistics.median(shares[busy]),
            )
        )
    print(
        "  goal: the busy thread makes progress during a drain (busy share > 0); extra/hand-off "
        "is the slowdown in hand-offs' worth (%d blocks, %d waits)"
        % (len(ctx.blocks), len(ctx.blocks) + 1)
    )


# ---------------------------------------------------------------------------------------------
# Memory per held event, each measured in a fresh process.

MEMORY_EVENTS = 1000000


def memory_values(n):
    """Field values like a reader's: a few pids and masks, a pool of directories, a distinct
    file name per event, a previous path on one event in ten."""
    rng = random.Random(7)
    pids = [rng.randrange(1000, 60000) for _ in range(40)]
    masks = [
        R.WRITE | R.FILE,
        R.CHMOD | R.FILE,
        R.OPEN | R.FILE,
        R.RENAME | R.FILES,
        R.MKDIR | R.FILE | DIR_BIT,
    ]
    dirs = [b"/tmp/dwbench-q1w2e3/dir%d/sub%d" % (d, s) for d in range(64) for s in range(8)]
    rows = []
    for k in range(n):
        name = b"file_%06d.txt" % k
        prev = b"%s/%s.tmp" % (dirs[k % len(dirs)], name) if k % 10 == 0 else b""
        rows.append((pids[k % 40], masks[k % 5], prev, dirs[(k * 7) % len(dirs)], name))
    return rows


_statm = None


def resident_bytes():
    """The resident set, read through one descriptor kept open: opening the file anew for each
    sample would itself leave objects behind in caches."""
    global _statm
    if _statm is None:
        _statm = os.open("/proc/self/statm", os.O_RDONLY)
    return int(os.pread(_statm, 128, 0).split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(kind, method):
    """Prints the bytes per event of MEMORY_EVENTS events of `kind` held in a list, by
    tracemalloc or by the growth of the resident set. The field values are made first and are
    not counted; with kind "slots-own-ints" each event also holds ints of its own, as events
    that a plain reader makes from struct.unpack do."""
    import tracemalloc

    if kind == "fs":
        import dirwake

        make = dirwake.CyFsNotifyEevent
    else:
        make = FsEvent
    bump = 1 if kind == "slots-own-ints" else 0
    rows = memory_values(MEMORY_EVENTS)
    held = [None] * MEMORY_EVENTS
    gc.collect()
    gc.disable()
    if method == "tracemalloc":
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
    else:
        before = resident_bytes()
    for k, (wid, mask, prev, dir_path, name) in enumerate(rows):
        if bump:
            wid, mask = wid + bump - 1, mask + bump - 1  # new int objects, values unchanged
        held[k] = make(wid, mask, prev, dir_path, name)
    after = tracemalloc.get_traced_memory()[0] if method == "tracemalloc" else resident_bytes()
    print("%.2f" % ((after - before) / MEMORY_EVENTS))


def measure_memory(ctx):
    results = {}
    for kind in ("fs", "slots", "slots-own-ints"):
        for method in ("tracemalloc", "rss"):
            out = subprocess.run(
                [sys.executable, __file__, "--memory-child", kind, method],
                env=ctx.child_env,
                check=True,
                stdout=subprocess.PIPE,
                universal_newlines=True,
            ).stdout
            results[kind, method] = float(out.strip())
    print(
        "Memory: bytes per held event, %d events each, in a fresh process per figure "
        "(field values made beforehand, not counted)" % MEMORY_EVENTS
    )
    print("  %-44s %12s %8s" % ("", "tracemalloc", "RSS"))
    labels = [
        ("fs", "CyFsNotifyEevent"),
        ("slots", "__slots__ class, shared int values"),
        ("slots-own-ints", "__slots__ class, own wid/mask ints"),
    ]
    for kind, label in labels:
        print("  %-44s %12.1f %8.1f" % (label, results[kind, "tracemalloc"], results[kind, "rss"]))
    worst = max(results["fs", m] - results["slots", m] for m in ("tracemalloc", "rss"))
    print(
        "  goal: CyFsNotifyEevent <= __slots__ (shared values): %s (%+.1f bytes/event)"
        % ("PASS" if worst <= 0 else "MISS", worst)
    )


def load_blocks(path):
    """The blocks of a dump_blocks file."""
    with open(path, "rb") as f:
        data = f.read()
    blocks, at = [], 0
    while at < len(data):
        size = struct.unpack_from("=I", data, at)[0]
        blocks.append(data[at + 4 : at + 4 + size])
        at += 4 + size
    return blocks


HELD_KINDS = [
    ("recv", "CyFsNotifyEevent from recv_fs_dirwake_events"),
    ("plain-recv", "__slots__ event from plain Python recv"),
    ("get", "CyDirwakeEvent from get_dirwake_events"),
    ("plain-get", "__slots__ event from plain Python get"),
]


def held_child(kind, dump_path):
    """Runs under the device. Prints the bytes per event that one drain of the dumped blocks
    leaves held by tracemalloc, without the list that holds the events: each event with what it
    alone holds (its paths, and its ints where they are its own)."""
    import tracemalloc
    import dirwake

    blocks = load_blocks(dump_path)
    watcher = dirwake.CyDirwake()
    watcher._ignore_files = list(IGNORE_PATTERNS)
    fd = os.open("/dev/dirwake", os.O_RDWR)

    def into_list(fill):
        events = []
        fill(events)
        return events

    readers = {
        "recv": lambda: into_list(lambda ev: watcher.recv_fs_dirwake_events(ev, 0, True)),
        "plain-recv": lambda: into_list(lambda ev: plain_recv(fd, ev, 0, True, IGNORE_PATTERNS)),
        "get": lambda: watcher.get_dirwake_events(0),
        "plain-get": lambda: plain_get(fd, 0),
    }
    drain = readers[kind]
    for queued in (blocks[:1], blocks):  # a first small drain makes what is made once
        simdev.reset()
        for block in queued:
            simdev.queue_block(block)
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        events = drain()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        simdev.clear_log()
        held = after - before - sys.getsizeof(events)
        if queued is not blocks:
            del events
    print("%.2f %d" % (held / len(events), len(events)))


def measure_held(ctx):
    env = dict(ctx.child_env, LD_PRELOAD=simdev.library_path())
    print(
        "Held events as the readers hand them back: bytes per event after one drain of the "
        "blocks above (tracemalloc, without the list holding them), each event with the "
        "objects it alone holds"
    )
    print("  %-44s %12s %8s" % ("", "tracemalloc", "events"))
    held = {}
    for kind, label in HELD_KINDS:
        out = subprocess.run(
            [sys.executable, __file__, "--held-child", kind, ctx.dump],
            env=env,
            check=True,
            stdout=subprocess.PIPE,
            universal_newlines=True,
        ).stdout
        per_event, count = out.split()
        held[kind] = float(per_event)
        print("  %-44s %12.1f %8s" % (label, held[kind], count))
    print(
        "  goal: CyDirwakeEvent <= %d bytes: %s"
        % (GOAL_HELD_PLAIN_EVENT, verdict(held["get"], GOAL_HELD_PLAIN_EVENT))
    )


# ---------------------------------------------------------------------------------------------
# Draining the same block again and again: nothing grows, no read buffer per call.

DRAIN_CALLS = 400
DRAIN_WARMUP = 100
# Blocks of plateau growth above the harness's own that still count as levelling off.
DRAIN_TOLERANCE = 8


def plateau_growth(series):
    """How far the peak of the second half of series rises above the peak of the first half:
    a cache that fills up levels off (0 or less), a leak of anything per call keeps rising."""
    half = len(series) // 2
    return max(series[half:]) - max(series[:half])


def drain_child(block_path):
    """Runs under the device and the allocation counter. For each reader, DRAIN_CALLS calls
    each drain one copy of the same block, dropping the result; prints per reader: large
    requests in the first call, the most in any later call, and, after the warm-up, the change
    of allocated blocks and RSS from first to last call and their plateau growth."""
    import dirwake

    with open(block_path, "rb") as f:
        block = f.read()
    counter = ctypes.CDLL(None).dwbench_large_allocs
    counter.restype = ctypes.c_ulong
    w = dirwake.CyDirwake()
    w._ignore_files = list(IGNORE_PATTERNS)
    fd = os.open("/dev/dirwake", os.O_RDWR)
    # The baseline takes each block into one buffer made here, through libc's read (which the
    # device serves), so that it runs no reader and allocates nothing per call.
    libc_read = ctypes.CDLL(None).read
    libc_read.restype = ctypes.c_ssize_t
    libc_read.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t]
    sink = ctypes.create_string_buffer(BLOCK_SIZE)

    def harness_only():
        if libc_read(fd, sink, BLOCK_SIZE) != len(block):
            raise RuntimeError("the baseline did not get the block")

    readers = [
        ("harness alone (baseline)", harness_only),
        ("recv_fs_dirwake_events", lambda: w.recv_fs_dirwake_events([], 0, True)),
        ("get_dirwake_events", lambda: w.get_dirwake_events(0)),
        ("plain Python recv (contrast)", lambda: plain_recv(fd, [], 0, True, IGNORE_PATTERNS)),
    ]
    for name, call in readers:
        simdev.reset()
        # Preallocated, so that keeping the figures allocates nothing while they are taken.
        counts, blocks, rss = (array.array("q", bytes(8 * DRAIN_CALLS)) for _ in range(3))
        for k in range(DRAIN_CALLS):
            simdev.queue_block(block)
            before = counter()
            call()  # the result is dropped at once
            counts[k] = counter() - before
            simdev.clear_log()  # the log keeps each delivered block
            if simdev.queued():
                raise RuntimeError("%s left the block queued" % name)
            blocks[k] = sys.getallocatedblocks()
            rss[k] = resident_bytes()
        blocks, rss = blocks[DRAIN_WARMUP:], rss[DRAIN_WARMUP:]
        print(
            "%s|%d|%d|%d|%d|%d|%d"
            % (
                name,
                counts[0],
                max(counts[1:]),
                blocks[-1] - blocks[0],
                plateau_growth(blocks),
                rss[-1] - rss[0],
                plateau_growth(rss),
            )
        )


def check_drain(ctx):
    block_path = os.path.join(ctx.workdir, "one_block.bin")
    with open(block_path, "wb") as f:
        f.write(ctx.blocks[0])
    env = dict(ctx.child_env, LD_PRELOAD="%s:%s" % (simdev.library_path(), ctx.alloc_counter))
    out = subprocess.run(
        [sys.executable, __file__, "--drain-child", block_path],
        env=env,
        check=True,
        stdout=subprocess.PIPE,
        universal_newlines=True,
    ).stdout
    rows = [line.split("|") for line in out.splitlines()]
    measured = DRAIN_CALLS - DRAIN_WARMUP
    print(
        "Repeated drains: %d calls per reader, each draining one copy of a %d-byte block, "
        "results dropped; changes over the %d calls after %d warm-up calls. Plateau: peak of "
        "their second half minus peak of their first half (a leak of one block per call adds "
        "%d; a cache filling up levels off)"
        % (DRAIN_CALLS, len(ctx.blocks[0]), measured, DRAIN_WARMUP, measured // 2)
    )
    print(
        "  %-30s %12s %12s %20s %22s"
        % ("", ">=409600 B", ">=409600 B", "allocated blocks", "RSS KiB")
    )
    print(
        "  %-30s %12s %12s %20s %22s"
        % ("", "first call", "later (max)", "last-first plateau", "last-first plateau")
    )
    baseline = int(rows[0][4])
    for name, first, later, grown, plateau, rss, rss_plateau in rows:
        ok = (
            int(later) == 0
            and int(plateau) <= max(baseline, 0) + DRAIN_TOLERANCE
            and int(rss_plateau) <= 0
        )
        print(
            "  %-30s %12s %12s %11s %8s %13.0f %8.0f%s"
            % (
                name,
                first,
                later,
                grown,
                plateau,
                int(rss) / 1024,
                int(rss_plateau) / 1024,
                "" if name.startswith(("plain", "harness")) else "   " + ("PASS" if ok else "MISS"),
            )
        )
    print(
        "  goal: no >=409600-byte request after the first call, plateau of allocated blocks "
        "within %d of the harness's, no RSS plateau growth" % DRAIN_TOLERANCE
    )


# ---------------------------------------------------------------------------------------------
# Set-up: build, pin, make the data.


def build(build_dir):
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is needed to build bench/ (pip install cmake)")
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(
            [
                cmake,
                "-S",
                REPO,
                "-B",
                build_dir,
                "-DDIRWAKE_BENCH=ON",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DPython_EXECUTABLE=" + sys.executable,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
    subprocess.run(
        [
            cmake,
            "--build",
            build_dir,
            "-j",
            "4",
            "--target",
            "dirwake_bench_floor",
            "dirwake_bench_alloc_counter",
            "dwbench_objects",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    bench_dir = os.path.join(build_dir, "bench")
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return (
        os.path.join(bench_dir, "dirwake_bench_floor"),
        os.path.join(bench_dir, "libdirwake_bench_alloc_counter.so"),
        os.path.join(bench_dir, "dwbench_objects" + suffix),
    )


def load_objects(path):
    """bench/objects.cpp's module, built for this interpreter."""
    spec = importlib.util.spec_from_file_location("dwbench_objects", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cpu_idle_ticks():
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                ticks[int(name[3:])] = int(fields[3])  # the idle column
    return ticks


def quietest_cpus(seconds=0.5):
    """The CPUs this process may use, those idle the longest over a short look first (the
    machine is shared: a CPU busy with someone else's work would slow the runs unevenly)."""
    allowed = os.sched_getaffinity(0)
    before = cpu_idle_ticks()
    time.sleep(seconds)
    after = cpu_idle_ticks()
    return sorted(allowed, key=lambda c: (after.get(c, 0) - before.get(c, 0), c), reverse=True)


class Context:
    pass


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument(
        "--build-dir", default=os.path.join(REPO, "build", "bench-" + sys.implementation.cache_tag)
    )
    p.add_argument("--floor", help="a built dirwake_bench_floor (with the next two: no build)")
    p.add_argument("--alloc-counter", help="a built libdirwake_bench_alloc_counter.so")
    p.add_argument("--objects", help="a built dwbench_objects module for this interpreter")
    p.add_argument("--cpu", type=int, help="the CPU to run on (default: the quietest one)")
    p.add_argument(
        "--busy-cpu", type=int, help="the busy thread's CPU (default: the quietest one after --cpu)"
    )
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--blocks", type=int, default=12)
    p.add_argument("--seed", type=int, default=20240611)
    p.add_argument("--memory-child", nargs=2, metavar=("KIND", "METHOD"), help=argparse.SUPPRESS)
    p.add_argument("--drain-child", metavar="BLOCK", help=argparse.SUPPRESS)
    p.add_argument("--held-child", nargs=2, metavar=("KIND", "DUMP"), help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    if args.memory_child:
        memory_child(*args.memory_child)
        return 0
    if args.drain_child:
        drain_child(args.drain_child)
        return 0
    if args.held_child:
        held_child(*args.held_child)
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
            + argv,
        )
    import dirwake

    ctx = Context()
    if args.floor and args.alloc_counter and args.objects:
        ctx.floor, ctx.alloc_counter, objects = args.floor, args.alloc_counter, args.objects
    else:
        ctx.floor, ctx.alloc_counter, objects = build(args.build_dir)
    ctx.objects = load_objects(objects)
    cpus = quietest_cpus()
    ctx.cpu = cpus[0] if args.cpu is None else args.cpu
    ctx.busy_cpu = next(c for c in cpus if c != ctx.cpu) if args.busy_cpu is None else args.busy_cpu
    os.sched_setaffinity(0, {ctx.cpu})
    ctx.child_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    print(
        "dirwake reader benchmark: CPython %s, dirwake from %s"
        % (sys.version.split()[0], os.path.dirname(dirwake.__file__))
    )
    with tempfile.TemporaryDirectory(prefix="dwbench-") as workdir:
        ctx.workdir = workdir
        rng = random.Random(args.seed)
        tree = Tree(os.fsencode(os.path.join(workdir, "tree")), rng)
        ctx.blocks, ctx.records = make_blocks(tree, args.blocks, rng)
        ctx.dump = os.path.join(workdir, "blocks.bin")
        dump_blocks(ctx.blocks, ctx.dump)
        ctx.watcher = dirwake.CyDirwake()
        ctx.watcher._ignore_files = list(IGNORE_PATTERNS)
        ctx.patterns = tuple(p.encode() for p in IGNORE_PATTERNS)
        ctx.fd = os.open("/dev/dirwake", os.O_RDWR)
        ctx.dir_flags = ctx.objects.stat_flags(ctx.blocks)
        ctx.repeated = repeated_records(ctx.blocks)
        times, shares, kept = timed_rounds(ctx, args.rounds)
        print_speed(times, kept, ctx, args.rounds)
        print()
        print_busy(times, shares, ctx)
        print()
        measure_held(ctx)
        print()
        check_drain(ctx)
        os.close(ctx.fd)
        ctx.watcher.__del__()
    print()
    measure_memory(ctx)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Mirror mode under a burst: CPU per change of a watcher in mirror mode against a bare inotify
reader, and whether either loses events.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/mirror_cpu.py [--changes N] [--rate R] [--rounds K] [--cpus A,B]

A changer process makes N changes (default 100,000) on tmpfs (/dev/shm) at R changes per second
(default 25,000): a file made (open with O_CREAT, close), renamed, removed, over and over. Two
kinds of watching process take turns, K rounds each (default 3), alternating:

- bare: Python reading inotify itself (ctypes for inotify_init1/inotify_add_watch, os.read,
  struct), watching for what mirror mode's inotify source watches with every kind asked for,
  and making a (mask, path) tuple per event. This is the reference.
- mirror (fanotify and inotify): a `dirwake.CyDirwake` watching the directory for every kind
  under `python -m dirwake_simdev run --mirror`, read with `recv_fs_dirwake_events` into an
  object that counts the events and keeps none.

The watcher is pinned to CPU A and the changer to CPU B (taskset; default the last two CPUs).
Each watcher measures its own CPU time (user + system, all its threads: getrusage) from its
first event until the changer is done and the events have stopped coming for 0.3 s. Printed:
the median CPU per change in microseconds, its ratio to the bare reader's of the same run,
events, overflows (IN_Q_OVERFLOW for the bare reader, overflow markers in mirror mode), and
the share of mirror mode's CPU spent in the device's own threads.
The goal: mirror mode's CPU per change at most 1.3 times the bare reader's, and no overflow
where the bare reader had none. The script exits 0 unless a process fails.
"""

import argparse
import ctypes
import json
import os
import resource
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

IN_MASK = (
    0x100 | 0x200 | 0x40 | 0x80 | 0x4 | 0x2 | 0x1 | 0x20 | 0x8 | 0x10 | 0x01000000 | 0x04000000
)  # what mirror mode's inotify source asks for, all kinds
IN_Q_OVERFLOW = 0x4000
QUIET = 0.3


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def thread_cpu():
    """CPU seconds of each thread of this process but the calling one, together."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == threading.get_native_id():
            continue
        with open("/proc/self/task/%s/stat" % tid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / tick


def bare(top, ready_path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(top), IN_MASK) < 0:
        raise OSError(ctypes.get_errno(), "inotify")
    open(ready_path, "w").close()
    head = struct.Struct("iIII")
    events = overflows = 0
    start = None
    top_bytes = os.fsencode(top)
    while True:
        if not select.select([fd], [], [], QUIET)[0]:
            if start is not None and os.path.exists(ready_path + ".done"):
                break
            continue
        data = os.read(fd, 65536)
        if start is None:
            start = cpu_seconds()
        at = 0
        while at < len(data):
            _, mask, _, size = head.unpack_from(data, at)
            name = data[at + 16 : at + 16 + size].rstrip(b"\0")
            at += 16 + size
            if mask & IN_Q_OVERFLOW:
                overflows += 1
            event = (mask, os.path.join(top_bytes, name))  # what a program would make of it
            events += 1
        del event
    return {"cpu": cpu_seconds() - start, "events": events, "overflows": overflows}


def mirror(top, ready_path):
    import dirwake
    import dirwake_simdev

    watcher = dirwake.CyDirwake()
    watcher.add_watch(os.fsencode(top), dirwake.C_WK_ALL)
    seen = {"events": 0, "overflows": 0, "start": None, "threads": None}

    class Sink:
        def append(self, event):
            if seen["start"] is None:
                seen["start"] = cpu_seconds()
                seen["threads"] = thread_cpu()
            seen["events"] += 1
            seen["overflows"] += 1 if event.mask & dirwake.C_WKET_OVERFLOW else 0

    sink = Sink()
    open(ready_path, "w").close()
    while True:
        before = seen["events"]
        watcher.recv_fs_dirwake_events(sink, QUIET)
        if (
            seen["events"] == before
            and seen["start"] is not None
            and os.path.exists(ready_path + ".done")
        ):
            break
    return {
        "cpu": cpu_seconds() - seen["start"],
        "events": seen["events"],
        "overflows": seen["overflows"],
        "backend": dirwake_simdev.mirror_backend(),
        "device": thread_cpu() - seen["threads"],
    }


def change(top, count, rate):
    names = [(os.path.join(top, "f%d" % i), os.path.join(top, "g%d" % i)) for i in range(256)]
    start = time.monotonic()
    made = 0
    while made < count:
        a, b = names[(made // 3) % len(names)]
        step = made % 3
        if step == 0:
            os.close(os.open(a, os.O_CREAT | os.O_WRONLY, 0o644))
        elif step == 1:
            os.rename(a, b)
        else:
            os.unlink(b)
        made += 1
        if made % 250 == 0:
            ahead = start + made / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)
    return time.monotonic() - start


def wait_for(path, seconds=20):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError("the watcher did not start")
        time.sleep(0.01)


def one_round(kind, args, cpus):
    top = tempfile.mkdtemp(prefix="mirror-cpu-", dir="/dev/shm")
    ready = os.path.join(tempfile.gettempdir(), os.path.basename(top) + ".ready")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.pop("DIRWAKE_SIMDEV_MIRROR_BACKEND", None)
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, top, ready]
    if kind != "bare":
        cmd = [sys.executable, "-m", "dirwake_simdev", "run", "--mirror", "--"] + cmd
        if kind == "inotify":
            env["DIRWAKE_SIMDEV_MIRROR_BACKEND"] = "inotify"
    watcher = subprocess.Popen(
        ["taskset", "-c", cpus[0]] + cmd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        wait_for(ready)
        subprocess.run(
            [
                "taskset",
                "-c",
                cpus[1],
                sys.executable,
                os.path.abspath(__file__),
                "--changer",
                top,
                str(args.changes),
                str(args.rate),
            ],
            check=True,
        )
        open(ready + ".done", "w").close()
        out, err = watcher.communicate(timeout=120)
    finally:
        watcher.kill()
        for path in (ready, ready + ".done"):
            if os.path.exists(path):
                os.unlink(path)
        for name in os.listdir(top):
            os.unlink(os.path.join(top, name))
        os.rmdir(top)
    if watcher.returncode != 0:
        raise SystemExit("the %s watcher failed:\n%s" % (kind, err))
    return json.loads(out)


def main(argv):
    if argv[:1] == ["--child"]:
        kind, top, ready = argv[1:4]
        print(json.dumps((bare if kind == "bare" else mirror)(top, ready)))
        return 0
    if argv[:1] == ["--changer"]:
        change(argv[1], int(argv[2]), float(argv[3]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--changes", type=int, default=100000)
    parser.add_argument("--rate", type=float, default=25000.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpus", default=None, help="watcher's CPU,changer's CPU")
    parser.add_argument("--kinds", default="bare,fanotify,inotify")
    args = parser.parse_args(argv)
    cpus = args.cpus.split(",") if args.cpus else [str(os.cpu_count() - 1), str(os.cpu_count() - 2)]
    kinds = args.kinds.split(",")
    results = {k: [] for k in kinds}
    for _ in range(args.rounds):
        for kind in kinds:
            results[kind].append(one_round(kind, args, cpus))
    print(
        "%d changes at %d/s on tmpfs, watcher on CPU %s, changer on CPU %s; medians of %d rounds"
        % (args.changes, args.rate, cpus[0], cpus[1], args.rounds)
    )
    print(
        "%-9s %12s %9s %10s %10s %9s"
        % ("watcher", "us/change", "ratio", "events", "overflows", "device")
    )
    base = statistics.median(r["cpu"] for r in results["bare"]) if "bare" in results else None
    for kind in kinds:
        rows = results[kind]
        if kind != "bare" and any(r.get("backend") != kind for r in rows):
            print("%-9s not used here (mirror mode chose %s)" % (kind, rows[0].get("backend")))
            continue
        cpu = statistics.median(r["cpu"] for r in rows)
        device = statistics.median(r["device"] / r["cpu"] for r in rows) if kind != "bare" else 0
        print(
            "%-9s %12.2f %9s %10d %10s %9s"
            % (
                kind,
                cpu * 1e6 / args.changes,
                "%.2fx" % (cpu / base) if base else "-",
                statistics.median(r["events"] for r in rows),
                "/".join(str(r["overflows"]) for r in rows),
                "%d%%" % (100 * device) if device else "-",
            )
        )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

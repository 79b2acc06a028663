"""Whether a long-running watcher in mirror mode holds a flat amount of memory.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/mirror_memory.py [--changes N] [--backend fanotify|inotify]

It runs a child under `python -m dirwake_simdev run --mirror` (inotify forced with
DIRWAKE_SIMDEV_MIRROR_BACKEND=inotify). The child watches a temporary directory with a
`dirwake.CyDirwake` whose events a thread of its own reads for the whole run, as a daemon
would (counting each event as it is appended, keeping none), while the main thread makes N
changes (default 120,000): a file made and written, renamed, its mode changed, removed, over
and over. The resident set size (VmRSS) is sampled every 10,000
changes. What counts is the growth from the first sample after the warm-up (20,000 changes,
by which the log is full and every cache has its working size) to the end, per 100,000 changes;
the script prints it with the samples, the log's length and how many entries it let go, and
exits 1 when the growth exceeds --limit KiB per 100,000 changes (default 1024).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading

SAMPLE_EVERY = 10000
WARM_UP = 20000


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure(changes):
    """In the child: RSS samples while a reader thread drains a watcher of a busy directory."""
    import dirwake
    import dirwake_simdev

    top = tempfile.mkdtemp(prefix="mirror-memory-")
    watcher = dirwake.CyDirwake()
    watcher.add_watch(os.fsencode(top), dirwake.C_WK_ALL)
    stop = threading.Event()
    seen = {"events": 0, "overflows": 0}

    class Sink:
        # One call drains for as long as changes keep coming: the events are counted as they
        # are appended and let go, so that what is measured is the device's and the module's
        # memory, not a list the caller keeps.
        def append(self, event):
            seen["events"] += 1
            seen["overflows"] += 1 if event.mask & dirwake.C_WKET_OVERFLOW else 0

    def read_for_ever():
        sink = Sink()
        while not stop.is_set():
            watcher.recv_fs_dirwake_events(sink, 0.05)

    reader = threading.Thread(target=read_for_ever, daemon=True)
    reader.start()
    samples = []
    made = 0
    n = 0
    while made < changes:
        a = os.path.join(top, "f%d" % (n % 64))
        b = os.path.join(top, "g%d" % (n % 64))
        with open(a, "wb") as f:
            f.write(b"x" * (n % 100))
        os.rename(a, b)
        os.chmod(b, 0o600 if n % 2 else 0o640)
        os.unlink(b)
        n += 1
        for _ in range(4):
            made += 1
            if made % SAMPLE_EVERY == 0:
                samples.append([made, rss_kib()])
    stop.set()
    reader.join()
    os.rmdir(top)
    return {
        "backend": dirwake_simdev.mirror_backend(),
        "samples": samples,
        "log": len(dirwake_simdev.log()),
        "dropped": dirwake_simdev.log_dropped(),
        "events": seen["events"],
        "overflows": seen["overflows"],
    }


def run_child(backend, changes):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env.pop("DIRWAKE_SIMDEV_MIRROR_BACKEND", None)
    if backend == "inotify":
        env["DIRWAKE_SIMDEV_MIRROR_BACKEND"] = "inotify"
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            os.path.abspath(__file__),
            "--child",
            "--changes",
            str(changes),
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=1200,
    )
    if done.returncode != 0:
        raise SystemExit("the %s child failed:\n%s" % (backend, done.stderr))
    return json.loads(done.stdout)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--changes", type=int, default=120000)
    parser.add_argument("--backend", choices=("fanotify", "inotify"), action="append")
    parser.add_argument(
        "--limit", type=float, default=1024.0, help="most growth allowed, KiB per 100,000 changes"
    )
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(measure(args.changes)))
        return 0
    if args.changes < WARM_UP + 2 * SAMPLE_EVERY:
        parser.error("--changes must be at least %d" % (WARM_UP + 2 * SAMPLE_EVERY))
    failed = False
    for backend in args.backend or ("fanotify", "inotify"):
        result = run_child(backend, args.changes)
        if result["backend"] != backend:
            print("%-9s not used here (mirror mode chose %s)" % (backend, result["backend"]))
            continue
        samples = dict(result["samples"])
        base_at = min(at for at in samples if at >= WARM_UP)
        end_at = max(samples)
        growth = (samples[end_at] - samples[base_at]) * 100000.0 / (end_at - base_at)
        failed |= growth > args.limit
        print(
            "%-9s %d changes, %d events (%d overflow markers); log %d entries, %d let go"
            % (
                backend,
                end_at,
                result["events"],
                result["overflows"],
                result["log"],
                result["dropped"],
            )
        )
        print(
            "%-9s VmRSS KiB: %s"
            % (
                backend,
                " ".join("%dk:%d" % (at // 1000, kib) for at, kib in sorted(samples.items())),
            )
        )
        print(
            "%-9s growth after %dk changes: %+.0f KiB per 100,000 changes (limit %.0f)%s"
            % (
                backend,
                base_at // 1000,
                growth,
                args.limit,
                "  OVER" if growth > args.limit else "",
            )
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

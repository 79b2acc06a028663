"""How soon a real change is readable on the simulated device in mirror mode, with each of its
two interfaces (fanotify, inotify).

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/mirror_latency.py [--count N]

For each interface it runs a child under `python -m dirwake_simdev run --mirror` (inotify
forced with DIRWAKE_SIMDEV_MIRROR_BACKEND=inotify; fanotify only where the process may use it,
else the line says why not). The child watches a temporary directory and, --count times per kind
of change, makes one change (a write to a file, a chmod, a rename) and waits on the device
descriptor with select until the record is read: the time from just before the change's system
call to the record in hand. It prints the median, the 99th percentile and the largest, in
microseconds. The figures are for information; the script exits 0 unless a child fails.
"""

import argparse
import json
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time

CHANGES = ("write", "chmod", "rename")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def measure(count):
    """In the child: latency per kind of change, in microseconds."""
    import dirwake_simdev
    from dirwake_simdev import records as R

    top = tempfile.mkdtemp(prefix="mirror-latency-")
    dev = os.open("/dev/dirwake", os.O_RDWR)
    os.write(dev, R.request(R.ADD_WATCH, top, R.WRITE | R.CHMOD | R.RENAME))
    path = os.path.join(top, "f")
    other = os.path.join(top, "g")
    target = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    names = [path, other]
    state = {"mode": 0o600, "at": 0}

    def write():
        os.write(target, b"x")

    def chmod():
        state["mode"] ^= 0o040
        os.chmod(path, state["mode"])

    def rename():
        # leaves the name it moved from, so every rename is a new name
        src, dst = names[state["at"]], names[1 - state["at"]]
        state["at"] ^= 1
        os.rename(src, dst)

    kinds = {"write": (write, R.WRITE), "chmod": (chmod, R.CHMOD), "rename": (rename, R.RENAME)}

    def one(change, kind):
        start = time.perf_counter_ns()
        change()
        while True:
            if not select.select([dev], [], [], 2.0)[0]:
                raise RuntimeError("no record within 2 s")
            for event in R.parse_block(os.read(dev, 65536)):
                if event.code & kind:
                    return (time.perf_counter_ns() - start) / 1000.0

    results = {}
    for name in CHANGES:
        change, kind = kinds[name]
        for _ in range(min(50, count)):  # warm-up
            one(change, kind)
        results[name] = [one(change, kind) for _ in range(count)]
    os.close(target)
    return {"backend": dirwake_simdev.mirror_backend(), "latency": results}


def run_child(backend, count):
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
            "--count",
            str(count),
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=600,
    )
    if done.returncode != 0:
        raise SystemExit("the %s child failed:\n%s" % (backend, done.stderr))
    return json.loads(done.stdout), done.stderr.strip()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=2000, help="changes of each kind")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        print(json.dumps(measure(args.count)))
        return 0
    print(
        "mirror mode latency, change made -> record read, microseconds (%d changes each)"
        % args.count
    )
    print("%-9s %-7s %9s %9s %9s" % ("backend", "change", "median", "p99", "max"))
    for backend in ("fanotify", "inotify"):
        result, note = run_child(backend, args.count)
        if result["backend"] != backend:
            print(
                "%-9s not used here: %s"
                % (backend, note or "mirror mode chose %s" % result["backend"])
            )
            continue
        for name in CHANGES:
            values = result["latency"][name]
            print(
                "%-9s %-7s %9.1f %9.1f %9.1f"
                % (backend, name, statistics.median(values), percentile(values, 0.99), max(values))
            )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Batches under load: whether Watcher.batches keeps up with a writer wherever the iterator does.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/batch_load.py [--changes N] [--rate R] [--files F] [--rounds K]

A writer process appends one byte at a time to F files (default 1,000) in a directory on tmpfs
(/dev/shm), round robin, at R writes per second (default 80,000), N writes in all (default
500,000); with ``--files 0`` each write goes to a new file of its own (made, written once,
closed), so that each batch holds as many paths as writes (mind the tmpfs space: N files). A
watching process under the simulated device in mirror mode (the mirror keeps at
most 1,024 unread records per descriptor) starts the writer once its watch is in place and
reads with one of three consumers, K rounds each (default 2), alternating:

- iterator: ``for event in watcher``, counting events and overflow events;
- batches: ``for batch in watcher.batches(0.05, 1.0)``, counting batches, the batches that
  say ``overflow``, and the changes;
- due: the same batches, gathered as they were before each read's events were folded as
  they came: the events held, and folded all at once when the batch is due (the
  ``FoldWhenDue`` gatherer below), for the comparison in the same run.

Both consumers do nothing with what they get but count it, so what they measure is the
package's own work between reads of the device. A consumer ends 0.5 s after the writer has
exited (a timer thread calls stop()). Printed per round: the consumer, the writer's achieved
rate, events or changes, overflows; then the totals per consumer. The script exits 0 unless a
process fails.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

TAIL = 0.5
CONSUMERS = ("iterator", "batches", "due")


def fold_when_due():
    """A gatherer that holds each read's events and folds them all when the batch is due."""
    from dirwake_watch._batch import Batch, Gatherer, fold

    class FoldWhenDue(Gatherer):
        def __init__(self, *args):
            super().__init__(*args)
            self.held = []

        @property
        def gathering(self):
            return bool(self.held)

        def add(self, events, now):
            if events:
                if not self.held:
                    self.first = now
                self.held.extend(events)
                self.last = now

        def timeout(self, now):
            if not self.held:
                return None
            return max(0.0, min(self.last + self.debounce, self.first + self.max_wait) - now)

        def take(self, read_ahead=None):
            events, self.held = self.held, []
            batch = fold(events, self.known.paths, self.hidden) if events else Batch()
            self.known.update(batch)
            return batch

    return FoldWhenDue


def writer(directory, files, changes, rate):
    if not files:
        return fresh_writer(directory, changes, rate)
    fds = [
        os.open(os.path.join(directory, "f%04d" % k), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        for k in range(files)
    ]
    start = time.monotonic()
    chunk = 1000
    done = 0
    while done < changes:
        for k in range(min(chunk, changes - done)):
            os.write(fds[(done + k) % files], b"x")
        done += chunk
        ahead = done / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)  # pacing the writer to its rate, not waiting for a condition
    elapsed = time.monotonic() - start
    for fd in fds:
        os.close(fd)
    print(json.dumps({"rate": changes / elapsed}))


def fresh_writer(directory, changes, rate):
    """Each write to a file of its own, as an unpacked archive's: batches of many paths."""
    start = time.monotonic()
    flags = os.O_WRONLY | os.O_CREAT
    chunk = 1000
    done = 0
    while done < changes:
        for k in range(done, min(done + chunk, changes)):
            fd = os.open(os.path.join(directory, "n%07d" % k), flags)
            os.write(fd, b"x")
            os.close(fd)
        done += chunk
        ahead = done / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)  # pacing the writer to its rate, not waiting for a condition
    print(json.dumps({"rate": changes / (time.monotonic() - start)}))


def watch(args):
    from dirwake_watch import Kind, Watcher

    directory = args.directory
    with Watcher(directory, kinds=Kind.WRITE) as watcher:
        proc = subprocess.Popen(
            [
                sys.executable,
                __file__,
                "--writer",
                "--directory",
                directory,
                "--files",
                str(args.files),
                "--changes",
                str(args.changes),
                "--rate",
                str(args.rate),
            ],
            stdout=subprocess.PIPE,
            env=_plain_env(),
        )

        def stop_after_writer():
            proc.wait()
            time.sleep(TAIL)  # the tail in which the last events arrive; a benchmark's own end
            watcher.stop()

        threading.Thread(target=stop_after_writer, daemon=True).start()
        result = {"consumer": args.consumer}
        if args.consumer == "iterator":
            events = overflows = 0
            for event in watcher:
                if event.overflow:
                    overflows += 1
                else:
                    events += 1
            result.update(events=events, overflows=overflows)
        else:
            if args.consumer == "due":
                gatherer = fold_when_due()
                watcher._gatherer = lambda debounce, max_wait: gatherer(
                    debounce, max_wait, watcher._trees.hidden
                )
            batches = overflows = changes = 0
            for batch in watcher.batches(0.05, 1.0):
                batches += 1
                overflows += batch.overflow
                changes += len(batch)
            result.update(batches=batches, overflows=overflows, changes=changes)
        out = proc.communicate()[0]
        if proc.returncode:
            raise SystemExit("writer failed")
        result["writer_rate"] = json.loads(out)["rate"]
    print(json.dumps(result))


def _plain_env():
    """The writer runs without the simulated device: it only makes changes."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env.pop("DIRWAKE_SIMDEV_MIRROR", None)
    return env


def run_round(consumer, args):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as directory:
        cmd = [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            __file__,
            "--watch",
            "--consumer",
            consumer,
            "--directory",
            directory,
            "--files",
            str(args.files),
            "--changes",
            str(args.changes),
            "--rate",
            str(args.rate),
        ]
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--changes", type=int, default=500_000)
    parser.add_argument("--rate", type=float, default=80_000.0)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--writer", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--watch", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--consumer", choices=CONSUMERS, help=argparse.SUPPRESS)
    parser.add_argument("--directory", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.writer:
        return writer(args.directory, args.files, args.changes, args.rate)
    if args.watch:
        return watch(args)
    totals = {consumer: [0, 0] for consumer in CONSUMERS}
    for _ in range(args.rounds):
        for consumer in CONSUMERS:
            result = run_round(consumer, args)
            counted = result.get("events", result.get("changes"))
            extra = "" if consumer == "iterator" else "  batches %d" % result["batches"]
            print(
                "%-8s writer %6.0f/s  %s %7d  overflows %3d%s"
                % (
                    consumer,
                    result["writer_rate"],
                    "events " if consumer == "iterator" else "changes",
                    counted,
                    result["overflows"],
                    extra,
                ),
                flush=True,
            )
            totals[consumer][0] += result["overflows"]
            totals[consumer][1] += result.get("batches", 0)
    print(
        "overflows over %d rounds of %d writes: iterator %d, batches %d (of %d batches), "
        "folded when due %d (of %d batches)"
        % (
            args.rounds,
            args.changes,
            totals["iterator"][0],
            totals["batches"][0],
            totals["batches"][1],
            totals["due"][0],
            totals["due"][1],
        )
    )


if __name__ == "__main__":
    main()

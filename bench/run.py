"""Benchmark of python -m dirwake_watch --run --restart: from a saved file to the first
instruction of the restarted command.

One command, from the repository root, with dirwake installed in the Python that runs it:

    python bench/run.py [--rounds 30] [--debounce 50]

It starts the command line on a temporary tree (under the simulated device in mirror mode where
there is no /dev/dirwake, as the command line does by itself) with --restart and a command whose
first instruction writes a line to a FIFO outside the tree (`sh -c 'echo started > FIFO; exec
sleep 1000'`), then, each round, saves a file in the tree (open, write, close) and times from
the close to the line read from the FIFO. Beside it, as the floor, the time to start the same
command directly (subprocess.Popen) and read its line, and to start it so under the supervisor
that --run puts it under (the leader of its session, which ends its group when dirwake_watch
ends). Prints medians and the 90th percentile; goal: the median <= debounce + 20 ms.
"""

import argparse
import os
import select
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from dirwake_watch._run import _SUPERVISOR as SUPERVISOR  # where an editable install has it


def wait_line(fd, timeout=30.0):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        raise RuntimeError("the command did not start within %g s" % timeout)
    return os.read(fd, 4096)


def direct_starts(fifo, fd, rounds, supervised=False):
    """Starts of the command by Popen; supervised: under dirwake_watch's supervisor, as --run
    starts it (with its end of a socket pair, and no batch file)."""
    command = ["sh", "-c", "echo started > %s" % shlex.quote(fifo)]
    times = []
    for _ in range(rounds):
        ours, theirs = socket.socketpair()
        start = time.perf_counter()
        argv = [SUPERVISOR, str(theirs.fileno()), "1.0", "-"] + command if supervised else command
        child = subprocess.Popen(argv, start_new_session=True, pass_fds=(theirs.fileno(),))
        theirs.close()
        wait_line(fd)
        times.append(time.perf_counter() - start)
        child.wait()
        ours.close()
    return times


def restarts(tree, fifo, fd, rounds, debounce):
    command = "sh -c %s" % shlex.quote("echo started > %s; exec sleep 1000" % shlex.quote(fifo))
    cli = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "dirwake_watch",
            "--restart",
            "--debounce",
            str(debounce),
            "--run",
            command,
            tree,
        ],
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        notes = []
        while not notes or not notes[-1].startswith("watching "):
            notes.append(cli.stderr.readline())
        wait_line(fd)  # the first start, at once
        by_order = any("told by order" in note for note in notes)
        times = []
        for n in range(rounds):
            with open(os.path.join(tree, "saved-%d.txt" % (n % 3)), "w") as f:
                f.write("round %d" % n)
            saved = time.perf_counter()
            wait_line(fd)
            times.append(time.perf_counter() - saved)
            time.sleep(0.1)
        return times, by_order
    finally:
        cli.send_signal(signal.SIGINT)
        cli.wait(timeout=30)


def summary(times):
    times = sorted(times)
    return "median %7.2f ms, 90%% %7.2f ms, max %7.2f ms" % (
        statistics.median(times) * 1e3,
        times[int(len(times) * 0.9)] * 1e3,
        times[-1] * 1e3,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--debounce", type=float, default=50.0, help="milliseconds")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as top:
        tree, fifo = os.path.join(top, "tree"), os.path.join(top, "started")
        os.mkdir(tree)
        os.mkfifo(fifo)
        fd = os.open(fifo, os.O_RDWR)  # a reader always there: the writer never blocks
        try:
            direct = direct_starts(fifo, fd, args.rounds)
            supervised = direct_starts(fifo, fd, args.rounds, supervised=True)
            restarted, by_order = restarts(tree, fifo, fd, args.rounds, args.debounce)
        finally:
            os.close(fd)
    print(
        "CPython %s on %s; --debounce %g ms; %d rounds%s"
        % (
            sys.version.split()[0],
            os.uname().machine,
            args.debounce,
            args.rounds,
            " (no pids here: the command's changes told by order)" if by_order else "",
        )
    )
    print("  the command started directly            %s" % summary(direct))
    print("  ... under the supervisor                 %s" % summary(supervised))
    print("  saved file -> restarted command          %s" % summary(restarted))
    over = statistics.median(restarted) * 1e3 - args.debounce
    print(
        "  %s  median over the debounce: %.2f ms (goal <= 20)"
        % ("PASS" if over <= 20 else "MISS", over)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())

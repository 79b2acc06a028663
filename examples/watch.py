#!/usr/bin/env python3
"""Watch directories, whole trees, and print who changed what, until interrupted.

    python examples/watch.py DIR...

Where this machine has no dirwake kernel module (no /dev/dirwake), it runs itself under the
project's simulated device in mirror mode, which reports the real changes (as root, with the
pid of the process that made each; otherwise with pid 0).
"""

import os
import signal
import sys

import dirwake_simdev
from dirwake_watch import DEVICE, Kind, Watcher


def main(dirs):
    if not os.path.exists(DEVICE) and not dirwake_simdev.loaded():
        print(
            "no /dev/dirwake here: using the simulated device, which mirrors real changes",
            file=sys.stderr,
            flush=True,
        )
        os.execv(
            sys.executable,
            [
                sys.executable,
                "-m",
                "dirwake_simdev",
                "run",
                "--mirror",
                "--",
                sys.executable,
                os.path.abspath(__file__),
            ]
            + dirs,
        )
    with Watcher(*dirs, kinds=Kind.ALL, recursive=True) as watcher:
        signal.signal(signal.SIGINT, lambda *_: watcher.stop())  # Ctrl-C ends the loop
        print("watching %s; Ctrl-C to stop" % ", ".join(watcher.paths), flush=True)
        for event in watcher:
            line = "%-22s pid %-7d %s" % ("|".join(event.kind.names()), event.pid, event.path)
            if event.prev_path is not None:
                line += "  (was %s)" % event.prev_path
            print(line, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:] or ["."])

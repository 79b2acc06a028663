"""examples/watch.py end to end: real changes in a directory, printed as they happen."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "watch.py"
)


def line_reader(process):
    """A queue that receives the example's output line by line."""
    lines = queue.Queue()
    threading.Thread(
        target=lambda: [lines.put(line) for line in process.stdout], daemon=True
    ).start()
    return lines


def read_line(lines, deadline):
    """The next line the example prints, waiting until the deadline."""
    try:
        return lines.get(timeout=max(0.0, deadline - time.monotonic()))
    except queue.Empty:
        raise AssertionError("the example printed nothing in time") from None


def test_watch_prints_real_changes(tmp_path):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)  # the example finds the simulated device by itself
    process = subprocess.Popen(
        [sys.executable, EXAMPLE, str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    output = line_reader(process)
    try:
        deadline = time.monotonic() + 30
        assert read_line(output, deadline).startswith("watching %s" % tmp_path)
        (tmp_path / "notes.txt").write_text("hello")
        os.rename(str(tmp_path / "notes.txt"), str(tmp_path / "renamed.txt"))
        # The tree is watched: a file made at once in a new directory is seen too.
        os.makedirs(str(tmp_path / "sub" / "deeper"))
        (tmp_path / "sub" / "deeper" / "inner.txt").write_text("x")
        lines = []
        while not any(line.rstrip().endswith("/deeper/inner.txt") for line in lines):
            lines.append(read_line(output, deadline))
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=30) == 0
    finally:
        process.kill()
        process.wait()
    assert any(line.startswith("WRITE") and line.rstrip().endswith("/notes.txt") for line in lines)
    renamed = [line for line in lines if line.startswith("RENAME")]
    assert renamed and renamed[0].rstrip().endswith(
        "%s/renamed.txt  (was %s/notes.txt)" % (tmp_path, tmp_path)
    )
    assert any(line.startswith("MKDIR|DIR") and line.rstrip().endswith("/sub") for line in lines)
    assert "simulated device" in process.stderr.read()

"""Exceptions that strike the watcher in the middle of its work (a signal handler's) lose and
repeat none of the events the module handed over."""

import os
import signal
import sys
from itertools import islice

import pytest

import dirwake_watch
from dirwake_simdev import records as R
from dirwake_watch import Watcher

# Where the package's Python code is (an editable install keeps its built parts elsewhere).
PACKAGE = os.path.dirname(dirwake_watch.__file__)


class Boom(Exception):
    pass


def queue(simdev, blocks, per_block, root="/srv"):
    paths = []
    for b in range(blocks):
        names = [
            "%s/d%d/f%05d" % (root, b % 3, n) for n in range(b * per_block, (b + 1) * per_block)
        ]
        simdev.queue_block(R.block(*[R.record(R.WRITE, p) for p in names]))
        paths.extend(names)
    return paths


def take(watcher, wanted, got):
    """Takes events until wanted are in got; an exception leaves got as it was then. The
    list is filled by C code, so that nothing is lost between the watcher and got."""
    got.extend(islice(iter(watcher), wanted - len(got)))


# Boom in close, reported as unraisable (a warning category that pytest 6.0 does not have yet)
@pytest.mark.filterwarnings("ignore:Exception ignored in")
@pytest.mark.parametrize("options", [{}, {"exclude": ["*.swp"]}], ids=["plain", "routed"])
def test_an_exception_on_any_line_loses_and_repeats_nothing(simdev, tmp_path, options):
    root = str(tmp_path)
    line = 0
    while True:
        line += 1
        with Watcher(root, **options) as w:
            paths = queue(simdev, 3, 4, root)
            countdown = [line]

            def tracer(frame, event, arg):
                if not frame.f_code.co_filename.startswith(PACKAGE):
                    return None
                if event == "line":
                    countdown[0] -= 1
                    if countdown[0] == 0:
                        raise Boom
                return tracer

            got = []
            sys.settrace(tracer)
            try:
                take(w, len(paths), got)
            except Boom:
                pass
            finally:
                sys.settrace(None)
            struck = countdown[0] <= 0
            got += w.read(0)
            assert [e.path for e in got] == paths, "exception at line %d" % line
            assert w.read(0) == []
        if not struck:  # every line the reading ran was struck once
            break
    assert line > 50


@pytest.mark.filterwarnings("ignore:Exception ignored in")  # Boom in close, as above
def test_a_signal_handler_raising_all_the_time_loses_and_repeats_nothing(simdev):
    hits = 0

    def boom(_, frame):
        nonlocal hits
        if frame.f_code.co_filename.startswith(PACKAGE):  # only in the watcher's code
            hits += 1
            raise Boom

    old = signal.signal(signal.SIGALRM, boom)
    got = []
    with Watcher() as w:
        paths = queue(simdev, 25, 2000)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        try:
            for _ in range(10000):
                if len(got) >= len(paths):
                    break
                try:
                    take(w, len(paths), got)
                except Boom:
                    pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, old)
        got += w.read(0)
    assert len(got) == len(paths) and [e.path for e in got] == paths
    assert hits > 0

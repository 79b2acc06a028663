"""dirwake_watch.watchdog beyond what watchdog's own emitter tests check: the pid on events, their
equality with watchdog's, and the fallback where there is no device."""

import subprocess
import sys

import pytest

from watch_mirror import BACKENDS, backend_or_skip, env_for, run

pytest.importorskip("watchdog")

# Runs an emitter on argv[1], makes a file there, and reports the events up to its close.
EMIT = """
import queue
from watchdog.events import FileClosedEvent, FileCreatedEvent, DirModifiedEvent
from watchdog.observers.api import ObservedWatch
from dirwake_watch.watchdog import DirwakeEmitter
root = sys.argv[1]
events = queue.Queue()
emitter = DirwakeEmitter(events, ObservedWatch(root, recursive=True))
emitter.start()
while emitter._watcher is None:  # on_thread_start has set the watch up
    pass
emitter._watcher.sync()
with open(os.path.join(root, "f"), "w") as f:
    f.write("x")
seen = []
while not seen or not isinstance(seen[-1], FileClosedEvent):
    seen.append(events.get(timeout=10)[0])
emitter.stop()
emitter.join()
plain = FileClosedEvent(os.path.join(root, "f"))
report({
    "pids": sorted({e.pid for e in seen}),
    "equal": seen[-1] == plain and hash(seen[-1]) == hash(plain),
    "in_set": plain in set(seen),
    "fields": "pid=" not in repr(seen[-1]),
    "me": os.getpid(),
})
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_events_carry_the_pid_and_compare_as_watchdogs(backend, tmp_path):
    backend_or_skip(backend, tmp_path)
    got = run(EMIT, tmp_path, backend=backend)
    assert got["pids"] == ([got["me"]] if backend == "fanotify" else [0])
    assert got["equal"] and got["in_set"] and got["fields"]


# Without the device preloaded: the observer asked for twice, then once with fallback=False.
FALLBACK = """
import warnings
from dirwake_watch.watchdog import DirwakeObserver
from watchdog.observers.inotify import InotifyObserver
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    kinds = [type(DirwakeObserver()).__name__ for _ in range(2)]
try:
    DirwakeObserver(fallback=False)
    refused = None
except FileNotFoundError as e:
    refused = str(e)
print(kinds, len(caught), caught[0].category.__name__, str(caught[0].message), refused, sep="|")
"""


def test_without_a_device_falls_back_to_inotify_warning_once():
    done = subprocess.run(
        [sys.executable, "-c", FALLBACK],
        env=env_for("fanotify"),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    kinds, count, category, message, refused = done.stdout.strip().split("|")
    assert kinds == "['InotifyObserver', 'InotifyObserver']"
    assert (count, category) == ("1", "RuntimeWarning")
    assert "inotify" in message
    assert "/dev/dirwake" in refused


def test_observer_on_the_device_is_dirwakes(simdev):
    from watchdog.observers.api import BaseObserver

    from dirwake_watch.watchdog import DirwakeEmitter, DirwakeObserver

    observer = DirwakeObserver()
    assert isinstance(observer, BaseObserver) and isinstance(observer, DirwakeObserver)
    assert observer._emitter_class is DirwakeEmitter

"""Watcher.sync: every change made before it is queued when it returns, and its cookie's
events are never handed out."""

import os
import subprocess
import sys
import threading

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher
from watch_mirror import BACKENDS, backend_or_skip, run

COOKIE = ".dirwake-sync-"


@pytest.mark.parametrize("backend", BACKENDS)
def test_sync_queues_every_change_made_before_it(backend, tmp_path):
    backend_or_skip(backend, tmp_path)
    body = r"""
import shutil, subprocess, threading
from hypothesis import given, settings, strategies as st
from dirwake_watch import Kind, Watcher

root = sys.argv[1]
# The load: a second process that changes a directory of its own as fast as it can, watching
# it, for as long as the examples run.
LOAD = '''
import os, select, sys
from dirwake_watch import Watcher
top, n = sys.argv[1], 0
with Watcher(top) as watcher:
    while not select.select([sys.stdin], [], [], 0)[0]:
        path = os.path.join(top, "f%d" % (n % 64))
        with open(path, "w") as f:
            f.write("x")
        os.rename(path, path + ".moved")
        os.unlink(path + ".moved")
        n += 1
        if n == 1:
            print("changing", flush=True)
        if n % 64 == 0:
            watcher.read(0)
print(n)
'''
busy = os.path.join(root, "busy")
os.mkdir(busy)
load = subprocess.Popen([sys.executable, "-c", LOAD, busy], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, text=True)
assert load.stdout.readline() == "changing\n"  # the examples start beside a load that runs
names = st.sampled_from("abcd")
ops = st.lists(st.tuples(st.sampled_from(["write", "unlink", "rename"]), names, names), max_size=12)

@settings(max_examples=30, deadline=None, database=None)
@given(ops)
def check(steps):
    top = os.path.join(root, "t")
    shutil.rmtree(top, ignore_errors=True)
    os.mkdir(top)
    done = threading.Event()

    def noise():  # events of its own beside the changes, before the cookie and after it
        with open(os.path.join(top, "noise"), "a") as f:
            for _ in range(2000):  # bounded: an overflow would lose what the test checks
                if done.is_set():
                    return
                f.write("x")
                f.flush()

    with Watcher(top, kinds=Kind.DEFAULT) as watcher:
        writer = threading.Thread(target=noise)
        writer.start()
        expected, files = set(), {"noise"}
        for op, name, other in steps:
            path, target = os.path.join(top, name), os.path.join(top, other)
            if op == "write":
                with open(path, "a") as f:
                    f.write("x")
                files.add(name)
                expected.add((int(Kind.WRITE), path))
            elif op == "unlink" and name in files:
                os.unlink(path)
                files.discard(name)
                expected.add((int(Kind.UNLINK), path))
            elif op == "rename" and name in files and name != other:
                os.rename(path, target)
                files.discard(name)
                files.add(other)
                expected.add((int(Kind.RENAME), target))
        try:
            watcher.sync(30)
            events = watcher.read(0)
        finally:
            done.set()
            writer.join()
        got = {(int(bit), e.path) for e in events for bit in Kind if e.kind & bit}
        assert expected <= got, (steps, expected - got, events)
        assert not [e for e in events if ".dirwake-sync-" in e.path], events
        assert set(os.listdir(top)) == files

try:
    check()
finally:
    load.stdin.close()
    changed = int(load.stdout.read())
    load.wait()
report(["ok", changed])
"""
    status, changed = run(body, tmp_path, backend=backend, timeout=300)
    assert status == "ok" and changed > 0


@pytest.mark.parametrize("backend", BACKENDS)
def test_cookie_is_never_handed_out(backend, tmp_path):
    """Not by read, the iterator (another thread's, which may take the cookie's events
    itself), batches, async_sync, nor a kept state; and nothing of it is left on disk."""
    backend_or_skip(backend, tmp_path)
    body = r"""
import asyncio, threading
from dirwake_watch import Kind, Watcher

root, state = sys.argv[1], sys.argv[2]
seen = {}
with Watcher(root, kinds=Kind.ALL, state=state) as watcher:
    open(os.path.join(root, "read"), "w").close()
    watcher.sync(30)
    seen["read"] = [e.path for e in watcher.read(0)]

    open(os.path.join(root, "async"), "w").close()
    asyncio.run(watcher.async_sync(30))
    seen["async"] = [e.path for e in watcher.read(0)]

    taken = []
    iterating = threading.Thread(target=lambda: taken.extend(watcher))
    iterating.start()
    open(os.path.join(root, "thread"), "w").close()
    watcher.sync(30)
    watcher.stop()
    iterating.join()
    seen["thread"] = [e.path for e in taken]

    open(os.path.join(root, "batch"), "w").close()
    watcher.sync(30)
    seen["batch"] = sorted(next(iter(watcher.batches(debounce=0, max_wait=0))))
seen["left"] = sorted(os.listdir(root))
with open(state, "rb") as f:
    seen["state"] = f.read().count(b".dirwake-sync-")
report(seen)
"""
    root = tmp_path / "root"
    root.mkdir()
    seen = run(body, root, tmp_path / "tree.state", backend=backend)
    for name in ("read", "async", "thread", "batch"):
        assert str(root / name) in seen[name], (name, seen)
        assert not [p for p in seen[name] if COOKIE in p], (name, seen)
    assert seen["left"] == ["async", "batch", "read", "thread"]
    assert seen["state"] == 0


def test_sync_times_out_when_the_cookie_never_comes(simdev, tmp_path):
    # Outside mirror mode the device reports only what the test scripts: never the cookie.
    with Watcher(str(tmp_path)) as watcher:
        with pytest.raises(TimeoutError):
            watcher.sync(0.05)
        assert os.listdir(tmp_path) == []  # the cookie is removed all the same


def test_an_overflow_while_syncing_ends_the_sync(simdev, tmp_path):
    # The cookie's events may be among those lost: the overflow, queued, stands for them.
    simdev.queue_error(R.EXFULL)
    with Watcher(str(tmp_path)) as watcher:
        watcher.sync(30)
        assert watcher.read(0) == [Event(Kind.OVERFLOW, 0, "")]


@pytest.mark.parametrize(
    "options, error",
    [
        ({"kinds": Kind.WRITE}, "watched for Kind.UNLINK"),
        ({"exclude": [".*"]}, "exclude patterns leave out the cookie"),
        ({"ignore_self": True}, "process's own events"),
    ],
)
def test_sync_refuses_where_the_cookie_could_not_be_seen(simdev, tmp_path, options, error):
    with Watcher(str(tmp_path), **options) as watcher:
        with pytest.raises(ValueError, match=error):
            watcher.sync(5)
        assert os.listdir(tmp_path) == []


def test_close_from_another_thread_ends_a_sync(simdev, tmp_path):
    # The cookie never comes here: only the close can end the sync, before or while it waits.
    watcher = Watcher(str(tmp_path))
    ended = []

    def sync():
        try:
            watcher.sync()
        except ValueError as exc:
            ended.append(exc)

    syncing = threading.Thread(target=sync)
    syncing.start()
    watcher.close()
    syncing.join(60)
    assert not syncing.is_alive()
    assert [str(e) for e in ended] == ["operation on a closed Watcher"]


# The changes a batches' sync is asked about: what they are, and the paths the batch holds.
GATHER_CASES = {
    "changes": ("write('a'); write('b'); os.unlink(p('a'))", ["b"]),
    "none": ("", None),
    "only excluded ones": ("write('a.swp')", None),
}


@pytest.mark.parametrize("form", ["sync", "async"])
@pytest.mark.parametrize("case", sorted(GATHER_CASES))
def test_batches_sync_gathers_every_change_made_before_it(tmp_path, case, form):
    # The debounce never ends a batch here: only the stop that follows the sync hands over
    # what the sync gathered, and without it the changes would still be waiting to be read.
    body = r"""
import asyncio
from dirwake_watch import Watcher

root, form = sys.argv[1], sys.argv[2]
def p(name):
    return os.path.join(root, name)
def write(name):
    with open(p(name), "w") as f:
        f.write("x")

async def gathered(batches):
    held = await batches.sync(30)
    watcher.stop()
    return held, [batch async for batch in batches]

with Watcher(root, exclude=["*.swp"]) as watcher:
    write("before")
    watcher.sync(30)
    watcher.read(0)
    if form == "sync":
        batches = watcher.batches(debounce=60, max_wait=120)
        %s
        held = batches.sync(30)
        watcher.stop()
        handed = list(batches)
    else:
        batches = watcher.abatches(debounce=60, max_wait=120)
        %s
        held, handed = asyncio.run(gathered(batches))
report([held, [sorted(os.path.basename(path) for path in batch) for batch in handed]])
"""
    changes, paths = GATHER_CASES[case]
    held, handed = run(body % (changes, changes), tmp_path, form)
    assert held == (paths is not None)
    assert handed == ([] if paths is None else [paths])


def test_batches_sync_after_a_batch_gathers_only_what_came_since(tmp_path):
    body = r"""
from dirwake_watch import Watcher

root = sys.argv[1]
with Watcher(root) as watcher:
    batches = watcher.batches(debounce=0, max_wait=0)
    with open(os.path.join(root, "first"), "w") as f:
        f.write("x")
    batches.sync(30)
    first = sorted(next(batches))
    with open(os.path.join(root, "second"), "w") as f:
        f.write("x")
    batches.sync(30)
    second = sorted(next(batches))
report([[os.path.basename(p) for p in first], [os.path.basename(p) for p in second]])
"""
    assert run(body, tmp_path) == [["first"], ["second"]]


def test_sync_without_a_writable_root_says_so(tmp_path):
    # As a user who may read the watched directory and not write it: as root, the child gives
    # its root up for nobody's ids once it has loaded the package (root may write anywhere).
    top = tmp_path / "read-only"
    top.mkdir(0o555)
    tmp_path.chmod(0o755)
    code = """
import os, sys
from dirwake_watch import Watcher
if os.geteuid() == 0:
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
with Watcher(sys.argv[1]) as watcher:
    try:
        watcher.sync(30)
    except PermissionError as error:
        print(repr((error.errno, error.filename, str(error))))
"""
    done = subprocess.run(
        [sys.executable, "-c", code, str(top)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (0, "")
    text = "[Errno 13] sync() needs a watched directory this process can write: %r" % str(top)
    assert done.stdout == repr((13, str(top), text)) + "\n"
    assert os.listdir(top) == []

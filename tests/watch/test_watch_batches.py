"""Batches on real trees in mirror mode: the folding of what editors and tools do, who did it,
and the filters by process; and batches' timing and ending on scripted events."""

import asyncio
import errno
import os
import time

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Action, Event, Kind, Watcher, _batch, awatch_batches
from watch_mirror import BACKENDS, backend_or_skip, run

# The child makes each step's changes, then reports the batch they fold into.
STEPS = r"""
import subprocess
from dirwake_watch import Watcher
root = sys.argv[1]
def write(name, text="x"):
    with open(os.path.join(root, name), "w") as f:
        f.write(text)
def step_save():          # an editor's save: a temporary name renamed over the file
    write("notes.tmp", "new")
    os.rename(root + "/notes.tmp", root + "/notes")
def step_flicker():       # a temporary file in and out, and a file changed beside it
    write("scratch")
    os.unlink(root + "/scratch")
    write("kept", "more")
def step_chain():
    os.rename(root + "/notes", root + "/a")
    os.rename(root + "/a", root + "/b")
    os.rename(root + "/b", root + "/final")
def step_tree():
    os.makedirs(root + "/pkg/__pycache__")
    write("pkg/mod.py")
    write("pkg/__pycache__/mod.pyc")
    write("notes.swp")
def step_child():         # a process of its own: the pids tell it apart
    subprocess.run(["sh", "-c", "echo x > " + root + "/by-child"], check=True)
def step_dir():
    os.makedirs(root + "/dir/sub")
    write("dir/f")
    write("dir/sub/g")
def step_move():          # a directory moved within the tree: one move, its files untouched
    os.rename(root + "/dir", root + "/moved")
def step_move_write():    # mv moved again && echo >> again/f
    os.rename(root + "/moved", root + "/again")
    with open(root + "/again/f", "a") as f:
        f.write("more")
write("notes", "old")
write("kept")
out = []
with Watcher(root, recursive=True, **json.loads(sys.argv[2])) as w:
    batches = w.batches(debounce=0.3, max_wait=5)
    for name in sys.argv[3:]:
        globals()["step_" + name]()
        batches.sync(30)  # the step's changes are all in the next batch, however slow the device
        batch = next(batches)
        out.append({p[len(root) + 1:]: [c.action.value, c.prev_path and c.prev_path[len(root) + 1:],
                                        c.pids, c.is_dir] for p, c in batch.items()})
report([os.getpid(), out])
"""


def batches_of(tmp_path, backend, *steps, **options):
    import json

    backend_or_skip(backend, tmp_path)
    root = tmp_path / "root"
    root.mkdir()
    return run(STEPS, root, json.dumps(options), *steps, backend=backend)


@pytest.mark.parametrize("backend", BACKENDS)
def test_what_editors_and_tools_do_folds_by_meaning(tmp_path, backend):
    pid, (save, flicker, chain, tree) = batches_of(
        tmp_path, backend, "save", "flicker", "chain", "tree"
    )
    pids = [pid] if backend == "fanotify" else []
    assert save == {"notes": ["modified", None, pids, False]}
    assert flicker == {"kept": ["modified", None, pids, False]}
    assert chain == {"final": ["moved", "notes", pids, False]}
    # the default ignores: __pycache__ is not even watched, swap files are left out
    assert tree.pop("pkg") == ["created", None, pids, True]
    # made before pkg's watch, the file may be found by its scan, which knows no pid; in a
    # directory made in the batch, it is new
    action, prev, who, is_dir = tree.pop("pkg/mod.py")
    assert (action, prev, is_dir) == ("created", None, False) and set(who) <= set(pids)
    assert tree == {}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_directory_moved_within_the_tree_is_one_move(tmp_path, backend):
    pid, (_, moved, moved_and_written) = batches_of(tmp_path, backend, "dir", "move", "move_write")
    pids = [pid] if backend == "fanotify" else []
    assert moved == {"moved": ["moved", "dir", pids, True]}
    assert moved_and_written == {
        "again": ["moved", "moved", pids, True],
        "again/f": ["modified", None, pids, False],
    }


# The iterator on the same moves: the scan's finds come as synthetic events.
ITERATED = r"""
from dirwake_watch import Kind, Watcher
root = sys.argv[1]
os.makedirs(root + "/a/sub")
for name in ("a/f", "a/sub/g"):
    open(os.path.join(root, name), "w").close()
out = []
with Watcher(root, kinds=Kind.WRITE | Kind.RENAME, recursive=True) as w:
    os.rename(root + "/a", root + "/b")
    with open(root + "/b/f", "a") as f:
        f.write("x")
    for e in w:
        out.append([str(e.kind), e.path[len(root) + 1:], e.synthetic])
        if e.path.endswith("/f") and not e.synthetic:
            break
report(out)
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_iterator_hands_out_a_moved_directorys_finds_as_synthetic(tmp_path, backend):
    backend_or_skip(backend, tmp_path)
    *found, written = run(ITERATED, tmp_path, backend=backend)
    assert found == [
        ["Kind.RENAME|DIR", "b", False],
        ["Kind.WRITE", "b/f", True],
        ["Kind.WRITE", "b/sub/g", True],
    ]
    # the write as the device named it: a/f when it queued it before it followed the move
    assert written in (["Kind.WRITE", "b/f", False], ["Kind.WRITE", "a/f", False])


# Changes by this process and by a child, then every path the batches name until a stop, and
# what is still queued after it.
FILTERED = r"""
import subprocess, threading, time
from dirwake_watch import Watcher
root = sys.argv[1]
with Watcher(root, exclude=[], **json.loads(sys.argv[2])) as w:
    paths = set()
    iterating = threading.Thread(target=lambda: [paths.update(b) for b in w.batches(0.1)])
    iterating.start()
    with open(root + "/by-self", "w") as f:
        f.write("x")
    # alive while its change is read: a process that has ended cannot be placed in the tree
    child = subprocess.Popen(["sh", "-c", "echo x > " + root + "/by-child; exec sleep 30"])
    deadline = time.monotonic() + 60
    while not os.path.exists(root + "/by-child") or os.path.getsize(root + "/by-child") < 2:
        assert time.monotonic() < deadline
        time.sleep(0.001)
    # w's own sync may be refused by its filter; a second watcher's cookie comes after every
    # change before it on w's queue too (one device queues each change for all at once)
    with Watcher(root, exclude=[]) as witness:
        witness.sync(30)
    w.stop()
    iterating.join()
    paths.update(e.path for e in w.read(0))
    names = {p[len(root) + 1:] for p in paths}
    # the witness's cookie, which only a filter that tells processes leaves out of w
    report(sorted(n for n in names if not n.startswith(".dirwake-sync-")))
    child.kill()
    child.wait()
"""


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "options, with_pids",
    [
        ({}, {"by-self", "by-child"}),
        ({"ignore_self": True}, {"by-child"}),
        ({"ignore_self": "tree"}, set()),
        ({"only_pids": [1]}, set()),
        ({"ignore_pids": [1]}, {"by-self", "by-child"}),
    ],
)
def test_filters_by_process(tmp_path, backend, options, with_pids):
    import json

    backend_or_skip(backend, tmp_path)
    seen = run(FILTERED, tmp_path, json.dumps(options), backend=backend)
    # without pids a filter cannot tell, and leaves nothing out
    assert set(seen) == (with_pids if backend == "fanotify" else {"by-self", "by-child"})


# -- on scripted events: a move the device names late, the reads while a batch gathers, and
# -- the batches' timing and ending -----------------------------------------------------------


def write(path):
    return R.block(R.record(R.WRITE, path))


@pytest.mark.parametrize("write_first", [True, False], ids=["write-mv", "mv-write"])
def test_a_write_named_by_a_moved_directorys_old_path(simdev, tmp_path, write_first):
    # mv a b, and a write of a/f the device queued before it followed the move: the iterator
    # hands it out as the device named it, a batch under the path it has now
    root = str(tmp_path)
    os.makedirs(root + "/a/sub")
    for name in ("a/f", "a/sub/g"):
        open(os.path.join(root, name), "w").close()
    rename = R.record2(R.RENAME, root + "/a", root + "/b")
    written = R.record(R.WRITE, root + "/a/f", pid=5)
    moved = Event(Kind.RENAME | Kind.DIR, R.DEFAULT_PID, root + "/b", root + "/a")
    stale = Event(Kind.WRITE, 5, root + "/a/f")
    found = [Event(Kind.WRITE, 0, root + "/b/f"), Event(Kind.WRITE, 0, root + "/b/sub/g")]
    with Watcher(root, recursive=True, exclude=[]) as w:
        os.rename(root + "/a", root + "/b")
        simdev.queue_block(R.block(*([written, rename] if write_first else [rename, written])))
        events = w.read(0)
    assert events == ([stale, moved] + found if write_first else [moved] + found + [stale])
    assert [e.synthetic for e in events] == [e in found for e in events]

    os.rename(root + "/b", root + "/a")
    simdev.reset()
    with Watcher(root, recursive=True, exclude=[]) as w:
        os.rename(root + "/a", root + "/b")
        simdev.queue_block(R.block(*([written, rename] if write_first else [rename, written])))
        batch = next(w.batches(debounce=0, max_wait=0))
    assert {p: (c.action, c.prev_path, c.pids) for p, c in batch.items()} == {
        root + "/b": (Action.MOVED, root + "/a", (R.DEFAULT_PID,)),
        root + "/b/f": (Action.MODIFIED, None, (5,)),
    }


def test_each_read_is_folded_before_the_next_while_a_batch_gathers(simdev, tmp_path, monkeypatch):
    # A writer that writes while the package works: each step of the fold lets the next block
    # in. Folded as they come, the blocks are read one by one within one batch, each folded
    # before the next is read; held until the batch is due, the reads would stop at the first
    # block and the fold of the whole batch would come only then.
    root = str(tmp_path)
    blocks = [
        R.block(
            *(
                R.record(R.CHMOD if k % 2 else R.WRITE, "%s/f%d-%d" % (root, n, k))
                for k in range(50)
            )
        )
        for n in range(5)
    ]
    folded = []
    fold_step = _batch._loop
    with Watcher(root, exclude=[]) as w:

        def writer_behind(state, events):
            fold_step(state, events)
            folded.append(len(events))
            if len(folded) < len(blocks):
                simdev.queue_block(blocks[len(folded)])
            else:
                w.stop()

        monkeypatch.setattr(_batch, "_loop", writer_behind)
        simdev.queue_block(blocks[0])
        batches = list(w.batches(debounce=2, max_wait=4))
    assert folded == [50] * len(blocks)
    assert [len(batch) for batch in batches] == [50 * len(blocks)]


def test_the_device_is_read_while_a_batch_of_many_paths_is_made(simdev, tmp_path, monkeypatch):
    # Making the changes of many paths takes a while: the device is read between its steps,
    # so that what a writer adds meanwhile waits no longer than a step, for the next batch.
    root = str(tmp_path)
    monkeypatch.setattr(_batch, "BUILD_STEP", 10)
    many = R.block(*(R.record(R.WRITE, "%s/f%d" % (root, n)) for n in range(50)))
    with Watcher(root, exclude=[]) as w:
        read_ahead = w._read_ahead
        unread = []

        def written_meanwhile():
            if not unread:
                simdev.queue_block(write(root + "/later"))
            unread.append(simdev.queued())
            read_ahead()

        w._read_ahead = written_meanwhile
        simdev.queue_block(many)
        it = w.batches(debounce=0, max_wait=0)
        assert len(next(it)) == 50
        assert unread == [1, 0, 0, 0, 0] and simdev.queued() == 0
        assert list(next(it)) == [root + "/later"]


def test_a_batch_ends_after_a_quiet_spell_or_at_the_longest_wait(simdev, tmp_path):
    root = str(tmp_path)
    with Watcher(root, exclude=[]) as w:
        wait = w._device.wait

        def never_quiet(timeout_ms):
            # a write before each wait: whatever the load, the device is never quiet for 0.1 s
            simdev.queue_block(write(root + "/busy"))
            return wait(timeout_ms)

        start = time.monotonic()
        simdev.queue_block(write(root + "/first"))
        w._device.wait = never_quiet
        try:
            batch = next(w.batches(debounce=0.1, max_wait=0.3))
        finally:
            w._device.wait = wait
        took = time.monotonic() - start
        assert set(batch) == {root + "/first", root + "/busy"}
        assert 0.3 <= took < 30  # the longest wait ended it: no quiet spell ever came
        w.read(0)  # what was queued after the batch was handed over
        it = w.batches(debounce=0.05, max_wait=10)
        simdev.queue_block(write(root + "/alone"))
        assert list(next(it)) == [root + "/alone"]


def test_stop_hands_over_what_was_gathered_then_ends(simdev, tmp_path):
    root = str(tmp_path)
    with Watcher(root, exclude=[]) as w:
        simdev.queue_block(write(root + "/f"))
        simdev.queue_error(R.EXFULL)
        wait = w._device.wait

        def stop_in_the_quiet_spell(timeout_ms):
            if timeout_ms and simdev.queued() == 0:  # all read: the debounce's wait
                w.stop()
            return wait(timeout_ms)

        w._device.wait = stop_in_the_quiet_spell
        batches = list(w.batches(debounce=30, max_wait=60))
    assert len(batches) == 1 and batches[0].overflow
    assert batches[0][root + "/f"].action is Action.MODIFIED


def test_a_read_error_comes_after_the_batch_gathered_before_it(simdev, tmp_path):
    root = str(tmp_path)
    with Watcher(root, exclude=[]) as w:
        simdev.queue_block(write(root + "/f"))
        simdev.queue_error(errno.EIO)
        it = w.batches(debounce=30, max_wait=60)
        assert list(next(it)) == [root + "/f"]
        with pytest.raises(OSError):
            next(it)


def test_async_batches(simdev, tmp_path):
    root = str(tmp_path)

    async def main():
        loop = asyncio.get_running_loop()
        loop.call_later(0.05, simdev.queue_block, write(root + "/a"))
        loop.call_later(0.1, simdev.queue_block, R.block(R.record(R.UNLINK, root + "/b")))
        async for batch in awatch_batches(root, debounce=0.2, max_wait=5, exclude=[]):
            return batch

    batch = asyncio.run(main())
    assert [(c.action, c.path) for c in batch.values()] == [
        (Action.DELETED, root + "/b"),
        (Action.MODIFIED, root + "/a"),
    ]


@pytest.mark.parametrize(
    "args, error",
    [
        ({"debounce": -1}, ValueError),
        ({"max_wait": "1"}, TypeError),
        ({"debounce": float("nan")}, ValueError),
        ({"debounce": True}, TypeError),
    ],
)
def test_bad_times(simdev, args, error):
    with Watcher() as w, pytest.raises(error):
        w.batches(**args)


@pytest.mark.parametrize(
    "options, error",
    [
        ({"ignore_pids": "12"}, TypeError),
        ({"ignore_pids": 12}, TypeError),
        ({"ignore_pids": [0]}, ValueError),
        ({"only_pids": [True]}, TypeError),
        ({"only_pids": ["1"]}, TypeError),
        ({"ignore_self": "yes"}, ValueError),
        ({"ignore_self": 1}, ValueError),
    ],
)
def test_bad_process_filters_open_nothing(simdev, options, error):
    with pytest.raises(error):
        Watcher(**options)
    assert simdev.open_count() == 0

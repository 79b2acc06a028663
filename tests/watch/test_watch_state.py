"""Kept tree states on real temporary trees: what changed while no watcher ran, or while an
overflow lost events, comes back as synthetic events; state files that can't be used are
refused."""

import asyncio
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import time
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from dirwake_simdev import records as R
from dirwake_watch import Action, Event, Kind, Watcher, awatch, awatch_batches
from watch_tree import tree


@pytest.fixture
def root(tmp_path):
    made = tmp_path / "tree"
    made.mkdir()
    return str(made)


def restart(root, state, kinds=Kind.ALL, **options):
    """The synthetic events a watcher started on the kept state hands out first."""
    with Watcher(root, kinds=kinds, recursive=True, state=state, **options) as w:
        events = w.read(0)
    assert all(e.synthetic and e.pid == 0 for e in events)
    return [
        (
            e.kind,
            os.path.relpath(e.path, root),
            e.prev_path and os.path.relpath(e.prev_path, root)
            if e.kind & Kind.RENAME
            else e.prev_path,
        )
        for e in events
    ]


def move(root, old, new):
    os.rename(os.path.join(root, old), os.path.join(root, new))


D = Kind.DIR
CHANGES = [
    ("a file made", [], lambda r: tree(r, "new"), [(Kind.WRITE, "new", None)]),
    (
        "a directory made, with a file",
        [],
        lambda r: tree(r, "d/f"),
        [(Kind.MKDIR | D, "d", None), (Kind.WRITE, "d/f", None)],
    ),
    ("a link made", ["d/"], lambda r: tree(r, "l -> d"), [(Kind.SYMLINK | D, "l", "d")]),
    ("a file removed", ["f"], lambda r: os.unlink(r + "/f"), [(Kind.UNLINK, "f", None)]),
    (
        "a tree removed",
        ["d/e/f"],
        lambda r: shutil.rmtree(r + "/d"),
        [(Kind.UNLINK, "d/e/f", None), (Kind.RMDIR | D, "d/e", None), (Kind.RMDIR | D, "d", None)],
    ),
    (
        "a file renamed in its directory",
        ["d/f"],
        lambda r: move(r, "d/f", "d/g"),
        [(Kind.RENAME, "d/g", "d/f")],
    ),
    (
        "a file moved to another directory",
        ["d/f", "e/"],
        lambda r: move(r, "d/f", "e/f"),
        [(Kind.RENAME, "e/f", "d/f")],
    ),
    (
        "a directory moved, its contents with it",
        ["d/x/f", "e/"],
        lambda r: move(r, "d", "e/d2"),
        [(Kind.RENAME | D, "e/d2", "d")],
    ),
    (
        "a moved directory's file renamed too",
        ["d/f", "e/"],
        lambda r: (move(r, "d", "e/d"), move(r, "e/d/f", "e/d/g")),
        [(Kind.RENAME | D, "e/d", "d"), (Kind.RENAME, "e/d/g", "e/d/f")],
    ),
    (
        "a chain of renames",
        ["a", "b"],
        lambda r: (move(r, "b", "c"), move(r, "a", "b")),
        [(Kind.RENAME, "c", "b"), (Kind.RENAME, "b", "a")],
    ),
    (
        "two names swapped",
        ["a", "b"],
        lambda r: (move(r, "a", "t"), move(r, "b", "a"), move(r, "t", "b")),
        [(Kind.UNLINK, "b", None), (Kind.RENAME, "b", "a"), (Kind.WRITE, "a", None)],
    ),
    (
        "a file renamed over another",
        ["a", "b"],
        lambda r: move(r, "a", "b"),
        [(Kind.UNLINK, "b", None), (Kind.RENAME, "b", "a")],
    ),
    (
        "a directory replaced by a file",
        ["d/f"],
        lambda r: (shutil.rmtree(r + "/d"), tree(r, "d")),
        [(Kind.UNLINK, "d/f", None), (Kind.RMDIR | D, "d", None), (Kind.WRITE, "d", None)],
    ),
    (
        "a file written",
        ["f"],
        lambda r: open(r + "/f", "a").write("more"),
        [(Kind.WRITE, "f", None)],
    ),
    ("a file cut short", ["f"], lambda r: os.truncate(r + "/f", 3), [(Kind.TRUNCATE, "f", None)]),
    ("a mode changed", ["d/"], lambda r: os.chmod(r + "/d", 0o700), [(Kind.CHMOD | D, "d", None)]),
    (
        "an owner changed",
        ["f"],
        lambda r: os.chown(r + "/f", 4321, 4321),
        [(Kind.CHOWN, "f", None)],
    ),
    # a file moved, then changed, looks like a new file given a removed one's inode
    (
        "a file moved and written",
        ["f", "d/"],
        lambda r: (move(r, "f", "d/f"), open(r + "/d/f", "a").write("more")),
        [(Kind.UNLINK, "f", None), (Kind.WRITE, "d/f", None)],
    ),
    (
        "a file moved and its mode changed",
        ["f", "d/"],
        lambda r: (move(r, "f", "d/f"), os.chmod(r + "/d/f", 0o604)),
        [(Kind.RENAME, "d/f", "f"), (Kind.CHMOD, "d/f", None)],
    ),
    (
        "a directory's time set",
        ["d/"],
        lambda r: os.utime(r + "/d", ns=(1, 10**18)),
        [(Kind.CHTIME | D, "d", None)],
    ),
    (
        "a hard link made elsewhere",
        ["f"],
        lambda r: os.link(r + "/f", r + "/../outside"),
        [(Kind.CHTIME, "f", None)],
    ),
]


NEEDS_ROOT = pytest.mark.skipif(
    os.geteuid() != 0, reason="giving a file to another user needs root"
)


@pytest.mark.parametrize(
    "made, change, expected",
    [
        pytest.param(*c[1:], id=c[0], marks=[NEEDS_ROOT] if c[0] == "an owner changed" else [])
        for c in CHANGES
    ],
)
def test_changes_made_while_no_watcher_ran(simdev, root, state, made, change, expected):
    tree(root, *made)
    assert restart(root, state) == []  # no state yet: nothing to compare with
    change(root)
    assert restart(root, state) == expected
    assert restart(root, state) == []  # the state was saved as the tree is now


# Kinds that leave out TRUNCATE still see a file cut short, as a write.
@pytest.mark.parametrize(
    "kinds, cut", [(Kind.DEFAULT, Kind.TRUNCATE), (Kind.MKDIR | Kind.WRITE, Kind.WRITE)]
)
def test_synthetic_events_are_events_and_pass_the_filters(simdev, root, state, kinds, cut):
    tree(root, "keep.txt", "skip.swp", "shrinks")
    restart(root, state, exclude=["*.swp"])
    tree(root, "d/", "keep.txt", "skip.swp")
    os.truncate(root + "/shrinks", 1)
    with Watcher(root, kinds=kinds, recursive=True, exclude=["*.swp"], state=state) as w:
        events = w.read(0)
    assert events == [
        Event(Kind.MKDIR | Kind.DIR, 0, root + "/d"),
        Event(Kind.WRITE, 0, root + "/keep.txt"),
        Event(cut, 0, root + "/shrinks"),
    ]
    kind, pid, path, prev_path = events[0]
    assert events[0].synthetic and not Event(kind, pid, path, prev_path).synthetic
    assert "synthetic" in repr(events[0]).lower()


def test_synthetic_events_are_batched_like_any_others(simdev, root, state):
    tree(root, "old", "gone", "d/")
    restart(root, state)
    move(root, "old", "new")
    os.unlink(root + "/gone")
    tree(root, "d/made")
    with Watcher(root, recursive=True, state=state) as w:
        batch = next(iter(w.batches(debounce=0.01, max_wait=0.05)))
    assert not batch.overflow
    assert {
        path: (change.action, change.prev_path)
        for path, change in batch.items()
        if change.action is not Action.MODIFIED
    } == {
        root + "/new": (Action.MOVED, root + "/old"),
        root + "/gone": (Action.DELETED, None),
        root + "/d/made": (Action.CREATED, None),  # the state knows it was not there
    }
    # a file's making shows as a write
    assert batch[root + "/d/made"].kinds == Kind.WRITE


async def first_event(root, state):
    async for event in awatch(root, kinds=Kind.ALL, recursive=True, state=state):
        return [(event.kind, os.path.relpath(event.path, root), event.synthetic)]


async def first_batch(root, state):
    async for batch in awatch_batches(
        root, debounce=0, kinds=Kind.ALL, recursive=True, state=state
    ):
        return [(c.action, os.path.relpath(c.path, root)) for c in batch.values()]


# A file's making shows as a write; a batch knows from the state that it is new.
@pytest.mark.parametrize(
    "helper, expected",
    [
        (first_event, [(Kind.WRITE, "new", True)]),
        (first_batch, [(Action.CREATED, "new")]),
    ],
    ids=["awatch", "awatch_batches"],
)
def test_the_asynchronous_helpers_keep_a_state_as_the_watcher_does(
    simdev, root, state, helper, expected
):
    restart(root, state)
    tree(root, "new")
    assert asyncio.run(helper(root, state)) == expected
    assert restart(root, state) == []  # the helper's watcher saved the state as it closed


def test_live_events_keep_the_state_and_unread_ones_are_found_again(simdev, root, state):
    tree(root, "a", "b")
    restart(root, state)
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
        tree(root, "a", "d/")
        os.unlink(root + "/b")
        simdev.queue_block(
            R.block(
                R.record(R.WRITE, root + "/a"),
                R.record(R.MKDIR, root + "/d"),
                R.record(R.UNLINK, root + "/b"),
            )
        )
        assert [e.path for e in w.read(0)] == [root + "/a", root + "/d", root + "/b"]
        # Changed, and its event read from the device but not handed out before close.
        os.chmod(root + "/a", 0o600)
        simdev.queue_block(R.block(R.record(R.CHMOD, root + "/a")))
    # d and b were settled; a kept its picture from before both of its changes
    assert restart(root, state) == [(Kind.WRITE, "a", None), (Kind.CHMOD, "a", None)]


def test_an_overflow_met_while_closing_leaves_its_changes_to_the_next_start(simdev, root, state):
    tree(root, "a")
    restart(root, state)
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
        tree(root, "a")
        simdev.queue_block(R.block(R.record(R.WRITE, root + "/a")))
        assert [e.path for e in w.read(0)] == [root + "/a"]
        os.chmod(root + "/a", 0o604)  # its event lost: the queue overflowed
        simdev.queue_error(R.EXFULL)
    assert restart(root, state) == [(Kind.WRITE, "a", None), (Kind.CHMOD, "a", None)]


def test_saved_while_reading_once_every_event_read_is_handed_out(simdev, root, state, monkeypatch):
    monkeypatch.setattr("dirwake_watch._state.SAVE_INTERVAL", 0.0)
    tree(root, "a")
    w = Watcher(root, kinds=Kind.ALL, recursive=True, state=state)
    try:
        assert not os.path.exists(state)  # nothing to save before anything was read
        tree(root, "b")
        simdev.queue_block(R.block(R.record(R.WRITE, root + "/b")))
        assert [e.path for e in w.read(0)] == [root + "/b"]
        assert w.read(0) == []  # waits, and saves first
        assert os.path.exists(state)
        # As if the process died here: a copy of the file is all that is left.
        crashed = state + ".copy"
        shutil.copyfile(state, crashed)
    finally:
        w.close()
    assert restart(root, crashed) == []


def test_a_save_that_is_due_reads_what_the_device_still_holds_first(
    simdev, root, state, monkeypatch
):
    tree(root, "a")
    restart(root, state)
    with open(state, "rb") as f:
        saved = f.read()
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
        tree(root, "a")
        simdev.queue_block(R.block(R.record(R.WRITE, root + "/a")))
        assert [e.path for e in w.read(0)] == [root + "/a"]
        os.chmod(root + "/a", 0o604)  # its event lost: the queue overflowed
        simdev.queue_error(R.EXFULL)
        monkeypatch.setattr("dirwake_watch._state.SAVE_INTERVAL", 1000.0)
        w._keeper.due = time.monotonic()  # due now, not overdue
        events = w.read(0)
        # the overflow was read before anything was looked at again: its change is found
        assert events == [
            Event(Kind.OVERFLOW, 0, ""),
            Event(Kind.WRITE, 0, root + "/a"),
            Event(Kind.CHMOD, 0, root + "/a"),
        ]
        with open(state, "rb") as f:
            assert f.read() == saved  # not saved while there was something to hand out


@pytest.mark.parametrize("recursive", [False, True])
def test_kinds_only_the_state_needs_keep_it_but_are_not_handed_out(simdev, root, state, recursive):
    tree(root, "f")
    with Watcher(root, kinds=Kind.WRITE, recursive=recursive, state=state) as w:
        device_kinds = {
            r.m_events
            for r in simdev.requests()
            if r.id_request == R.ADD_WATCH and os.fsdecode(r.folder).startswith(root)
        }  # the tree's own, not the parent's for root's end
        assert device_kinds and all(k & Kind.CHMOD and k & Kind.UNLINK for k in device_kinds)
        os.chmod(root + "/f", 0o600)
        tree(root, "f")
        simdev.queue_block(R.block(R.record(R.CHMOD, root + "/f"), R.record(R.WRITE, root + "/f")))
        assert w.read(0) == [Event(Kind.WRITE, 1000, root + "/f")]
    with Watcher(root, kinds=Kind.ALL, recursive=recursive, state=state) as w:
        assert w.read(0) == []


def test_overflow_is_followed_by_the_changes_it_hid(simdev, root, state):
    tree(root, "old/f", "kept", "moved")
    restart(root, state)
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
        shutil.rmtree(root + "/old")
        tree(root, "new/g")
        move(root, "moved", "new/moved")
        simdev.queue_error(R.EXFULL)
        events = w.read(0)
        assert events[0] == Event(Kind.OVERFLOW, 0, "")
        assert [(e.kind, e.path, e.prev_path) for e in events[1:]] == [
            (Kind.UNLINK, root + "/old/f", None),
            (Kind.RMDIR | Kind.DIR, root + "/old", None),
            (Kind.MKDIR | Kind.DIR, root + "/new", None),
            (Kind.WRITE, root + "/new/g", None),
            (Kind.RENAME, root + "/new/moved", root + "/moved"),
        ]
        assert all(e.synthetic for e in events[1:])
    assert restart(root, state) == []


def _rewrite(path, edit):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    edit(data)
    with open(path, "wb") as f:
        f.write(data)


def _with_checksum(data):
    """Sets the header's length and checksum for the body as it now is (after the magic and
    the u32 format version, a u64 length and a u32 checksum)."""
    head = data.index(b"\n\0") + 2 + 4
    body = bytes(data[head + 12 :])
    data[head : head + 12] = struct.pack("<QI", len(body), zlib.crc32(body))


def _name_with_a_slash(data):
    # The name g made "/" in a body otherwise well formed. The names follow the header, the
    # tree's head (seven u32), the root's path and two u32 per directory.
    head = data.index(b"\n\0") + 2 + 16
    _, root_size, directories = struct.unpack_from("<3I", data, head)
    at = data.index(b"\0g", head + 28 + root_size + 8 * directories)
    data[at + 1] = ord("/")
    _with_checksum(data)


DAMAGE = [
    ("cut short", lambda d: d.__delitem__(slice(len(d) // 2, None)), "is damaged"),
    ("a byte flipped", lambda d: d.__setitem__(len(d) - 5, d[len(d) - 5] ^ 1), "is damaged"),
    ("empty", lambda d: d.clear(), "not a dirwake_watch state file"),
    (
        "another file",
        lambda d: d.__setitem__(slice(None), b"{}\n" * 20),
        "not a dirwake_watch state file",
    ),
    ("a later version", lambda d: d.__setitem__(d.index(b"\n\0") + 2, 9), "format version 9"),
    ("a malformed entry, checksum right", _name_with_a_slash, "is damaged: an entry's name"),
]


@pytest.mark.parametrize("damage, message", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
def test_a_state_file_that_cannot_be_used_is_refused_and_left_alone(
    simdev, root, state, damage, message
):
    tree(root, "d/f", "g")
    restart(root, state)
    _rewrite(state, damage)
    with open(state, "rb") as f:
        before = f.read()
    with pytest.raises(ValueError, match=message) as raised:
        Watcher(root, recursive=True, state=state)
    assert state in str(raised.value)
    assert simdev.open_count() == 0
    with open(state, "rb") as f:
        assert f.read() == before


@pytest.mark.parametrize(
    "other",
    [
        lambda root: dict(path=root + "/d", recursive=True),
        lambda root: dict(path=root, recursive=False),
    ],
)
def test_a_state_of_another_tree_is_refused(simdev, root, state, other):
    tree(root, "d/f")
    restart(root, state)
    options = other(root)
    with pytest.raises(ValueError, match="keeps the state of other trees"):
        Watcher(options["path"], recursive=options["recursive"], state=state)
    assert simdev.open_count() == 0


def test_trees_added_after_the_start_are_compared_as_they_are_added(simdev, root, state):
    tree(root, "a/", "b/")
    with Watcher(state=state) as w:
        w.add(root + "/a", Kind.ALL, recursive=True)
        w.add(root + "/b", Kind.ALL, recursive=True)
        tree(root, "b/early")
        w.add(root + "/b", Kind.WRITE, recursive=True)  # again: the tree stays as known
        assert w.read(0) == []
    tree(root, "a/new", "b/new")
    with Watcher(state=state) as w:
        w.add(root + "/b", Kind.ALL, recursive=True)
        assert w.read(0) == [
            Event(Kind.WRITE, 0, root + "/b/early"),
            Event(Kind.WRITE, 0, root + "/b/new"),
        ]
        with pytest.raises(ValueError, match="keeps the state of other trees"):
            w.add(root + "/a")  # kept as a recursive tree
        assert w.paths == (root + "/b",)
    # a tree the file kept but that was not added again is not kept any more
    assert restart(root + "/b", state) == []


def test_the_state_file_is_replaced_whole(simdev, root, state, monkeypatch):
    tree(root, "f")
    restart(root, state)
    with open(state, "rb") as f:
        before = f.read()
    w = Watcher(root, recursive=True, state=state)
    tree(root, "g")

    def full(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full)
    with pytest.raises(OSError, match="No space"):
        w.close()
    monkeypatch.undo()
    assert w.closed and simdev.open_count() == 0
    with open(state, "rb") as f:
        assert f.read() == before
    # nothing half-written is left beside it (the lock file stays)
    assert sorted(os.listdir(os.path.dirname(state))) == sorted(
        [os.path.basename(root), os.path.basename(state), ".tree.state.lock"]
    )


# -- any changes, against a plain model of the tree -------------------------------------------


def facts(path):
    """What the model keeps of an entry. A directory's times and size move with its entries,
    which are reported themselves, so the model leaves them out."""
    s = os.lstat(path)
    kind = stat.S_IFMT(s.st_mode)
    is_dir = kind == stat.S_IFDIR
    return {
        "kind": kind,
        "inode": s.st_ino,
        "mode": stat.S_IMODE(s.st_mode),
        "owner": (s.st_uid, s.st_gid),
        "size": None if is_dir else s.st_size,
        "mtime": None if is_dir else s.st_mtime_ns,
        "target": os.readlink(path) if kind == stat.S_IFLNK else None,
    }


def model(root):
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            found[path] = facts(path)
    return found


def apply(known, root, events):
    """Applies events to the model one after another, each where the ones before it left the
    tree; what an event does not say is read from the tree (as the watcher's upkeep does)."""
    for event in events:
        kind, path = event.kind, event.path
        parent = os.path.dirname(path)
        assert parent == root or known.get(parent, {}).get("kind") == stat.S_IFDIR, event
        if kind & Kind.RENAME:
            assert event.prev_path in known and path not in known, event
            prefix = event.prev_path + "/"
            for old in sorted(p for p in known if p == event.prev_path or p.startswith(prefix)):
                known[path + old[len(event.prev_path) :]] = known.pop(old)
        elif kind & (Kind.UNLINK | Kind.RMDIR):
            assert path in known and not any(p.startswith(path + "/") for p in known), event
            assert (known.pop(path)["kind"] == stat.S_IFDIR) == bool(kind & Kind.RMDIR), event
        elif path not in known:
            assert kind & (Kind.WRITE | Kind.MKDIR | Kind.SYMLINK), event
            known[path] = facts(path)
            assert bool(kind & Kind.MKDIR) == (known[path]["kind"] == stat.S_IFDIR), event
        else:
            now = facts(path)
            fields = {
                Kind.WRITE: ("size", "mtime"),
                Kind.TRUNCATE: ("size", "mtime"),
                Kind.CHMOD: ("mode",),
                Kind.CHOWN: ("owner",),
                Kind.CHTIME: ("mtime",),
            }
            assert any(kind & k for k in fields), event
            for k, names in fields.items():
                if kind & k:
                    known[path].update({n: now[n] for n in names})
    return known


# The emulated arm64 stage runs fewer (see tests/test_reader_property.py).
EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "60"))
# Few names, so that steps meet: renames land on taken names, in and out of directories.
NAMES = st.sampled_from(["a", "b", "c", "a/a", "a/b", "b/a", "b/c", "a/a/a"])
ACTIONS = st.sampled_from(
    [
        "file",
        "dir",
        "link",
        "write",
        "cut",
        "mode",
        "owner",
        "remove",
        "rename",
        "rename",
        "rename",
        "hardlink",
    ]
)
STEPS = st.lists(st.tuples(ACTIONS, NAMES, NAMES), max_size=15)
BASE = ("a/a/", "a/b", "b/a", "b/c/", "c")


def change(root, action, name, other):
    path, there = os.path.join(root, name), os.path.join(root, other)
    try:
        if action == "file":
            with open(path, "x") as f:
                f.write("x" * len(other))
        elif action == "dir":
            os.mkdir(path)
        elif action == "link":
            os.symlink(other, path)
        elif action == "write" and os.path.isfile(path) and not os.path.islink(path):
            with open(path, "a") as f:
                f.write("more")
        elif action == "cut" and os.path.isfile(path) and not os.path.islink(path):
            os.truncate(path, 1)
        elif action == "mode" and not os.path.islink(path):
            os.chmod(path, 0o700 if len(other) % 2 else 0o644)
        elif action == "owner":
            os.chown(path, len(other), 7, follow_symlinks=False)
        elif action == "remove":
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        elif action == "rename":
            os.rename(path, there)
        elif action == "hardlink" and not os.path.isdir(path):
            os.link(path, there, follow_symlinks=False)
    except OSError:
        pass  # the step does not apply to the tree as it is: it changes nothing


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(before=STEPS, after=STEPS)
def test_applying_the_reported_events_to_the_old_tree_gives_the_new_one(
    simdev_loaded, tmp_path_factory, before, after
):
    simdev_loaded.reset()
    base = str(tmp_path_factory.mktemp("prop"))
    root, state = os.path.join(base, "tree"), os.path.join(base, "state")
    os.mkdir(root)
    tree(root, *BASE)
    for step in before:
        change(root, *step)
    with Watcher(root, recursive=True, state=state):
        pass
    known = model(root)
    for step in after:
        change(root, *step)
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
        events = w.read(0)
    assert apply(known, root, events) == model(root), events
    shutil.rmtree(base)


# -- under the mirroring device: real events, a real overflow ---------------------------------

MIRRORED = r"""
import json, os, sys
import dirwake_simdev
from dirwake_watch import Kind, Watcher
root, state, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
with Watcher(root, kinds=Kind.ALL, recursive=True, state=state) as w:
    print(json.dumps([[e.kind.names(), e.path, e.prev_path, e.synthetic] for e in w.read(0)]))
    for n in range(count):  # more changes than the device queues unread: it overflows
        with open(os.path.join(root, "burst-%04d" % n), "w") as f:
            f.write("x")
    if count:
        # A loaded machine's mirror takes more records per item from the kernel and may stay
        # under the device's limit: an overflow report read first makes the device drop what
        # it holds, as a real overflow does.
        dirwake_simdev.queue_error(54)
    events = []
    while count and not any(os.path.basename(e.path) == "burst-%04d" % (count - 1) for e in events):
        events.extend(w.read(5))
    print(json.dumps([[e.kind.names(), e.path, e.prev_path, e.synthetic] for e in events]))
"""


def mirrored(root, state, count):
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            "-c",
            MIRRORED,
            root,
            state,
            str(count),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_mirror_mode_restart_and_an_overflow_forced_with_a_burst(root, state):
    tree(root, "d/f", "g")
    mirrored(root, state, 0)
    move(root, "d", "d2")
    os.unlink(root + "/g")
    started, burst = mirrored(root, state, 1500)
    assert started == [
        [["UNLINK"], root + "/g", None, True],
        [["RENAME", "DIR"], root + "/d2", root + "/d", True],
    ]
    overflow = [n for n, e in enumerate(burst) if e[0] == ["OVERFLOW"]]
    assert overflow, "1500 unread changes did not overflow the device's queue"
    # every file of the burst is reported: live before the overflow, or found after it
    made = {e[1] for e in burst if "WRITE" in e[0]}
    assert made == {"%s/burst-%04d" % (root, n) for n in range(1500)}
    # what the overflow hid is found by the comparison that follows it
    seen_live = {e[1] for e in burst[: overflow[0]]}
    found = [e for e in burst[overflow[0] + 1 :] if e[1] not in seen_live and e[3]]
    assert made - seen_live <= {e[1] for e in found}
    assert mirrored(root, state, 0) == [[], []]

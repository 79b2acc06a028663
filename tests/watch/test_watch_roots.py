"""The end of a directory given to the watcher (removed, moved away, replaced), told by the
watch of its parent: in mirror mode on real trees, and with the device's events scripted."""

import asyncio
import errno
import os
import threading

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher
from watch_mirror import BACKENDS, backend_or_skip, run

ROOT_KINDS = Kind.RMDIR | Kind.RENAME | Kind.UNLINK
ENDED = int(Kind.RMDIR | Kind.DIR)

# How the root goes, run in the child with top, parent and root bound.
ENDS = {
    "rmdir": "os.rmdir(root)",
    "moved out of sight": "os.rename(root, os.path.join(top, 'away'))",
    "renamed in its parent": "os.rename(root, root + '-moved')",
    "removed and made again": "os.rmdir(root); os.mkdir(root)",
    "another moved over it": "os.mkdir(root + '-new'); os.rename(root + '-new', root)",
    "a link given as the root, removed": "os.unlink(root)",
}


@pytest.mark.parametrize("how", sorted(ENDS))
@pytest.mark.parametrize("backend", BACKENDS)
def test_the_end_of_a_root_wakes_a_select_on_fileno(backend, tmp_path, how):
    backend_or_skip(backend, tmp_path)
    body = r"""
import select
from dirwake_watch import Kind, Watcher

top, how, end = sys.argv[1], sys.argv[2], sys.argv[3]
parent = os.path.join(top, "p")
root = os.path.join(parent, "root")
if how.startswith("a link"):
    os.makedirs(os.path.join(top, "target"))
    os.mkdir(parent)
    os.symlink(os.path.join(top, "target"), root)
else:
    os.makedirs(root)
with Watcher(root, kinds=Kind.ALL) as w:
    # What else happens in the parent is not handed out.
    sibling = os.path.join(parent, "sibling")
    os.mkdir(sibling)
    os.rename(sibling, sibling + "-moved")
    os.rmdir(sibling + "-moved")
    open(os.path.join(parent, "f"), "w").close()
    os.unlink(os.path.join(parent, "f"))
    w.sync(30)
    quiet = w.read(0)
    exec(end)
    readable = select.select([w.fileno()], [], [], 60)[0] != []
    events = w.read(0)
    report({"quiet": quiet, "readable": readable, "paths": list(w.paths),
            "events": [[int(e.kind), e.pid, e.path] for e in events], "root": root})
"""
    seen = run(body, tmp_path, how, ENDS[how], backend=backend)
    assert seen["quiet"] == []
    assert seen["readable"]
    assert seen["events"] == [[ENDED, 0, seen["root"]]]
    assert seen["paths"] == []


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_watched_parent_is_seen_as_asked_for_and_its_root_end_comes_after(backend, tmp_path):
    backend_or_skip(backend, tmp_path)
    body = r"""
from dirwake_watch import Kind, Watcher

parent = sys.argv[1]
root = os.path.join(parent, "root")
os.mkdir(root)
seen = []
for kinds in (Kind.UNLINK, Kind.RMDIR | Kind.UNLINK):  # UNLINK: sync's cookie
    os.makedirs(root, exist_ok=True)
    with Watcher(parent, kinds=kinds) as w:
        w.add(root, Kind.WRITE)
        os.mkdir(os.path.join(parent, "d"))
        os.rename(os.path.join(parent, "d"), os.path.join(parent, "e"))
        os.rmdir(os.path.join(parent, "e"))
        with open(os.path.join(parent, "f"), "w") as f:
            f.write("x")
        os.unlink(os.path.join(parent, "f"))
        os.rmdir(root)
        w.sync(30)
        seen.append([["|".join(e.kind.names()), e.path[len(parent):]] for e in w.read(0)])
        seen.append(list(w.paths))
report(seen)
"""
    parent = str(tmp_path)
    assert run(body, parent, backend=backend) == [
        [["UNLINK", "/f"], ["RMDIR|DIR", "/root"]],
        [parent],
        [["RMDIR|DIR", "/e"], ["UNLINK", "/f"], ["RMDIR|DIR", "/root"], ["RMDIR|DIR", "/root"]],
        [parent],
    ]


def adds(simdev):
    """The watch requests so far: (directory, kinds), and (directory, None) for a removal."""
    return [
        (
            os.fsdecode(r.folder),
            Kind(r.m_events) if r.id_request == R.ADD_WATCH else None,
        )
        for r in simdev.requests()
        if r.id_request in (R.ADD_WATCH, R.REMOVE_WATCH)
    ]


def test_the_parents_watch_is_merged_with_its_own_and_given_back(simdev, tmp_path):
    parent, root = str(tmp_path), str(tmp_path / "root")
    os.mkdir(root)
    with Watcher(parent, kinds=Kind.WRITE) as w:
        w.add(root, Kind.WRITE)
        assert adds(simdev)[-2:] == [(root, Kind.WRITE), (parent, Kind.WRITE | ROOT_KINDS)]
        # What the root's end needs of the parent is not handed out; its own kinds are.
        simdev.queue_block(
            R.block(
                R.record(R.RMDIR, parent + "/d"),
                R.record2(R.RENAME, parent + "/a", parent + "/b"),
                R.record(R.UNLINK, parent + "/f"),
                R.record(R.WRITE, parent + "/f"),
            )
        )
        assert w.read(0) == [Event(Kind.WRITE, 1000, parent + "/f")]
        above = os.path.dirname(parent)  # watched for the parent's own end, until now
        w.remove(parent)  # watched for the root alone now
        assert adds(simdev)[-2:] == [(parent, ROOT_KINDS), (above, None)]
        simdev.queue_block(R.block(R.record(R.WRITE, parent + "/f")))
        assert w.read(0) == []
        w.add(parent, Kind.WRITE)
        assert adds(simdev)[-2:] == [(parent, Kind.WRITE | ROOT_KINDS), (above, ROOT_KINDS)]
        w.remove(root)
        assert adds(simdev)[-2:] == [(root, None), (parent, Kind.WRITE)]


def test_the_last_root_of_a_parent_takes_its_watch_along(simdev, tmp_path):
    one, two = str(tmp_path / "one"), str(tmp_path / "two")
    os.mkdir(one)
    os.mkdir(two)
    parent = str(tmp_path)
    with Watcher(one, two) as w:
        assert [a for a in adds(simdev) if a[0] == parent] == [(parent, ROOT_KINDS)]
        os.rmdir(one)
        simdev.queue_block(
            R.block(R.record(R.RMDIR, one, pid=7), R.record(R.UNLINK, parent + "/x"))
        )
        assert w.read(0) == [Event(Kind.RMDIR | Kind.DIR, 0, one)]
        assert w.paths == (two,)
        os.rename(two, two + "-moved")
        simdev.queue_block(
            R.block(
                R.record2(R.RENAME, two, two + "-moved"),
                # queued before the parent's watch was dropped: left out all the same
                R.record(R.UNLINK, parent + "/y"),
            )
        )
        assert w.read(0) == [Event(Kind.RMDIR | Kind.DIR, 0, two)]
        assert adds(simdev)[-1] == (parent, None)


def test_a_root_the_process_filter_leaves_out_the_end_of_is_reported(simdev, tmp_path):
    root = str(tmp_path / "root")
    os.mkdir(root)
    with Watcher(root, ignore_self=True) as w:
        os.rmdir(root)
        simdev.queue_block(R.block(R.record(R.RMDIR, root, pid=os.getpid())))
        assert w.read(0) == [Event(Kind.RMDIR | Kind.DIR, 0, root)]


@pytest.fixture
def refused_parent(monkeypatch, tmp_path):
    """Watchers made while this is active cannot watch tmp_path itself."""
    from dirwake_watch import _device

    add_watch = _device.Device.add_watch

    def refusing(device, directory, mask, given):
        if directory == str(tmp_path):
            raise PermissionError(errno.EACCES, "refused", given)
        add_watch(device, directory, mask, given)

    monkeypatch.setattr(_device.Device, "add_watch", refusing)


@pytest.mark.parametrize("case", ["parent refused", "a link given as the root"])
def test_a_root_no_event_tells_the_end_of_is_looked_at_when_a_read_returns(
    simdev, tmp_path, request, case
):
    root, other = str(tmp_path / "root"), str(tmp_path / "other")
    os.mkdir(other)
    if case == "parent refused":
        request.getfixturevalue("refused_parent")
        os.mkdir(root)
    else:
        os.mkdir(str(tmp_path / "target"))
        os.symlink(str(tmp_path / "target"), root)
    with Watcher(root, other, kinds=Kind.WRITE) as w:
        if case == "parent refused":
            os.rmdir(root)
        else:
            os.rmdir(str(tmp_path / "target"))  # the link stays: no event of the parent
        simdev.queue_block(R.block(R.record(R.WRITE, other + "/f")))
        # read(None) returns with the event: no time-out ran out.
        assert w.read(None) == [
            Event(Kind.WRITE, 1000, other + "/f"),
            Event(Kind.RMDIR | Kind.DIR, 0, root),
        ]
        assert w.paths == (other,)


def test_a_root_of_a_parent_moved_away_is_found_after_an_overflow(simdev, tmp_path):
    parent = tmp_path / "p"
    root = str(parent / "root")
    os.makedirs(root)
    with Watcher(root) as w:
        os.rename(str(parent), str(tmp_path / "q"))  # no event of the root's parent
        simdev.queue_error(R.EXFULL)
        simdev.queue_block(R.block(R.record(R.WRITE, root + "/f")))
        events = w.read(None)
        assert events[:2] == [Event(Kind.OVERFLOW, 0, ""), Event(Kind.RMDIR | Kind.DIR, 0, root)]


def noting_waits(w):
    """The time-outs of the watcher's waits on the device, as they are made; and a flag set
    at the first wait without one."""
    timeouts = []
    unlimited = threading.Event()
    wait = w._device.wait

    def noting(timeout_ms):
        timeouts.append(timeout_ms)
        if timeout_ms is None:
            unlimited.set()
        return wait(timeout_ms)

    w._device.wait = noting
    return timeouts, unlimited


@pytest.mark.parametrize("how", ["iterator", "read(None)"])
def test_an_idle_watcher_waits_without_a_time_out(simdev, tmp_path, how):
    os.mkdir(str(tmp_path / "root"))
    with Watcher(str(tmp_path / "root")) as w:
        timeouts, unlimited = noting_waits(w)
        got = []
        reader = threading.Thread(
            target=(lambda: got.extend(w)) if how == "iterator" else lambda: got.extend(w.read())
        )
        reader.start()
        try:
            assert unlimited.wait(30)
            assert timeouts == [None]
        finally:
            w.stop()
            reader.join(30)
        assert got == []


def test_an_idle_watcher_sets_no_timer_on_the_event_loop(simdev, tmp_path):
    os.mkdir(str(tmp_path / "root"))

    async def main():
        loop = asyncio.get_running_loop()
        timers = []
        call_later = loop.call_later
        loop.call_later = lambda *args, **kwargs: timers.append(args) or call_later(*args, **kwargs)
        with Watcher(str(tmp_path / "root")) as w:
            task = asyncio.ensure_future(w.__anext__())
            for _ in range(10_000):  # until the watcher awaits the device
                if w._waiters:
                    break
                await asyncio.sleep(0)
            assert timers == []
            w.stop()
            with pytest.raises(StopAsyncIteration):
                await task

    asyncio.run(main())


# A file given as a root, and what each change of it gives; then a write, which shows that it
# is still watched.
FILE_CHANGES = {
    "write": ("with open(path, 'a') as f: f.write('x')", [["WRITE", "f", None]]),
    "atomic replace": (
        "with open(path + '.tmp', 'w') as f: f.write('new')\nos.rename(path + '.tmp', path)",
        [["RENAME", "f", "f.tmp"]],
    ),
    "delete and re-create": (
        "os.unlink(path)\nwith open(path, 'w') as f: f.write('again')",
        [["UNLINK", "f", None], ["WRITE", "f", None]],
    ),
}


@pytest.mark.parametrize("change", sorted(FILE_CHANGES))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_file_is_watched_by_its_name(backend, tmp_path, change):
    backend_or_skip(backend, tmp_path)
    body = r"""
from dirwake_watch import Kind, Watcher

top, change = sys.argv[1], sys.argv[2]
path, sibling, cookies = (os.path.join(top, name) for name in ("f", "g", "cookies"))
for made in (path, sibling):
    with open(made, "w") as f:
        f.write("0")
os.mkdir(cookies)
seen = []
with Watcher(path, kinds=Kind.WRITE | Kind.RENAME | Kind.UNLINK) as w:
    w.add(cookies, Kind.UNLINK)  # for sync
    for _ in range(2):  # the same change again: it is still watched by its name
        exec(change)
        with open(sibling, "a") as f:  # a sibling's changes are not reported
            f.write("x")
        os.rename(sibling, sibling + ".old")
        os.rename(sibling + ".old", sibling)
        w.sync(30)
        seen.append([[e.kind.name, os.path.basename(e.path),
                      e.prev_path and os.path.basename(e.prev_path)] for e in w.read(0)])
    seen.append(list(w.paths))
report(seen)
"""
    action, expected = FILE_CHANGES[change]
    seen = run(body, tmp_path, action, backend=backend)
    assert seen == [expected, expected, [str(tmp_path / "f"), str(tmp_path / "cookies")]]


def test_a_file_and_its_directory_are_each_seen_as_asked_for(simdev, tmp_path):
    top = str(tmp_path)
    path = top + "/f"
    open(path, "w").close()
    with Watcher(top, kinds=Kind.UNLINK) as w:
        w.add(path, Kind.WRITE)
        assert adds(simdev)[-1] == (top, Kind.WRITE | Kind.UNLINK)
        simdev.queue_block(
            R.block(
                R.record(R.WRITE, top + "/g"),
                R.record(R.WRITE, path),
                R.record(R.UNLINK, top + "/g"),
            )
        )
        assert w.read(0) == [Event(Kind.WRITE, 1000, path), Event(Kind.UNLINK, 1000, top + "/g")]
        w.remove(path)
        assert adds(simdev)[-1] == (top, Kind.UNLINK)
        w.add(path, Kind.WRITE)
        w.remove(top)  # the file's own kinds are asked for alone now
        assert adds(simdev)[-2:] == [(top, Kind.WRITE), (os.path.dirname(top), None)]
        simdev.queue_block(R.block(R.record(R.UNLINK, top + "/g"), R.record(R.UNLINK, path)))
        assert w.read(0) == []
        assert w.paths == (path,)


def test_a_kept_state_refuses_a_file(simdev, tmp_path):
    path = str(tmp_path / "f")
    open(path, "w").close()
    with pytest.raises(NotADirectoryError):
        Watcher(path, state=str(tmp_path / "state"))

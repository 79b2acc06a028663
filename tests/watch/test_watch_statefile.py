"""The state file as another user could meet it: planted links and other files at its names,
a shared directory, a file system that fills up, a second watcher on it, the temporary files
of a killed save, and the file inside a watched tree."""

import errno
import gc
import logging
import os
import stat
import subprocess
import sys
import time

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Kind, Watcher
from dirwake_watch import _statefile

PRECIOUS = b"another user's file\n"


@pytest.fixture
def root(tmp_path):
    made = tmp_path / "tree"
    made.mkdir()
    (made / "f").write_text("0123456789")
    return str(made)


@pytest.fixture
def victim(tmp_path):
    """A file the watcher's user may write but must not: the target of planted links."""
    path = tmp_path / "victim"
    path.write_bytes(PRECIOUS)
    return str(path)


def saved(root, state, **options):
    with Watcher(root, recursive=True, state=state, **options):
        pass


def temporaries(state):
    directory, name = os.path.split(state)
    return sorted(
        n for n in os.listdir(directory) if n.startswith("." + name + ".") and n.endswith(".tmp")
    )


# -- writing ------------------------------------------------------------------------------


def test_a_save_writes_through_no_link_planted_at_a_temporary_name(simdev, root, state, victim):
    # every name of this process's that a save with a predictable temporary name would take
    directory, name = os.path.split(state)
    planted = [os.path.join(directory, ".%s.%d.tmp" % (name, os.getpid()))]
    planted += [
        os.path.join(directory, ".%s.%d.%s.tmp" % (name, os.getpid(), suffix))
        for suffix in ("0", "0" * 16)
    ]
    for path in planted:
        os.symlink(victim, path)
    saved(root, state)
    with open(victim, "rb") as f:
        assert f.read() == PRECIOUS
    assert stat.S_ISREG(os.lstat(state).st_mode)
    saved(root, state)  # and it can be read back
    with open(victim, "rb") as f:
        assert f.read() == PRECIOUS


@pytest.mark.parametrize(
    "plant",
    [
        pytest.param(lambda state, victim: os.symlink(victim, state), id="a link"),
        pytest.param(lambda state, victim: os.mkdir(state), id="a directory"),
    ],
)
def test_a_save_replaces_nothing_but_a_regular_file(simdev, root, state, victim, plant):
    w = Watcher(root, recursive=True, state=state)
    plant(state, victim)  # after the start, which found no file
    with pytest.raises(OSError) as raised:
        w.close()
    assert raised.value.filename == state
    assert w.closed and simdev.open_count() == 0
    assert not stat.S_ISREG(os.lstat(state).st_mode)  # left as it was
    with open(victim, "rb") as f:
        assert f.read() == PRECIOUS
    assert temporaries(state) == []


@pytest.mark.parametrize(
    "tree_mode, mode",
    [(0o755, 0o600), (0o700, 0o600), (0o750, 0o600), (0o550, 0o400)],
    ids=["0755", "0700", "0750", "0550"],
)
def test_the_state_file_is_no_more_readable_than_the_tree(simdev, root, state, tree_mode, mode):
    old_umask = os.umask(0)
    try:
        os.chmod(root, tree_mode)
        saved(root, state)
        assert stat.S_IMODE(os.stat(state).st_mode) == mode
        saved(root, state)
        assert stat.S_IMODE(os.stat(state).st_mode) == mode
    finally:
        os.umask(old_umask)
        os.chmod(root, 0o755)


def test_a_mode_made_stricter_by_hand_is_kept(simdev, root, state):
    saved(root, state)
    os.chmod(state, 0o400)
    saved(root, state)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o400


@pytest.mark.parametrize(
    "mode, warned", [(0o777, True), (0o1777, False), (0o755, False)], ids=["0777", "01777", "0755"]
)
def test_a_directory_other_users_can_write_is_warned_of(
    simdev, tmp_path, root, caplog, mode, warned
):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(mode)
    state = str(shared / "tree.state")
    with caplog.at_level(logging.WARNING, logger="dirwake_watch"):
        saved(root, state)
    messages = [r.getMessage() for r in caplog.records if r.name == "dirwake_watch"]
    assert bool(messages) == warned, messages
    assert all(state in m and "other users can write" in m for m in messages)


# -- reading ------------------------------------------------------------------------------


def _link_to_a_state(state, tmp_path):
    real = str(tmp_path / "real.state")
    saved(str(tmp_path / "tree"), real)
    os.symlink(real, state)


def _sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(_link_to_a_state, "symbolic link", id="a link to a state file"),
        pytest.param(lambda state, _: os.mkfifo(state), "not a regular file", id="a FIFO"),
        pytest.param(lambda state, _: os.mkdir(state), "not a regular file", id="a directory"),
        pytest.param(
            lambda state, _: _sparse(state, _statefile.MAX_SIZE + 1),
            "larger than a state file can be",
            id="too large",
        ),
    ],
)
def test_a_path_that_is_not_a_plain_state_file_is_refused(
    simdev, root, state, tmp_path, make, message
):
    make(state, tmp_path)
    before = os.lstat(state)
    with pytest.raises(ValueError, match=message) as raised:
        Watcher(root, recursive=True, state=state)
    assert state in str(raised.value)
    assert simdev.open_count() == 0
    after = os.lstat(state)
    assert (after.st_mode, after.st_size, after.st_mtime_ns) == (
        before.st_mode,
        before.st_size,
        before.st_mtime_ns,
    )


# -- a save that fails --------------------------------------------------------------------


def test_a_failed_periodic_save_warns_once_per_cause_and_events_keep_coming(
    simdev, root, state, monkeypatch, caplog
):
    saved(root, state)
    real_fsync = os.fsync
    fails_with = []  # the errno of the save being made; 0: it works
    failed = []

    def fsync(fd):
        if fails_with[-1]:
            failed.append(fails_with[-1])
            raise OSError(fails_with[-1], os.strerror(fails_with[-1]))
        real_fsync(fd)

    # the causes of successive saves, and whether each is warned of
    causes = [
        (errno.ENOSPC, True),
        (errno.ENOSPC, False),
        (errno.EIO, True),
        (errno.ENOSPC, False),
        (0, False),
        (errno.ENOSPC, True),
    ]
    kept = os.stat(state).st_ino
    w = Watcher(root, kinds=Kind.WRITE, recursive=True, state=state)
    try:
        monkeypatch.setattr(os, "fsync", fsync)
        for n, (cause, warned) in enumerate(causes):
            fails_with.append(cause)
            caplog.clear()
            w._keeper.due = time.monotonic()  # a save falls due before the read
            simdev.queue_block(R.block(R.record(R.WRITE, "%s/f%d" % (root, n))))
            with caplog.at_level(logging.WARNING, logger="dirwake_watch"):
                assert [e.path for e in w.read(0)] == ["%s/f%d" % (root, n)]
                assert w.read(0) == []  # the save is made
            warnings = [r.getMessage() for r in caplog.records if r.name == "dirwake_watch"]
            assert len(warnings) == warned, (n, warnings)
            assert all(state in m and os.strerror(cause) in m for m in warnings)
            now = os.stat(state).st_ino
            assert (now != kept) == (not cause)  # the old file stays until a save works
            kept = now
            assert temporaries(state) == []
        assert failed == [cause for cause, _ in causes if cause]  # each one tried when due
        with open(state, "rb") as f:
            before = f.read()
        with pytest.raises(OSError, match=os.strerror(errno.ENOSPC)):
            w.close()  # its own save fails: that is raised
    finally:
        monkeypatch.setattr(os, "fsync", real_fsync)
        w.close()
    assert simdev.open_count() == 0
    with open(state, "rb") as f:
        assert f.read() == before
    saved(root, state)  # the file was let go of


# -- one watcher at a time ----------------------------------------------------------------

HOLDER = """
import sys
from dirwake_watch import Watcher
with Watcher(state=sys.argv[1]):
    print("holding", flush=True)
    sys.stdin.read()
"""


def _refused(state):
    with pytest.raises(BlockingIOError) as raised:
        Watcher(state=state)
    assert raised.value.errno == errno.EWOULDBLOCK and raised.value.filename == state
    assert "in use by another watcher" in str(raised.value)


def test_a_second_watcher_on_the_file_is_refused(simdev, root, state):
    first = Watcher(root, recursive=True, state=state)
    try:
        _refused(state)
        assert simdev.open_count() == 1  # the refused one opened nothing
        os.unlink(root + "/f")
    finally:
        first.close()
    with Watcher(state=state) as w:  # let go of at close
        w.add(root, Kind.ALL, recursive=True)
        assert [e.kind for e in w.read(0)] == [Kind.UNLINK]


def test_a_watcher_in_another_process_holds_the_file(simdev, state):
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER, state],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "holding\n"
        _refused(state)
    finally:
        holder.stdin.close()
        assert holder.wait() == 0
    saved_state = Watcher(state=state)
    saved_state.close()


def _collected(simdev, root, state):
    Watcher(state=state)  # never closed
    gc.collect()


def _refused_tree(simdev, root, state):
    saved(root, state)  # recursive
    with pytest.raises(ValueError, match="other trees") as raised:
        Watcher(root, recursive=False, state=state)
    return raised


def _refused_device(simdev, root, state):
    simdev.set_open_error(errno.EACCES)
    with pytest.raises(PermissionError) as raised:
        Watcher(root, state=state)
    simdev.set_open_error(0)
    return raised


@pytest.mark.parametrize("end", [_collected, _refused_tree, _refused_device])
def test_a_watcher_that_ends_without_close_lets_the_file_go(simdev, root, state, end):
    refusal = end(simdev, root, state)  # its traceback holds the refused watcher
    Watcher(state=state).close()
    del refusal


# -- leftovers of killed saves ------------------------------------------------------------


def test_a_save_removes_the_leftovers_of_gone_processes_and_its_own(simdev, root, state):
    dead = subprocess.Popen([sys.executable, "-c", ""])
    dead.wait()
    live = subprocess.Popen(
        [sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE
    )
    directory, name = os.path.split(state)
    left = {
        "dead": ".%s.%d.3f2a.tmp" % (name, dead.pid),
        "dead, named by an older version": ".%s.%d.tmp" % (name, dead.pid),
        "own": ".%s.%d.77.tmp" % (name, os.getpid()),
    }
    kept = {
        "live": ".%s.%d.3f2a.tmp" % (name, live.pid),
        "another state's": ".other.state.%d.3f2a.tmp" % dead.pid,
        "not a pid": ".%s.x.3f2a.tmp" % name,
    }
    try:
        for entry in list(left.values()) + list(kept.values()):
            with open(os.path.join(directory, entry), "wb") as f:
                f.write(b"x" * 4096)
        saved(root, state)
        remaining = set(os.listdir(directory))
        assert not remaining & set(left.values())
        assert set(kept.values()) <= remaining
    finally:
        live.stdin.close()
        live.wait()


# -- the file inside a watched tree --------------------------------------------------------


@pytest.mark.parametrize(
    "where",
    [
        pytest.param(lambda root, tmp: root + "/tree.state", id="in the root"),
        pytest.param(lambda root, tmp: root + "/d/tree.state", id="below it"),
        pytest.param(
            lambda root, tmp: (os.symlink(root, str(tmp / "link")), str(tmp / "link/tree.state"))[
                1
            ],
            id="through a link",
        ),
    ],
)
@pytest.mark.parametrize("recursive", [False, True])
@pytest.mark.parametrize("added_later", [False, True])
def test_a_state_file_inside_a_watched_tree_is_refused(
    simdev, root, tmp_path, where, recursive, added_later
):
    os.mkdir(root + "/d")
    state = where(root, tmp_path)
    before = sorted(os.listdir(os.path.dirname(state)))
    if added_later:
        with Watcher(state=state) as w:
            with pytest.raises(ValueError, match="inside the watched tree") as raised:
                w.add(root, recursive=recursive)
            assert w.paths == ()
    else:
        with pytest.raises(ValueError, match="inside the watched tree") as raised:
            Watcher(root, recursive=recursive, state=state)
        assert simdev.open_count() == 0
        assert sorted(os.listdir(os.path.dirname(state))) == before  # nothing made in the tree
    assert state in str(raised.value)
    assert not any(r.id_request == R.ADD_WATCH for r in simdev.requests())

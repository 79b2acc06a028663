"""Recursive watches on real temporary trees, with the device's events scripted."""

import os

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher


def tree(root, *paths):
    """Makes directories (ending in /), files and links (name -> target) under root."""
    for path in paths:
        name, _, target = path.partition(" -> ")
        full = os.path.join(root, name)
        if target:
            os.symlink(target, full)
        elif name.endswith("/"):
            os.makedirs(full, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(full), exist_ok=True)
            open(full, "w").close()


def watched(simdev):
    """The directories the device watches now, from the requests it accepted."""
    dirs = set()
    for request in simdev.requests():
        if request.id_request == R.ADD_WATCH:
            dirs.add(os.fsdecode(request.folder))
        elif request.id_request == R.REMOVE_WATCH:
            dirs.discard(os.fsdecode(request.folder))
    return dirs


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def test_recursive_add_watches_the_tree_without_links(simdev, root):
    tree(root, "a/b/", "a/f", "c/", "link -> a", ".git/objects/")
    with Watcher(root, recursive=True, exclude=[".git/**"]) as w:
        assert watched(simdev) == {root, root + "/a", root + "/a/b", root + "/c"}
        masks = {r.m_events for r in simdev.requests() if r.id_request == R.ADD_WATCH}
        assert masks == {Kind.DEFAULT | Kind.MKDIR | Kind.RMDIR | Kind.RENAME}
        w.remove(root)
        assert watched(simdev) == set()


def test_new_directory_is_watched_and_scanned(simdev, root):
    tree(root)
    with Watcher(root, kinds=Kind.ALL, recursive=True) as w:
        # mkdir -p a/b/c and a file in c, all before the first event is read.
        tree(root, "a/b/c/f.txt", "a/b/link -> c")
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/a", pid=5)))
        events = w.read(0)
    assert events == [
        Event(Kind.MKDIR | Kind.DIR, 5, root + "/a"),
        Event(Kind.MKDIR | Kind.DIR, 0, root + "/a/b"),
        Event(Kind.MKDIR | Kind.DIR, 0, root + "/a/b/c"),
        Event(Kind.SYMLINK | Kind.DIR, 0, root + "/a/b/link", "c"),
        Event(Kind.WRITE, 0, root + "/a/b/c/f.txt"),
    ]
    assert {root + "/a", root + "/a/b", root + "/a/b/c"} <= watched(simdev)


def test_scan_reports_only_the_kinds_asked_for(simdev, root):
    with Watcher(root, kinds=Kind.WRITE, recursive=True) as w:
        tree(root, "a/b/f.txt")
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/a")))
        # The tree's own kinds reach the device, but only WRITE reaches the caller.
        assert w.read(0) == [Event(Kind.WRITE, 0, root + "/a/b/f.txt")]
        assert root + "/a/b" in watched(simdev)


def test_moved_in_directory_is_scanned_moved_within_is_not(simdev, root, tmp_path_factory):
    outside = str(tmp_path_factory.mktemp("outside"))
    tree(root, "inside/x/")
    tree(outside, "came/f")
    with Watcher(root, recursive=True) as w:
        os.rename(outside + "/came", root + "/came")
        os.rename(root + "/inside", root + "/moved")
        simdev.queue_block(R.block(
            R.record2(R.RENAME, outside + "/came", root + "/came"),
            R.record2(R.RENAME, root + "/inside", root + "/moved"),
        ))
        assert w.read(0) == [
            Event(Kind.RENAME | Kind.DIR, 1000, root + "/came", outside + "/came"),
            Event(Kind.WRITE, 0, root + "/came/f"),
            Event(Kind.RENAME | Kind.DIR, 1000, root + "/moved", root + "/inside"),
        ]
        assert watched(simdev) == {root, root + "/came", root + "/moved", root + "/moved/x"}


def test_removed_directories_are_dropped(simdev, root):
    tree(root, "a/b/", "c/")
    with Watcher(root, recursive=True) as w:
        os.rmdir(root + "/a/b")
        os.rmdir(root + "/a")
        os.rename(root + "/c", root + "/../c-gone-%d" % os.getpid())
        simdev.queue_block(R.block(R.record(R.RMDIR, root + "/a"),
                                   R.record(R.RMDIR, root + "/c")))
        assert [e.path for e in w.read(0)] == [root + "/a", root + "/c"]
        assert watched(simdev) == {root}
    os.rmdir(root + "/../c-gone-%d" % os.getpid())


def test_overflow_resynchronises_the_tree(simdev, root):
    tree(root, "old/")
    with Watcher(root, recursive=True) as w:
        os.rmdir(root + "/old")
        tree(root, "new/deeper/")
        simdev.queue_error(R.EXFULL)
        assert w.read(0) == [Event(Kind.OVERFLOW, 0, "")]
        assert watched(simdev) == {root, root + "/new", root + "/new/deeper"}


def test_excluded_directories_are_not_followed(simdev, root):
    with Watcher(root, recursive=True, exclude=["node_modules"]) as w:
        tree(root, "node_modules/pkg/", "src/")
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/node_modules"),
                                   R.record(R.MKDIR, root + "/src")))
        assert [e.path for e in w.read(0)] == [root + "/src"]
        assert watched(simdev) == {root, root + "/src"}


def test_adding_again_replaces_kinds_and_recursion(simdev, root):
    tree(root, "a/")
    # Without exclude patterns, as the device's events are taken as they come.
    with Watcher(root, recursive=True, exclude=[]) as w:
        w.add(root, Kind.WRITE)
        assert watched(simdev) == {root}
        assert simdev.requests()[-2].m_events == Kind.WRITE
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/b"),
                                   R.record(R.WRITE, root + "/f")))
        assert [e.path for e in w.read(0)] == [root + "/b", root + "/f"]


# What watched directories see of the noise: directories made, and files.
NOISE_DIRS = [".git", ".hg", ".svn", "__pycache__", "src/__pycache__"]
NOISE = ["m.pyc", "f.swp", "f.swx", "f~", ".#f", "4913", ".DS_Store", "src/x.pyc"]


@pytest.mark.parametrize("exclude", [None, [], ["*.log"]])
def test_default_ignores_where_no_exclusion_is_given(simdev, root, exclude):
    tree(root, ".git/objects/", "__pycache__/", "src/")
    with Watcher(root, recursive=True, exclude=exclude) as w:
        if exclude is None:  # not even watched
            assert watched(simdev) == {root, root + "/src"}
        else:
            assert {root + "/.git/objects", root + "/__pycache__"} <= watched(simdev)
        simdev.queue_block(R.block(*[R.record(R.MKDIR, root + "/" + p) for p in NOISE_DIRS]
                                   + [R.record(R.WRITE, root + "/" + p)
                                      for p in NOISE + ["src/kept.py"]]))
        paths = [e.path[len(root) + 1:] for e in w.read(0)]
    if exclude is None:
        assert paths == ["src/kept.py"]
    else:  # with what the scans of the directories found
        assert set(NOISE_DIRS + NOISE + ["src/kept.py"]) <= set(paths)

"""Recursive watches on real temporary trees, with the device's events scripted."""

import errno
import os
import subprocess

import pytest

from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher
from dirwake_watch._errors import _limit_text
from dirwake_watch._filter import Exclude
from watch_tree import tree


# What the watch of a root's parent asks for, when the parent is not watched for itself.
PARENT_KINDS = Kind.RMDIR | Kind.RENAME | Kind.UNLINK


def watched(simdev, parents=False):
    """The directories the device watches now for the trees, from the requests it accepted;
    with parents, those it watches for the ends of the roots in them instead."""
    dirs = set()
    for request in simdev.requests():
        if request.id_request == R.ADD_WATCH:
            if (request.m_events == PARENT_KINDS) == parents:
                dirs.add(os.fsdecode(request.folder))
        elif request.id_request == R.REMOVE_WATCH:
            dirs.discard(os.fsdecode(request.folder))
    return dirs


def tree_requests(simdev):
    """The watch requests of the trees, without those of the roots' parents."""
    return [
        r for r in simdev.requests() if r.id_request == R.ADD_WATCH and r.m_events != PARENT_KINDS
    ]


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def test_the_first_add_matches_the_exclude_patterns_on_directories_alone(simdev, root, monkeypatch):
    # Nothing is reported for what the first add finds: its files need no look.
    tree(root, "a/b/", "a/f", "g", ".git/objects/", "c/x.tmp")
    matched = []
    match = Exclude.match
    monkeypatch.setattr(
        Exclude, "match", lambda self, path: matched.append(path) or match(self, path)
    )
    with Watcher(root, recursive=True, exclude=[".git", "*.tmp"]):
        assert watched(simdev) == {root, root + "/a", root + "/a/b", root + "/c"}
    assert sorted(matched) == [".git", "a", "a/b", "c"]


def many_directories(root, count):
    """count directories below root, in directories of 100 (count // 100 more)."""
    for n in range(count):
        os.makedirs(os.path.join(root, "d%d" % (n // 100), "%d" % n))


def test_a_recursive_add_tells_how_many_directories_it_has_watched(simdev, root):
    many_directories(root, 2000)  # 2,021 with the root
    seen = []
    with Watcher(root, recursive=True, on_progress=seen.append):
        assert seen == [1000, 2000]


def test_what_the_progress_callback_raises_ends_the_add_and_leaves_nothing(simdev, root):
    many_directories(root, 1500)

    def stop(watched):
        raise KeyboardInterrupt

    with Watcher(on_progress=stop) as w:
        with pytest.raises(KeyboardInterrupt):
            w.add(root, recursive=True)
        assert w.paths == () and watched(simdev) == set()


@pytest.mark.parametrize("accepted", [0, 1, 40], ids=["root", "first-below", "deep"])
def test_a_tree_beyond_the_watch_limit_fails_naming_it_and_leaves_nothing(simdev, root, accepted):
    many_directories(root, 60)
    simdev.set_write_error(R.ADD_WATCH, errno.ENOSPC, after=accepted)
    with Watcher() as w:
        with pytest.raises(OSError) as caught:
            w.add(root, recursive=True)
        assert caught.value.errno == errno.ENOSPC and caught.value.filename.startswith(root)
        assert "the device's limit on watches is reached" in str(caught.value)
        assert len(tree_requests(simdev)) == accepted  # those accepted, each removed again
        assert w.paths == () and watched(simdev) == set()


@pytest.mark.parametrize(
    "backends, told",
    [
        (["inotify"], "sudo sysctl fs.inotify.max_user_watches="),
        (["fanotify"], "sudo sysctl fs.fanotify.max_user_marks="),
        (["inotify", "fanotify"], "fs.inotify.max_user_watches = "),
    ],
)
def test_mirror_mode_names_the_kernel_limit_it_reached_and_how_to_raise_it(backends, told):
    text = _limit_text(backends)
    assert told in text and text.count("raise it") == len(backends)


@pytest.fixture
def mounted(root):
    """A file system mounted at root/m, holding the directory sub; unmounted after."""
    point = os.path.join(root, "m")
    os.mkdir(point)
    if subprocess.run(["mount", "-t", "tmpfs", "none", point], capture_output=True).returncode:
        pytest.skip("mounting needs root")
    os.mkdir(os.path.join(point, "sub"))
    yield point
    subprocess.run(["umount", point], check=True)


def test_a_mount_point_in_the_tree_is_watched_with_what_it_holds(simdev, root, mounted):
    # Its listed inode is the one under the mount, not the mounted root's.
    with Watcher(root, recursive=True):
        assert watched(simdev) == {root, mounted, mounted + "/sub"}
        # its watch replaced, never dropped and made again: no gap in its events
        assert R.REMOVE_WATCH not in {r.id_request for r in simdev.requests()}


def test_recursive_add_watches_the_tree_without_links(simdev, root):
    tree(root, "a/b/", "a/f", "c/", "link -> a", ".git/objects/")
    with Watcher(root, recursive=True, exclude=[".git/**"]) as w:
        assert watched(simdev) == {root, root + "/a", root + "/a/b", root + "/c"}
        masks = {r.m_events for r in tree_requests(simdev)}
        assert masks == {Kind.DEFAULT | Kind.MKDIR | Kind.RMDIR | Kind.RENAME}
        assert watched(simdev, parents=True) == {os.path.dirname(root)}
        w.remove(root)
        assert watched(simdev) == watched(simdev, parents=True) == set()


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
        simdev.queue_block(
            R.block(
                R.record2(R.RENAME, outside + "/came", root + "/came"),
                R.record2(R.RENAME, root + "/inside", root + "/moved"),
            )
        )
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
        simdev.queue_block(R.block(R.record(R.RMDIR, root + "/a"), R.record(R.RMDIR, root + "/c")))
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
        simdev.queue_block(
            R.block(R.record(R.MKDIR, root + "/node_modules"), R.record(R.MKDIR, root + "/src"))
        )
        assert [e.path for e in w.read(0)] == [root + "/src"]
        assert watched(simdev) == {root, root + "/src"}


def test_adding_again_replaces_kinds_and_recursion(simdev, root):
    tree(root, "a/")
    with Watcher(root, recursive=True, exclude=[]) as w:
        w.add(root, Kind.WRITE)
        assert watched(simdev) == {root}
        assert simdev.requests()[-2].m_events == Kind.WRITE
        tree(root, "b/")
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/b"), R.record(R.WRITE, root + "/f")))
        # The MKDIR is not of the kinds asked for now, and b is not followed.
        assert [e.path for e in w.read(0)] == [root + "/f"]
        assert watched(simdev) == {root}


@pytest.fixture
def outside(tmp_path_factory):
    where = str(tmp_path_factory.mktemp("outside"))
    tree(where, "sub/", "secret.txt")
    return where


@pytest.mark.parametrize("how", ["renamed in", "made in place of a new directory"])
def test_a_link_to_a_directory_outside_is_never_followed(simdev, root, outside, how):
    with Watcher(root, kinds=Kind.ALL, recursive=True) as w:
        if how == "renamed in":
            os.symlink(outside, root + "/link-tmp")
            os.rename(root + "/link-tmp", root + "/link")
            record = R.record2(R.RENAME, root + "/link-tmp", root + "/link")
        else:  # mkdir link; then, before its event is read, rmdir link; ln -s outside link
            os.symlink(outside, root + "/link")
            record = R.record(R.MKDIR, root + "/link")
        simdev.queue_block(R.block(record))
        events = w.read(0)
        assert [e.path for e in events] == [root + "/link"]  # its own event only
        assert watched(simdev) == {root}


def test_a_new_subtree_is_reported_when_its_parent_was_renamed_first(simdev, root):
    tree(root, "a/")
    with Watcher(root, kinds=Kind.MKDIR | Kind.WRITE | Kind.RENAME, recursive=True) as w:
        # mkdir -p a/new/x; echo > a/new/x/f; mv a b: all before the watcher reads
        tree(root, "a/new/x/f", "a/old-file")
        os.rename(root + "/a", root + "/b")
        simdev.queue_block(
            R.block(
                R.record(R.MKDIR, root + "/a/new"),
                R.record(R.WRITE, root + "/a/old-file"),
                R.record2(R.RENAME, root + "/a", root + "/b"),
            )
        )
        assert w.read(0) == [
            Event(Kind.MKDIR | Kind.DIR, 1000, root + "/a/new"),
            Event(Kind.WRITE, 1000, root + "/a/old-file"),
            Event(Kind.RENAME | Kind.DIR, 1000, root + "/b", root + "/a"),
            Event(Kind.MKDIR | Kind.DIR, 0, root + "/b/new"),
            # again: what the device queued since the rename names it a/old-file
            Event(Kind.WRITE, 0, root + "/b/old-file"),
            Event(Kind.MKDIR | Kind.DIR, 0, root + "/b/new/x"),
            Event(Kind.WRITE, 0, root + "/b/new/x/f"),
        ]
        assert watched(simdev) == {root, root + "/b", root + "/b/new", root + "/b/new/x"}


def lowest_free_descriptor():
    fd = os.dup(0)
    os.close(fd)
    return fd


@pytest.fixture
def no_descriptor_left():
    """Lowers the descriptor limit so that the next open fails with EMFILE."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)

    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free_descriptor(), hard))

    yield lower
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_scan_out_of_descriptors_fails_the_add_and_leaves_nothing(
    simdev, root, no_descriptor_left
):
    tree(root, "a/b/")
    with Watcher() as w:
        no_descriptor_left()
        with pytest.raises(OSError) as caught:
            w.add(root, recursive=True)
        assert (caught.value.errno, caught.value.filename) == (errno.EMFILE, root)
        assert w.paths == () and watched(simdev) == set()


def test_a_scan_failure_while_reading_comes_after_the_events_before_it(
    simdev, root, no_descriptor_left
):
    with Watcher(root, recursive=True) as w:
        tree(root, "new/")
        simdev.queue_block(
            R.block(R.record(R.MKDIR, root + "/new"), R.record(R.WRITE, root + "/f"))
        )
        no_descriptor_left()
        it = iter(w)
        assert [next(it).path, next(it).path] == [root + "/new", root + "/f"]
        with pytest.raises(OSError) as caught:
            next(it)
        assert (caught.value.errno, caught.value.filename) == (errno.EMFILE, root + "/new")


@pytest.mark.parametrize("code, warned", [(errno.EACCES, True), (errno.ENOENT, False)])
def test_an_unwatchable_subdirectory_is_skipped_with_a_warning_if_unreadable(
    simdev, root, caplog, code, warned
):
    tree(root, "a/")
    with Watcher(root, recursive=True) as w:
        tree(root, "new/inner/")
        simdev.set_write_error(R.ADD_WATCH, code)
        simdev.queue_block(R.block(R.record(R.MKDIR, root + "/new")))
        with caplog.at_level("WARNING", logger="dirwake_watch"):
            assert [e.path for e in w.read(0)] == [root + "/new"]
        simdev.set_write_error(R.ADD_WATCH, 0)
        assert watched(simdev) == {root, root + "/a"}
    messages = [r.getMessage() for r in caplog.records]
    assert messages == (
        ["cannot watch %s/new (%s): it is left out, with all it holds" % (root, os.strerror(code))]
        if warned
        else []
    )


@pytest.mark.parametrize("how", ["rmdir", "rename away", "replaced"])
def test_a_removed_root_is_reported_and_dropped(simdev, tmp_path, how):
    root, other = str(tmp_path / "root"), str(tmp_path / "other")
    tree(str(tmp_path), "root/sub/", "other/")
    with Watcher(root, other, kinds=Kind.WRITE, recursive=True) as w:
        os.rmdir(root + "/sub")
        if how == "rmdir":
            os.rmdir(root)
        elif how == "rename away":
            os.rename(root, root + "-moved")
        else:
            os.rename(root, root + "-moved")
            os.mkdir(root)
        # The scripted device tells nothing of the parent: the roots are looked at once the
        # read's time runs out.
        events = w.read(0)
        assert events == [Event(Kind.RMDIR | Kind.DIR, 0, root)]
        assert w.paths == (other,)
        assert watched(simdev) == {other}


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
        simdev.queue_block(
            R.block(
                *[R.record(R.MKDIR, root + "/" + p) for p in NOISE_DIRS]
                + [R.record(R.WRITE, root + "/" + p) for p in NOISE + ["src/kept.py"]]
            )
        )
        paths = [e.path[len(root) + 1 :] for e in w.read(0)]
    if exclude is None:
        assert paths == ["src/kept.py"]
    else:  # with what the scans of the directories found
        assert set(NOISE_DIRS + NOISE + ["src/kept.py"]) <= set(paths)

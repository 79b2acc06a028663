"""dirwake_watch's native reader against the package's pure-Python path (the module's reader
and the watcher's own conversion and routing), which stays as its fallback and model.

DIRWAKE_PROPERTY_EXAMPLES sets the number of examples, as for the module's property test.
"""

import asyncio
import errno
import gc
import os
import subprocess
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import dirwake
from dirwake_simdev import records as R
from dirwake_watch import Event, Kind, Watcher
from dirwake_watch import _filter, _process, _watcher

native = pytest.importorskip("dirwake_watch._native")

EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "100"))


@pytest.fixture
def pure_python(monkeypatch):
    """Watchers made while this is active read through the module's reader."""

    def use(on):
        monkeypatch.setattr(_watcher, "_native", None if on else native)
        monkeypatch.setattr(_filter, "_NativeGlobs", None if on else native.Globs)

    return use


def read_all(simdev, blocks, *paths, overflow=False, state=False, **options):
    """Every event a new Watcher reads from the queued blocks (with an overflow after the
    first), the directories it watches afterwards and, with a kept state, the paths marked."""
    with tempfile.TemporaryDirectory() as kept:
        if state:
            options["state"] = os.path.join(kept, "state")
        with Watcher(*paths, **options) as w:
            for n, block in enumerate(blocks):
                simdev.queue_block(block)
                if overflow and n == 0:
                    simdev.queue_error(R.EXFULL)
            events = w.read(0)
            marked = sorted(w._keeper.marked) if state else None
            return events, sorted(w._trees.tables()[0]), marked


# ---- the same events, routing and exclusion included ------------------------------------


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A small real tree: directories (one a link to another), files, swap files, a .git."""
    root = str(tmp_path_factory.mktemp("tree"))
    for d in ["a", "a/b", "a/b/c", "d", ".git", ".git/objects"]:
        os.mkdir(os.path.join(root, d))
    for f in ["f.txt", "a/g.txt", "a/.g.txt.swp", "a/b/h.tmp", "d/xyz", ".git/objects/o1"]:
        with open(os.path.join(root, f), "w") as out:
            out.write("x")
    os.symlink(os.path.join(root, "a"), os.path.join(root, "link-to-a"))
    return root


NAMES = [
    "f.txt",
    "a",
    "a/g.txt",
    "a/.g.txt.swp",
    "a/b",
    "a/b/h.tmp",
    "a/b/c",
    "d",
    "d/xyz",
    ".git/objects/o1",
    ".git",
    "link-to-a",
    "gone",
    "a/gone.swp",
    "a/b/new",
    "a//g.txt",
]
SINGLE_KINDS = [R.WRITE, R.CHMOD, R.CHTIME, R.MKDIR, R.RMDIR, R.UNLINK, R.OPEN, R.CLOSE]
PATTERNS = ["*.swp", ".git/**", "b/", "x?z*", "[ab]", "a/b/**", "h*", "xyz", "*"]


# Bits above the kinds a malformed record may carry in its code: the overflow marker, the
# directory flag, a type bit neither reader tests.
HIGH_BITS = [
    0,
    0,
    0,
    dirwake.C_WKET_OVERFLOW,
    dirwake.C_WKET_DIR,
    0x04000000,
    dirwake.C_WKET_OVERFLOW | dirwake.C_WKET_DIR,
]


def records(root, pids=None):
    """Lists of records on the tree; by pids 1 to 3 (two-path ones by the default pid) unless
    pids are given."""
    name = st.sampled_from(NAMES + ["/elsewhere/x"]).map(
        lambda n: n if n.startswith("/") else os.path.join(root, n)
    )
    pid = st.sampled_from(pids or [1, 2, 3])
    pid2 = st.sampled_from(pids or [R.DEFAULT_PID])
    code = st.builds(
        lambda kind, high: kind | high, st.sampled_from(SINGLE_KINDS), st.sampled_from(HIGH_BITS)
    )
    single = st.builds(
        lambda code, path, flag, pid: R.record(code, path, flag=flag, pid=pid),
        code,
        name,
        st.sampled_from([0, 1, 2]),
        pid,
    )
    double = st.builds(
        lambda code, high, prev, path, pid: R.record2(code | high, prev, path, pid=pid),
        st.sampled_from([R.RENAME, R.SYMLINK]),
        st.sampled_from(HIGH_BITS),
        name,
        name,
        pid2,
    )
    return st.lists(st.one_of(single, double), max_size=30)


options = st.fixed_dictionaries(
    {
        "recursive": st.booleans(),
        "exclude": st.one_of(
            st.none(),  # the default patterns
            st.lists(st.sampled_from(PATTERNS), max_size=3, unique=True),
        ),
        "suffixes": st.sampled_from([[], [".tmp"], ["xyz", ".txt"]]),
        "read_only_opens": st.booleans(),
        "kinds": st.sampled_from([Kind.DEFAULT, Kind.ALL, Kind.WRITE | Kind.MKDIR]),
        "overflow": st.booleans(),
        "state": st.booleans(),
    }
)


# The fixtures hold nothing an example changes (each resets the device itself); hypothesis 5,
# the target's, has no health check of them to suppress.
@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[getattr(HealthCheck, "function_scoped_fixture", HealthCheck.too_slow)],
)
@given(
    data=st.data(), opts=options, watched=st.sampled_from([None, "", "a"]), split=st.integers(1, 3)
)
def test_native_and_pure_python_give_the_same_events(
    simdev, tree, pure_python, data, opts, watched, split
):
    listed = data.draw(records(tree))
    blocks = [R.block(*listed[k::split]) for k in range(split)]
    paths = [] if watched is None else [os.path.join(tree, watched) if watched else tree]
    results = []
    for fallback in (False, True):
        pure_python(fallback)
        simdev.reset()
        results.append(read_all(simdev, blocks, *paths, **opts))
    assert results[0] == results[1]


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    patterns=st.lists(
        st.sampled_from(PATTERNS + ["**", "a/*", "*.t?t", "?", "é*"]), min_size=1, max_size=4
    ),
    relative=st.lists(
        st.sampled_from(["", "a", "b", "h.tmp", "xyz", ".git", "f.txt", "é", "c", "x.swp"]),
        min_size=1,
        max_size=5,
    ).map("/".join),
)
def test_native_globs_match_as_the_exclude_patterns_do(patterns, relative):
    model = _filter.Exclude.__new__(_filter.Exclude)
    model._compiled = [_filter._pattern(p) for p in patterns]
    model._native = None
    try:
        globs = native.Globs(patterns)
    except ValueError:  # a character class: Exclude matches it itself
        assert any("[" in p for p in patterns)
        return
    assert globs.match(relative) == model.match(relative)


def python_match(patterns, relative):
    model = _filter.Exclude.__new__(_filter.Exclude)
    model._compiled = [_filter._pattern(p) for p in patterns]
    model._native = None
    return model.match(relative)


# Components that end as the default patterns' literals and suffixes do, or almost.
COMPONENTS = st.one_of(
    st.sampled_from(
        list(_filter.DEFAULT_EXCLUDE)
        + ["x.pyc", "x.swp", "x.swx", "a~", ".#a", "__pycache__x", "x.git", "4913~"]
        + ["x.swo", "x.sw", ".sw", "flycheck_", "m.___jb_old___", "m.___jb___", "venv~"]
    ),
    st.text("a.~#é", max_size=3),
)


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    patterns=st.lists(
        st.sampled_from(
            list(_filter.DEFAULT_EXCLUDE)
            + ["*é", "a*é", "é", "*", "?~", "a*", "*.?", "a/**", "?a*", "a?", "*?.?", "?"]
        ),
        min_size=1,
        max_size=6,
    ),
    relative=st.lists(COMPONENTS, min_size=1, max_size=4).map("/".join),
)
def test_native_globs_test_each_component_as_the_patterns_do(patterns, relative):
    assert native.Globs(patterns).match(relative) == python_match(patterns, relative)


@pytest.mark.parametrize("fallback", [False, True], ids=["native", "pure-python"])
def test_after_an_overflow_the_trees_watched_anew_route_the_rest(
    simdev, tree, pure_python, fallback
):
    # a/ is said to leave the tree but is there, and an overflow's resync watches the trees
    # again: a's swap file stays out all the same.
    pure_python(fallback)
    a = os.path.join(tree, "a")
    blocks = [
        R.block(R.record(R.RMDIR, a), R.record(R.WRITE, os.path.join(a, "g.txt"))),
        R.block(R.record(R.WRITE, os.path.join(a, ".g.txt.swp"))),
    ]
    events, watched, _ = read_all(simdev, blocks, tree, recursive=True, overflow=True)
    seen = [(e.kind, os.path.relpath(e.path, tree) if e.path else "") for e in events]
    assert seen[0] == (Kind.RMDIR | Kind.DIR, "a") and (Kind.OVERFLOW, "") in seen
    assert (Kind.MKDIR | Kind.DIR, "a") in seen  # there again: reported anew
    assert not [path for _, path in seen if path.endswith(".swp")]
    assert a in watched


def test_a_path_named_often_in_a_block_is_a_directory_as_stat_says(simdev, tree):
    # Opened, written and closed: one stat for the block, the same answer for each record.
    path = os.path.join(tree, "a")
    block = R.block(*[R.record(code, path, flag=1) for code in (R.OPEN, R.WRITE, R.WRITE, R.CLOSE)])
    events = read_all(simdev, [block], kinds=Kind.ALL)[0]
    assert [e.kind for e in events] == [
        Kind.OPEN | Kind.DIR,
        Kind.WRITE | Kind.DIR,
        Kind.WRITE | Kind.DIR,
        Kind.CLOSE | Kind.DIR,
    ]


# ---- what only the native reader does ---------------------------------------------------


def test_names_that_are_not_utf8_reach_the_package(simdev, pure_python):
    block = R.block(
        R.record(R.WRITE, "/srv/ok"),
        R.record(R.WRITE, b"/srv/bad\xff"),
        R.record2(R.RENAME, b"/srv/old\xfe", "/srv/new"),
    )
    native_events = read_all(simdev, [block])[0]
    assert native_events == [
        Event(Kind.WRITE, 1000, "/srv/ok"),
        Event(Kind.WRITE, 1000, "/srv/bad\udcff"),
        Event(Kind.RENAME, 1000, "/srv/new", "/srv/old\udcfe"),
    ]
    assert os.fsencode(native_events[1].path) == b"/srv/bad\xff"
    pure_python(True)
    simdev.reset()
    assert read_all(simdev, [block])[0] == native_events[:1]


# ---- who made a change: named when the record is read --------------------------------------

# A child that takes each name it is given as its command name (/proc/PID/comm), and says so.
RENAMING = """
import itertools, sys
for name in itertools.chain([sys.argv[1]], (line[:-1] for line in iter(sys.stdin.readline, ""))):
    with open("/proc/self/comm", "w") as f:
        f.write(name)
    print(name, flush=True)
"""


class Named:
    """A child process named `name`, alive until end()."""

    def __init__(self, name):
        self.process = subprocess.Popen(
            [sys.executable, "-c", RENAMING, name],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.pid = self.process.pid
        assert self.process.stdout.readline() == name + "\n"

    def rename(self, name):
        self.process.stdin.write(name + "\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == name + "\n"

    def end(self):
        self.process.stdin.close()
        self.process.wait()
        self.process.stdout.close()


def own_name():
    with open("/proc/self/comm") as f:
        return f.read().rstrip("\n")


@pytest.mark.parametrize("fallback", [False, True], ids=["native", "pure-python"])
def test_each_process_is_named_as_it_was_when_its_record_was_read(simdev, pure_python, fallback):
    pure_python(fallback)
    child = Named("a) b (c")  # the name ends at the last parenthesis of /proc/PID/stat
    try:
        with Watcher() as w:
            names = w._name_writers()
            simdev.queue_block(
                R.block(
                    R.record(R.WRITE, b"/srv/by-child", pid=child.pid),
                    R.record(R.WRITE, b"/srv/by-child-again", pid=child.pid),
                    R.record(R.WRITE, b"/srv/by-self", pid=ME),
                    R.record(R.WRITE, b"/srv/by-none", pid=NOT_A_PROCESS),
                    R.record(R.WRITE, b"/srv/by-nobody", pid=0),
                )
            )
            assert len(w.read(0)) == 5
    finally:
        child.end()  # after the read: the name it had then stays
    assert names == {child.pid: "a) b (c", ME: own_name(), NOT_A_PROCESS: None}
    assert process_files() == []  # what named them is closed with the watcher


def process_files():
    """The files of /proc this process has open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the listing's own descriptor, closed by now
            continue
        if target.startswith("/proc/") and not target.startswith("/proc/self/fd"):
            found.append(target)
    return found


@pytest.mark.parametrize("fallback", [False, True], ids=["native", "pure-python"])
def test_a_new_name_and_a_block_of_many_processes(simdev, pure_python, fallback):
    pure_python(fallback)
    child = Named("first")
    try:
        with Watcher() as w:
            names = w._name_writers()
            simdev.queue_block(R.block(R.record(R.WRITE, b"/srv/a", pid=child.pid)))
            w.read(0)
            assert names == {child.pid: "first"}
            child.rename("second")  # same pid, same start time, as after an exec
            # more processes in one block than the native reader reads with it
            gone = [NOT_A_PROCESS + n for n in range(40)]
            records = [R.record(R.WRITE, b"/srv/%d" % pid, pid=pid) for pid in gone]
            simdev.queue_block(R.block(*records, R.record(R.WRITE, b"/srv/b", pid=child.pid)))
            assert len(w.read(0)) == 41
    finally:
        child.end()
    # the notes of the first read went with its events
    assert names == {child.pid: "second", **{pid: None for pid in gone}}


# ---- the process filters, applied by the native reader ----------------------------------


@pytest.fixture(scope="module")
def child():
    """The pid of a child of this process: in its tree."""
    process = subprocess.Popen(["sleep", "300"])
    yield process.pid
    process.kill()
    process.wait()


ME = os.getpid()
NOT_A_PROCESS = 4194304  # above the kernel's largest pid


@pytest.mark.parametrize(
    "options, kept",
    [
        ({"ignore_self": True}, ["by-other", "by-child", "by-nobody"]),
        ({"ignore_self": "tree"}, ["by-other", "by-nobody"]),
        ({"ignore_pids": [1000]}, ["by-self", "by-child", "by-nobody"]),
        ({"only_pids": [1000]}, ["by-other", "by-nobody"]),  # a record without a pid stays
        ({"ignore_pids": [ME], "only_pids": [ME, 1000]}, ["by-other", "by-nobody"]),
    ],
)
def test_process_filters_are_applied_by_the_native_reader(simdev, child, options, kept):
    # A name that is not UTF-8 reaches the package only through the native reader.
    block = R.block(
        R.record(R.WRITE, b"/srv/by-self\xff", pid=ME),
        R.record(R.WRITE, b"/srv/by-other\xff", pid=1000),
        R.record(R.WRITE, b"/srv/by-child\xff", pid=child),
        R.record(R.WRITE, b"/srv/by-nobody\xff", pid=0),
    )
    events = read_all(simdev, [block], **options)[0]
    assert [e.path for e in events] == ["/srv/%s\udcff" % name for name in kept]


@pytest.mark.parametrize("fallback", [False, True], ids=["native", "pure-python"])
def test_the_trees_follow_directories_the_process_filter_leaves_out(
    simdev, tmp_path, pure_python, fallback
):
    # This process makes one directory and takes another away: neither event is handed out,
    # and the trees watch the one and forget the other all the same.
    pure_python(fallback)
    root, made, gone = str(tmp_path), str(tmp_path / "made"), str(tmp_path / "gone")
    os.mkdir(gone)
    with Watcher(root, recursive=True, ignore_self=True) as w:
        os.mkdir(made)
        os.rmdir(gone)
        simdev.queue_block(
            R.block(
                R.record(R.MKDIR, made, pid=ME),
                R.record(R.RMDIR, gone, pid=ME),
                R.record(R.WRITE, os.path.join(made, "f")),
            )
        )
        assert [e.path for e in w.read(0)] == [os.path.join(made, "f")]
        tree = [d for d in w._trees.tables()[0] if d == root or d.startswith(root + "/")]
        assert sorted(tree) == [root, made]  # and root's parent, for root's own end


def test_a_tree_answer_holds_for_one_read(simdev, monkeypatch):
    # Between two reads the pid may have been taken by a process of the tree: asked again.
    in_tree, asked = {}, []
    monkeypatch.setattr(
        _process._cache, "in_tree", lambda pid, top: asked.append(pid) or in_tree.get(pid, False)
    )
    block = R.block(R.record(R.WRITE, "/srv/1", pid=4242), R.record(R.WRITE, "/srv/2", pid=4242))
    with Watcher(ignore_self="tree") as w:
        simdev.queue_block(block)
        assert paths_of(w.read(0)) == ["/srv/1", "/srv/2"]
        in_tree[4242] = True
        simdev.queue_block(block)
        assert w.read(0) == []
    assert asked == [4242, 4242]  # once for each read, not for each record


def process_records(root, child):
    """Records of the tree by this process, its child, others, none, and a pid of no one."""
    return records(root, [0, ME, child, 1, 1000, NOT_A_PROCESS])


process_options = st.fixed_dictionaries(
    {
        "ignore_self": st.sampled_from([False, True, "tree"]),
        "ignore_pids": st.lists(st.sampled_from([1, 1000, NOT_A_PROCESS]), max_size=2),
        "only_pids": st.one_of(st.none(), st.lists(st.sampled_from([ME, 1, 1000]), max_size=2)),
        "recursive": st.booleans(),
        "state": st.booleans(),
        "overflow": st.booleans(),
    }
)


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[getattr(HealthCheck, "function_scoped_fixture", HealthCheck.too_slow)],
)
@given(data=st.data(), opts=process_options, watched=st.sampled_from([None, ""]))
def test_native_and_pure_python_leave_out_the_same_processes_events(
    simdev, tree, child, pure_python, data, opts, watched
):
    # The trees follow a left-out mkdir, rename or rmdir all the same, and a kept state marks
    # its paths: the directories watched and the paths marked are compared too.
    listed = data.draw(process_records(tree, child))
    paths = [] if watched is None else [tree]
    results = []
    for fallback in (False, True):
        pure_python(fallback)
        simdev.reset()
        results.append(read_all(simdev, [R.block(*listed)], *paths, kinds=Kind.ALL, **opts))
    assert results[0] == results[1]


def new_reader(fd, **options):
    args = dict(
        ignore_open_close=True,
        suffixes=[],
        event_type=Event,
        kind_type=Kind,
        overflow_event=Event(Kind.OVERFLOW, 0, ""),
        encoding="utf-8",
        errors="surrogateescape",
        watches={},
        roots={},
        patterns=[],
        device=_watcher.DEVICE,
        bits=(_watcher._KEPT_BITS, _watcher._GONE, _watcher._CAME),
    )
    args.update(options)
    return native.Reader(fd, dirwake.CyDirwakeError, **args)


class Refusing:
    """An append that raises at its n-th call."""

    def __init__(self, n, error=KeyboardInterrupt):
        self.events, self.n, self.error = [], n, error

    def __call__(self, event):
        if len(self.events) + 1 == self.n:
            self.n = 0
            raise self.error
        self.events.append(event)


def paths_of(events):
    return [e.path for e in events]


@pytest.mark.parametrize("fails_at", [1, 3, 5])
def test_records_read_but_not_handed_over_come_first_next_time(simdev, watcher, fails_at):
    reader = new_reader(watcher.wk_fd)
    simdev.queue_block(R.block(*[R.record(R.WRITE, "/srv/%d" % n) for n in range(5)]))
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/next")))
    append = Refusing(fails_at)
    with pytest.raises(KeyboardInterrupt):
        reader.read(append)
    rest = []
    reader.read(rest.append)
    # The failing record's event was not handed over: it comes first next time. Each record's
    # event reaches the caller once, in order.
    expected = ["/srv/%d" % n for n in range(5)] + ["/srv/next"]
    assert paths_of(append.events) + paths_of(rest) == expected
    assert simdev.queued() == 0


def test_overflow_resets_the_queue_and_resyncs(simdev, watcher):
    reader = new_reader(watcher.wk_fd)
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/a")))
    simdev.queue_error(R.EXFULL)
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/b")))
    simdev.clear_log()
    events, resyncs = [], []
    reader.read(
        events.append, lambda event, bits: events.append(event), lambda: resyncs.append(len(events))
    )
    assert [e.path for e in events] == ["/srv/a", "", "/srv/b"] and events[1].overflow
    assert resyncs == [2]
    assert [r.id_request for r in simdev.requests()] == [R.RESET_QUEUE]


def test_an_overflow_the_append_refused_comes_first_next_time(simdev, watcher):
    reader = new_reader(watcher.wk_fd)
    simdev.queue_error(R.EXFULL)
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/b")))
    append = Refusing(1)
    with pytest.raises(KeyboardInterrupt):
        reader.read(append)
    rest = []
    reader.read(rest.append)
    assert append.events == [] and paths_of(rest) == ["", "/srv/b"] and rest[0].overflow


@pytest.mark.parametrize("kept", [False, True])
def test_the_callers_append_runs_with_the_collector_on(simdev, watcher, kept):
    # Only the reader's own code runs with the collector held off; an append of the caller's
    # runs as it would anywhere, also for records an earlier call kept.
    reader = new_reader(watcher.wk_fd)
    simdev.queue_block(R.block(*[R.record(R.WRITE, "/srv/%d" % n) for n in range(3)]))
    if kept:
        with pytest.raises(KeyboardInterrupt):
            reader.read(Refusing(1))
    seen = []
    reader.read(lambda event: seen.append(gc.isenabled()))
    assert seen == [True] * 3


def assert_read_error(error, code):
    """The device's failure as the package reports it: its errno, the device's path, and the
    module's error with the module's text as its cause."""
    assert (type(error), error.errno, error.strerror, error.filename) == (
        OSError,
        code,
        os.strerror(code),
        _watcher.DEVICE,
    )
    assert isinstance(error.__cause__, dirwake.CyDirwakeError)
    assert str(error.__cause__) == "Read dirwake event Error! errno = -%d" % code


@pytest.mark.parametrize("code", [errno.EIO, errno.EBADF])
def test_a_failed_read_returns_its_oserror_after_what_came_before(simdev, watcher, code):
    reader = new_reader(watcher.wk_fd)
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/a")))
    simdev.queue_error(code)
    events = []
    assert_read_error(reader.read(events.append), code)
    assert paths_of(events) == ["/srv/a"]


def test_a_closed_reader_reads_nothing(simdev, watcher):
    reader = new_reader(watcher.wk_fd)
    reader.close()
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/a")))
    assert_read_error(reader.read([].append), errno.EBADF)
    assert simdev.queued() == 1


def test_an_oserror_of_the_callers_code_is_raised_not_returned(simdev, watcher):
    # Only the device's failure is returned: the caller's own OSError is not taken for it.
    reader = new_reader(watcher.wk_fd)
    simdev.queue_block(R.block(R.record(R.WRITE, "/srv/a"), R.record(R.WRITE, "/srv/b")))
    append = Refusing(2, FileNotFoundError)
    with pytest.raises(FileNotFoundError):
        reader.read(append)
    rest = []
    assert reader.read(rest.append) is None
    assert paths_of(append.events + rest) == ["/srv/a", "/srv/b"]


@pytest.mark.parametrize(
    "options, error",
    [
        ({"suffixes": [b".swp"]}, TypeError),
        ({"suffixes": ["\udcff"]}, UnicodeEncodeError),
        ({"event_type": list}, TypeError),
        ({"watches": []}, TypeError),
    ],
)
def test_unusable_options_are_refused_before_reading(simdev, watcher, options, error):
    with pytest.raises(error):
        new_reader(watcher.wk_fd, **options)


def new_dirs_routed(tmp_path, monkeypatch, fails_at=None):
    """Three new directories in tmp_path, and the package's routing wrapped: it notes at each
    call whether the collector is on (the list returned), and raises KeyboardInterrupt at the
    fails_at-th."""
    root = str(tmp_path)
    made = [os.path.join(root, name) for name in ("m1", "m2", "m3")]
    for path in made:
        os.mkdir(path)
    seen = []
    route = _watcher.Trees.route

    def noting(trees, event, bits):
        seen.append(gc.isenabled())
        if len(seen) == fails_at:
            raise KeyboardInterrupt
        return route(trees, event, bits)

    monkeypatch.setattr(_watcher.Trees, "route", noting)
    return root, made, seen


@pytest.mark.parametrize("route_fails", [False, True])
def test_the_collector_is_held_off_across_the_packages_routing_of_a_block(
    simdev, tmp_path, monkeypatch, route_fails
):
    # Each mkdir of the block goes to Python to be watched and scanned; no code but the
    # package's runs meanwhile, so the collector stays off until the block is done.
    root, made, seen = new_dirs_routed(tmp_path, monkeypatch, 2 if route_fails else None)
    with Watcher(root, recursive=True) as w:
        simdev.queue_block(R.block(*[R.record(R.MKDIR, path) for path in made]))
        if route_fails:
            with pytest.raises(KeyboardInterrupt):
                w.read(0)
        else:
            assert [e.path for e in w.read(0)] == made
        assert gc.isenabled()
    assert seen == [False] * (2 if route_fails else len(made))


async def first_events(watcher, count):
    events = []
    async for event in watcher.aevents(timeout=5):
        events.append(event)
        if len(events) == count:
            break
    return events


@pytest.mark.parametrize("fallback", [False, True])
@pytest.mark.parametrize("consume", ["read", "async"])
def test_what_an_interrupted_read_held_back_comes_on_a_quiet_device(
    simdev, tmp_path, monkeypatch, pure_python, fallback, consume
):
    # The device has handed everything over: nothing will make it readable again, and the
    # events an exception kept from the first read must come all the same.
    pure_python(fallback)
    root, made, _ = new_dirs_routed(tmp_path, monkeypatch, fails_at=2)
    with Watcher(root, recursive=True) as w:
        simdev.queue_block(R.block(*[R.record(R.MKDIR, path) for path in made]))
        with pytest.raises(KeyboardInterrupt):
            w.read(0)
        assert simdev.queued() == 0
        if consume == "read":
            events = w.read(0)
        else:
            events = asyncio.run(first_events(w, len(made)))
    assert [e.path for e in events] == made

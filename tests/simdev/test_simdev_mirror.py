"""Mirror mode: the simulated device reports real changes in the directories it is asked to watch.

Each test runs a child under `python -m dirwake_simdev run [--mirror]`, which watches, makes the
changes (or has a process of its own make them) and reports, as JSON, what it read back. The
table runs under both of mirror mode's interfaces: fanotify, where this process may use it, and
inotify.
"""

import errno
import json
import os
import shutil
import stat
import subprocess
import sys

import pytest

import dirwake_simdev
from dirwake_simdev import records as R

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(dirwake_simdev.__file__)))
KIND_NAMES = {
    getattr(R, n): n
    for n in (
        "CHMOD",
        "CHOWN",
        "MKDIR",
        "RMDIR",
        "UNLINK",
        "SYMLINK",
        "LINK",
        "RENAME",
        "OPEN",
        "CLOSE",
        "READ",
        "WRITE",
        "TRUNCATE",
        "CHTIME",
        "XATTR",
    )
}
IS_ROOT = os.geteuid() == 0

# The child's helpers. W is the watched directory, OUT another one beside it.
PRELUDE = r"""
import errno, json, os, select, subprocess, sys, time
import dirwake_simdev
from dirwake_simdev import records as R
W, OUT = sys.argv[1], sys.argv[2]
DEV = os.open("/dev/dirwake", os.O_RDWR)

def p(name, top=W):
    return os.path.join(top, name)

def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)

def request(kind, path, mask=0, fd=DEV):
    os.write(fd, R.request(kind, path, mask))

def witness(top, kinds):
    # A descriptor of its own on top: mirror mode queues each change for every descriptor at
    # once, in the order its source read them, so once the witness has a change, every
    # descriptor has what came before it.
    fd = os.open("/dev/dirwake", os.O_RDWR)
    request(R.ADD_WATCH, top, kinds, fd=fd)
    return fd

def rel(path):
    path = os.fsdecode(path)
    return os.path.relpath(path, W) if path.startswith(W + "/") else path

def collect(count, seconds=5.0, fd=DEV):
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.05)[0]:
            for e in R.parse_block(os.read(fd, 65536)):
                got.append([e.code & R.ALL_EVENTS, e.code & R.TYPE_BITS, rel(e.path),
                            rel(e.prev_path), e.flag])
    return got

def collect_all(count, fd=DEV):
    # what was expected, then anything more that comes within a short wait
    got = collect(count, fd=fd)
    return got + collect(1 << 30, 0.3, fd=fd)

def report(value):
    print(json.dumps(value))
"""


@pytest.fixture
def dirs(tmp_path):
    watched, out = tmp_path / "w", tmp_path / "out"
    watched.mkdir()
    out.mkdir()
    return str(watched), str(out)


def child_env(env_mirror=None, backend=None):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", dirwake_simdev.MIRROR_ENV, dirwake_simdev.MIRROR_BACKEND_ENV)
    }
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, env.get("PYTHONPATH")]))
    if env_mirror is not None:
        env[dirwake_simdev.MIRROR_ENV] = env_mirror
    if backend is not None:
        env[dirwake_simdev.MIRROR_BACKEND_ENV] = backend
    return env


def run_child_full(body, dirs, mirror=True, env_mirror=None, backend=None):
    cmd = [sys.executable, "-m", "dirwake_simdev", "run"] + (["--mirror"] if mirror else [])
    cmd += ["--", sys.executable, "-c", PRELUDE + body] + list(dirs)
    out = subprocess.run(
        cmd,
        env=child_env(env_mirror, backend),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout), out.stderr.decode()


def run_child(body, dirs, mirror=True, env_mirror=None, backend=None):
    return run_child_full(body, dirs, mirror, env_mirror, backend)[0]


PROBE = """
request(R.ADD_WATCH, W, R.MKDIR)
report(dirwake_simdev.mirror_backend())
"""


@pytest.fixture(scope="module")
def fanotify_here(tmp_path_factory):
    """Why mirror mode can't use fanotify here (its stderr note), or None when it can."""
    top = tmp_path_factory.mktemp("probe")
    dirs = [str(top / "w"), str(top / "out")]
    for d in dirs:
        os.mkdir(d)
    backend, err = run_child_full(PROBE, dirs)
    return None if backend == "fanotify" else (err.strip() or "mirror mode chose %s" % backend)


@pytest.fixture(params=["fanotify", "inotify"])
def backend(request, fanotify_here):
    if request.param == "fanotify" and fanotify_here is not None:
        pytest.skip("fanotify is not used here: %s" % fanotify_here)
    return request.param


def expected_records(*records):
    """(kind, path, prev="", flag=0) as the child reports them: [kind, type bit, path, prev,
    flag]; two-path records have no flag word."""
    rows = []
    for kind, path, prev, flag in (tuple(r) + ("", 0)[len(r) - 2 :] for r in records):
        two = bool(kind & R.TWO_PATH)
        rows.append([kind, R.FILES if two else R.FILE, path, prev, None if two else flag])
    return rows


def named(rows):
    return [[KIND_NAMES.get(r[0], r[0])] + r[1:] for r in rows]


# The table: real actions, each made by a process of its own in the watched directory W (the
# working directory), against what the module reads: kind, path, previous path, directory bit.
# The watcher watches W for every kind; `out` cases also watch OUT.
ACTOR = """
import dirwake
w = dirwake.CyDirwake()
w.add_watch(os.fsencode(W), dirwake.C_WK_ALL)
if WATCH_OUT:
    w.add_watch(os.fsencode(OUT), dirwake.C_WK_ALL)
env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
actor = subprocess.Popen(ACTION, cwd=W, env=env, shell=isinstance(ACTION, str))
status = actor.wait()
events, deadline = [], time.monotonic() + 5
while len(events) < COUNT and time.monotonic() < deadline:
    w.recv_fs_dirwake_events(events, 0.05, False)
w.recv_fs_dirwake_events(events, 0.3, False)   # and nothing more
report([status, actor.pid, [[e.mask, os.fsdecode(os.path.join(e.dir_path, e.file_name)),
                             os.fsdecode(e.prev_path), e.wid] for e in events]])
"""

DIR = 0x40000000
PY = [sys.executable, "-c"]


def py(code):
    return PY + ["import os\n" + code]


# name: (setup in the watcher before its watch, action, [(kind, path, prev, is_dir)], watch OUT)
TABLE = {
    "create": (
        "",
        "echo hello > a.txt",
        [(R.OPEN, "a.txt"), (R.WRITE, "a.txt"), (R.CLOSE, "a.txt")],
    ),
    "create without writing": (
        "",
        py("os.close(os.open('n', os.O_CREAT | os.O_WRONLY))"),
        [(R.OPEN, "n"), (R.CLOSE, "n")],
    ),
    "write": (
        "write(p('a'), b'hello world')",
        py("f = os.open('a', os.O_WRONLY); os.write(f, b'xy'); os.close(f)"),
        [(R.OPEN, "a"), (R.WRITE, "a"), (R.CLOSE, "a")],
    ),
    "append": (
        "write(p('a'), b'hello')",
        "echo more >> a",
        [(R.OPEN, "a"), (R.WRITE, "a"), (R.CLOSE, "a")],
    ),
    "truncate": (
        "write(p('a'), b'hello')",
        "exec truncate -s 0 a",
        [(R.OPEN, "a"), (R.TRUNCATE, "a"), (R.CLOSE, "a")],
    ),
    "overwrite with shorter content": (
        "write(p('a'), b'hello world')",
        "echo hi > a",
        [(R.OPEN, "a"), (R.TRUNCATE, "a"), (R.WRITE, "a"), (R.CLOSE, "a")],
    ),
    "truncate by path": ("write(p('a'), b'hello')", py("os.truncate('a', 1)"), [(R.TRUNCATE, "a")]),
    "chmod": ("write(p('a'))", "exec chmod 600 a", [(R.CHMOD, "a")]),
    "touch": (
        "write(p('a')); os.utime(p('a'), (1, 2))",
        "exec touch a",
        [(R.OPEN, "a"), (R.CHTIME, "a"), (R.CLOSE, "a")],
    ),
    "touch a new file": ("", "exec touch n", [(R.OPEN, "n"), (R.CHTIME, "n"), (R.CLOSE, "n")]),
    "set times": ("write(p('a'))", py("os.utime('a', (1, 2))"), [(R.CHTIME, "a")]),
    "setxattr": ("write(p('a'))", py("os.setxattr('a', 'user.k', b'v')"), [(R.XATTR, "a")]),
    "hard link": ("write(p('a'))", "exec ln a h", [(R.LINK, "h", "a")]),
    "symlink": ("", "exec ln -s ../target l", [(R.SYMLINK, "l", "../target")]),
    "rename": ("write(p('a'))", "exec mv a b", [(R.RENAME, "b", "a")]),
    "rename a directory": ("os.mkdir(p('s'))", "exec mv s t", [(R.RENAME, "t", "s", 1)]),
    "rename into a subdirectory just renamed": (
        "write(p('a')); os.mkdir(p('sub'))",
        py("os.rename('sub', 'sub2'); os.rename('a', 'sub2/a')"),
        [(R.RENAME, "sub2", "sub", 1), (R.RENAME, "sub2/a", "a")],
    ),
    "rename into an unwatched subdirectory": (
        "write(p('a')); os.mkdir(p('sub'))",
        "exec mv a sub/a",
        [(R.RENAME, "sub/a", "a")],
    ),
    "rename out of an unwatched subdirectory": (
        "os.makedirs(p('sub/deeper')); write(p('sub/deeper/a'))",
        "exec mv sub/deeper/a b",
        [(R.RENAME, "b", "sub/deeper/a")],
    ),
    "rename between watched directories": (
        "write(p('a'))",
        py("os.rename('a', '../out/b')"),
        [(R.RENAME, "OUT/b", "a")],
        True,
    ),
    "move in": ("write(p('x', OUT))", py("os.rename('../out/x', 'm')"), [(R.RENAME, "m", "")]),
    "move a directory in": (
        "os.mkdir(p('x', OUT))",
        py("os.rename('../out/x', 'm')"),
        [(R.RENAME, "m", "", 1)],
    ),
    "move out": ("write(p('a'))", py("os.rename('a', '../out/y')"), [(R.UNLINK, "a")]),
    "move a directory out": (
        "os.mkdir(p('s'))",
        py("os.rename('s', '../out/y')"),
        [(R.RMDIR, "s", "", 1)],
    ),
    "mkdir": ("", "exec mkdir s", [(R.MKDIR, "s", "", 1)]),
    "rmdir": ("os.mkdir(p('s'))", "exec rmdir s", [(R.RMDIR, "s", "", 1)]),
    "rm": ("write(p('a'))", "exec rm a", [(R.UNLINK, "a")]),
    "rm -r": ("os.mkdir(p('s')); write(p('s/f'))", "exec rm -r s", [(R.RMDIR, "s", "", 1)]),
    "cat": (
        "write(p('a'))",
        "exec cat a > /dev/null",
        [(R.OPEN, "a"), (R.READ, "a"), (R.CLOSE, "a")],
    ),
    "listing a directory is no read": (
        "os.mkdir(p('s')); write(p('s/f'))",
        "exec ls -l s . > /dev/null",
        [],
    ),
}
if IS_ROOT:
    TABLE["chown"] = ("write(p('a'))", "exec chown 1:2 a", [(R.CHOWN, "a")])


@pytest.mark.parametrize("name", list(TABLE))
def test_real_actions_become_the_records_the_device_would_give(dirs, backend, name):
    setup, action, expected, *watch_out = TABLE[name] + (False,)
    body = "%s\nACTION, COUNT, WATCH_OUT = %r, %d, %r\n%s" % (
        setup,
        action,
        len(expected),
        bool(watch_out[0]),
        ACTOR,
    )
    status, pid, got = run_child(body, dirs, backend=backend)
    if name == "setxattr" and status != 0:
        pytest.skip("this filesystem takes no user extended attributes")
    assert status == 0
    watched, out = dirs

    def shown(path):
        # paths in W relative to it, those in OUT as OUT/...
        if path.startswith(watched + "/"):
            return path[len(watched) + 1 :]
        return "OUT/" + path[len(out) + 1 :] if path.startswith(out + "/") else path

    pid = pid if backend == "fanotify" else 0
    want = []
    for kind, path, prev, *is_dir in (tuple(e) + ("",)[len(e) - 2 :] for e in expected):
        mask = kind | (R.FILES if kind & R.TWO_PATH else R.FILE) | (DIR if is_dir else 0)
        want.append([KIND_NAMES[kind], mask, path, prev, pid])
    assert [
        [KIND_NAMES.get(m & R.ALL_EVENTS, m), m, shown(path), shown(prev), wid]
        for m, path, prev, wid in got
    ] == want


REPLAY_EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "30"))
# A checkout of another branch rewrites each file that differs: it removes the old file and
# writes a new one by the same name.
CHECKOUT = r"""
from dirwake_watch import Action, Watcher, fold
FILES = ["f%d" % n for n in range(20)]
env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
env.update(HOME=OUT, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t",
           GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t")

def git(*args):
    subprocess.run(["git", "-C", W] + list(args), env=env, check=True, stdout=subprocess.DEVNULL)

git("init", "-q", "-b", "one")
for content, branch in ((b"one", None), (b"two, longer", "two")):
    if branch:
        git("checkout", "-q", "-b", branch)
    for name in FILES:
        write(p(name), content)
    git("add", ".")
    git("commit", "-q", "-m", content.decode())
git("checkout", "-q", "one")
with Watcher(W, recursive=True) as w:
    git("checkout", "-q", "two")
    os.mkdir(p("end"))
    events = []
    for event in w.events(timeout=30):
        events.append(event)
        if event.path == p("end"):
            break
batch = fold(events)
report({rel(path): change.action.value for path, change in batch.items()})
"""


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_a_checkout_that_rewrites_files_reads_as_their_modification(dirs, backend):
    changes = run_child(CHECKOUT, dirs, backend=backend)
    assert changes == {**{"f%d" % n: "modified" for n in range(20)}, "end": "created"}


# One process changes a few names of a directory in a row, as a checkout does; the records,
# replayed over the tree as it was, give the tree as it is. An example ends with a directory
# made last, whose record comes after all the others'.
REPLAY = r"""
import tempfile
from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

NAMES = ["a", "b", "c"]
BEGIN, END = "begin", "end"


def act(top, step, renames):
    what, paths = step[0], [os.path.join(top, name) for name in step[1:]]
    try:
        if what == "write":
            write(paths[0], b"new content")
        elif what == "truncate":
            os.truncate(paths[0], 0)
        elif what == "unlink":
            os.unlink(paths[0])
        elif what == "rename":
            inode = os.lstat(paths[0]).st_ino
            os.rename(paths[0], paths[1])
            renames.append((step[1], step[2], inode))
        elif what == "mkdir":
            os.mkdir(paths[0])
        else:
            os.rmdir(paths[0])
    except OSError:
        pass  # a step that does not fit the tree as it is: nothing happens


def tree(top):
    return {name: os.path.isdir(os.path.join(top, name)) for name in os.listdir(top)
            if name != BEGIN}


def records_until(fd, top, last):
    got = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if select.select([fd], [], [], 1)[0]:
            for e in R.parse_block(os.read(fd, 65536)):
                path, prev = (os.path.relpath(os.fsdecode(p), top) if p else ""
                              for p in (e.path, e.prev_path))
                if path == last:
                    return got
                if path != BEGIN:
                    got.append((e.code & R.ALL_EVENTS, path, prev))
    raise AssertionError("the last directory was not reported: %r" % got)


def replay(start, records):
    # name -> is a directory
    model = dict(start)
    for kind, path, prev in records:
        if kind in (R.UNLINK, R.RMDIR):
            assert model.pop(path, None) is not None, (kind, path, "not there")
        elif kind == R.MKDIR:
            model[path] = True
        elif kind == R.RENAME:
            assert prev in model, (kind, path, prev, "not there")
            model[path] = model.pop(prev)
        else:
            model.setdefault(path, False)
    return model


name = st.sampled_from(NAMES)
step = st.one_of(st.tuples(st.sampled_from(["write", "truncate", "unlink", "mkdir", "rmdir"]),
                           name),
                 st.tuples(st.just("rename"), name, name))
examples = [0]


@settings(max_examples=EXAMPLES, deadline=None, database=None,
          suppress_health_check=list(HealthCheck))
@given(start=st.dictionaries(name, st.booleans()), steps=st.lists(step, max_size=8))
@example(start={"a": False}, steps=[("unlink", "a"), ("write", "a")])
@example(start={}, steps=[("write", "a"), ("rename", "a", "b"), ("rename", "b", "a"),
                          ("unlink", "a")])
def check(start, steps):
    examples[0] += 1
    top = tempfile.mkdtemp(dir=W)
    for n, is_dir in start.items():
        os.mkdir(p(n, top)) if is_dir else write(p(n, top), b"old")
    fd = os.open("/dev/dirwake", os.O_RDWR)
    try:
        request(R.ADD_WATCH, top, R.ALL_EVENTS, fd=fd)
        # With a record queued unread, the device gathers the changes that follow for a
        # moment before it reads them: the kernel merges what it may of them meanwhile.
        os.mkdir(p(BEGIN, top))
        select.select([fd], [], [], 30)
        renames = []
        for s in steps:
            act(top, s, renames)
        os.mkdir(p(END, top))
        records = records_until(fd, top, END)
    finally:
        os.close(fd)
    os.rmdir(p(END, top))
    # fanotify merges one process's rename into an unread one just like it: a file renamed
    # there, back and there again comes as the first two renames.
    assume(not (FANOTIFY and len(set(renames)) < len(renames)))
    real = tree(top)
    try:
        replayed = replay(start, records)
    except AssertionError as error:
        replayed = error
    assert replayed == real, (start, steps, records, real)


request(R.ADD_WATCH, W, R.MKDIR)
FANOTIFY = dirwake_simdev.mirror_backend() == "fanotify"
request(R.REMOVE_WATCH, W)
check()
report(examples[0])
"""


def test_records_replay_to_the_real_tree(dirs, backend):
    assert (
        run_child("EXAMPLES = %d\n" % REPLAY_EXAMPLES + REPLAY, dirs, backend=backend)
        >= REPLAY_EXAMPLES
    )


CREATE_WRITE_CLOSE = (
    "f = os.open(p('a'), os.O_CREAT | os.O_WRONLY); os.write(f, b'abc'); os.close(f)"
)

WRITE_MODE, CREATED = os.O_RDWR, os.O_CREAT

# Raw records, for the watch's kinds and the open flags word: mask, setup (before the watch),
# action (after it), the records the action gives.
CASES = {
    "create, write, close": (
        R.ALL_EVENTS,
        "",
        CREATE_WRITE_CLOSE,
        [
            (R.OPEN, "a", "", WRITE_MODE | CREATED),
            (R.WRITE, "a"),
            (R.CLOSE, "a", "", WRITE_MODE | CREATED),
        ],
    ),
    "open for writing, no write": (
        R.ALL_EVENTS,
        "write(p('a'))",
        "os.close(os.open(p('a'), os.O_WRONLY))",
        [(R.OPEN, "a", "", WRITE_MODE), (R.CLOSE, "a", "", WRITE_MODE)],
    ),
    # the truncation and the write that follows it come folded into one event
    "overwrite with shorter content": (
        R.ALL_EVENTS,
        "write(p('a'), b'hello world')",
        "write(p('a'), b'hi')",
        [
            (R.OPEN, "a", "", WRITE_MODE),
            (R.TRUNCATE, "a"),
            (R.WRITE, "a"),
            (R.CLOSE, "a", "", WRITE_MODE),
        ],
    ),
    "read": (
        R.ALL_EVENTS,
        "write(p('a'))",
        "open(p('a'), 'rb').read()",
        [(R.OPEN, "a", "", 0), (R.READ, "a"), (R.CLOSE, "a", "", 0)],
    ),
    "the directory itself is not reported": (
        R.ALL_EVENTS,
        "",
        "os.chmod(W, 0o700); os.listdir(W)",
        [],
    ),
    # only the kinds the watch asked for
    # (the close read before the chmod: fanotify merges one process's unread events on one
    # file into one)
    "no WRITE": (
        R.ALL_EVENTS & ~R.WRITE,
        "closes = witness(W, R.CLOSE)",
        CREATE_WRITE_CLOSE + "; collect(1, fd=closes); os.chmod(p('a'), 0o600)",
        [
            (R.OPEN, "a", "", WRITE_MODE | CREATED),
            (R.CLOSE, "a", "", WRITE_MODE | CREATED),
            (R.CHMOD, "a"),
        ],
    ),
    "TRUNCATE without WRITE": (
        R.TRUNCATE,
        "write(p('a'), b'abc')",
        "open(p('a'), 'ab').write(b'tail'); os.truncate(p('a'), 1)",
        [(R.TRUNCATE, "a")],
    ),
    # made, written and closed before its mode changes: no touch, whatever the reads fold
    "a chmod of a file just made": (
        R.CHMOD | R.CHTIME,
        "",
        "write(p('a')); os.chmod(p('a'), 0o600)",
        [(R.CHMOD, "a")],
    ),
    "a chmod that changes nothing": (
        R.ALL_EVENTS,
        "write(p('a')); os.chmod(p('a'), 0o600)",
        "os.chmod(p('a'), 0o600)",
        [(R.CHMOD, "a")],
    ),
    # The mode change is seen by reading the file's status, so the file stays until its record
    # is queued.
    "a rename is no unlink": (
        R.CHMOD | R.UNLINK,
        "write(p('a'))",
        "os.rename(p('a'), p('b')); os.chmod(p('b'), 0o600); "
        "select.select([DEV], [], [], 5); os.unlink(p('b'))",
        [(R.CHMOD, "b"), (R.UNLINK, "b")],
    ),
    "renames only": (
        R.RENAME,
        "",
        "os.mkdir(p('s')); os.rename(p('s'), p('t')); os.rmdir(p('t'))",
        [(R.RENAME, "t", "s")],
    ),
    "no symlink": (
        R.WRITE | R.MKDIR,
        "",
        "os.symlink('a', p('l')); os.mkdir(p('s'))",
        [(R.MKDIR, "s")],
    ),
    "CHTIME only": (
        R.CHTIME,
        "write(p('a'))",
        "os.chmod(p('a'), 0o600); os.utime(p('a'), (1, 2))",
        [(R.CHTIME, "a")],
    ),
}


@pytest.mark.parametrize("mask, setup, action, expected", list(CASES.values()), ids=list(CASES))
def test_real_changes_become_records(dirs, mask, setup, action, expected):
    body = "%s\nrequest(R.ADD_WATCH, W, %d)\n%s\nreport(collect_all(%d))\n" % (
        setup,
        mask,
        action,
        len(expected),
    )
    got = run_child(body, dirs)
    for row in got:
        row[3] = row[3].replace(dirs[0] + "/", "")
    assert named(got) == named(expected_records(*expected))


RECORD_FIELDS = """
def fields(e, data):
    return dict(size=e.size, offset=e.offset, code=e.code, path=os.fsdecode(e.path),
                prev=os.fsdecode(e.prev_path), org=list(e.org), ext=e.ext and list(e.ext),
                padded=len(data) % 8 == 0, pid=e.pid)
request(R.ADD_WATCH, W, R.CHMOD | R.RENAME)
out = []
for action in (lambda: os.chmod(p('a'), 0o640), lambda: os.rename(p('a'), p('b'))):
    action()
    select.select([DEV], [], [], 5)
    data = os.read(DEV, 65536)
    out += [fields(e, data) for e in R.parse_block(data)]
report([os.getpid(), out])
"""


def test_record_layout_and_status(dirs, backend):
    watched = dirs[0]
    with open(os.path.join(watched, "a"), "wb") as f:
        f.write(b"12345")
    pid, (chmod, rename) = run_child(RECORD_FIELDS, dirs, backend=backend)
    pid = pid if backend == "fanotify" else 0
    st = os.lstat(os.path.join(watched, "b"))
    org = [
        st.st_size,
        st.st_mtime_ns // 10**9,
        st.st_mtime_ns % 10**9,
        st.st_mode,
        st.st_uid,
        st.st_gid,
        0,
    ]
    assert stat.S_IMODE(st.st_mode) == 0o640
    path = os.path.join(watched, "a")
    assert chmod == dict(
        size=(56 + len(path) + 1 + 7) // 8 * 8,
        offset=56,
        pid=pid,
        code=R.CHMOD | R.FILE,
        path=path,
        prev="",
        org=org,
        ext=None,
        padded=True,
    )
    # two-path: the status block describes the new name; the second one stays zero
    assert rename == dict(
        size=(84 + 2 * (len(path) + 1) + 7) // 8 * 8,
        offset=84,
        pid=pid,
        code=R.RENAME | R.FILES,
        path=os.path.join(watched, "b"),
        prev=path,
        org=org,
        ext=[0] * 7,
        padded=True,
    )


def test_remove_watch_stops_the_records_of_that_directory(dirs):
    body = """
request(R.ADD_WATCH, W, R.MKDIR)
request(R.ADD_WATCH, OUT + "/", R.MKDIR)
os.mkdir(p('before'))
first = collect(1)
request(R.REMOVE_WATCH, W)
os.mkdir(p('after'))
os.mkdir(p('probe', OUT))   # the source keeps order: once this arrives, 'after' would have
report([first, collect_all(1)])
"""
    first, then = run_child(body, dirs)
    assert named(first) == named(expected_records((R.MKDIR, "before")))
    assert named(then) == named(expected_records((R.MKDIR, os.path.join(dirs[1], "probe"))))


TWO_WATCHERS = """
os.mkdir(p('old'))
other = os.open("/dev/dirwake", os.O_RDWR)
request(R.ADD_WATCH, W, R.MKDIR)
request(R.ADD_WATCH, OUT, R.MKDIR | R.RMDIR, fd=other)
request(R.ADD_WATCH, W, R.RMDIR, fd=other)   # the same directory, other kinds
copy = os.dup(DEV)                            # a duplicate shares its descriptor's records
os.mkdir(p('mine'))
os.mkdir(p('theirs', OUT))
os.rmdir(p('old'))
report([collect_all(1, fd=copy), collect_all(2, fd=other), collect_all(0)])
"""


def test_two_descriptors_get_only_the_records_of_their_own_watches(dirs):
    copy, other, first = run_child(TWO_WATCHERS, dirs)
    assert named(copy) == named(expected_records((R.MKDIR, "mine")))
    assert named(other) == named(
        expected_records((R.MKDIR, os.path.join(dirs[1], "theirs")), (R.RMDIR, "old"))
    )
    assert first == []


RESET = """
request(R.ADD_WATCH, W, R.MKDIR)
other = os.open("/dev/dirwake", os.O_RDWR)
request(R.ADD_WATCH, W, R.MKDIR, fd=other)
seen = witness(W, R.MKDIR)
os.mkdir(p('a'))
os.mkdir(p('b'))
collect(2, fd=seen)   # both records are queued by now
request(R.RESET_QUEUE, None)
emptied = [select.select([DEV], [], [], 0)[0] == [], os.read(DEV, 65536).decode()]
os.mkdir(p('c'))
report([emptied, collect(1), collect_all(3, fd=other)])
"""


def test_a_queue_reset_empties_the_descriptors_mirror_queue(dirs):
    emptied, later, other = run_child(RESET, dirs)
    assert emptied == [True, ""]
    assert named(later) == named(expected_records((R.MKDIR, "c")))
    # the other descriptor's records stay
    assert named(other) == named(expected_records((R.MKDIR, "a"), (R.MKDIR, "b"), (R.MKDIR, "c")))


CYCLES = """
def cycle(n):
    fd = os.open("/dev/dirwake", os.O_RDWR)
    request(R.ADD_WATCH, W, R.MKDIR | R.RMDIR, fd=fd)
    os.mkdir(p('s%d' % n))
    got = collect(1, fd=fd)
    os.close(fd)
    os.rmdir(p('s%d' % n))
    return len(got)

cycle(0)   # the sources and their threads start here, once
before = sorted(os.listdir("/proc/self/fd"))
got = [cycle(n) for n in range(1, 30)]
report([got == [1] * 29, before == sorted(os.listdir("/proc/self/fd")), dirwake_simdev.queued()])
"""


def test_watching_descriptors_come_and_go_without_leaking(dirs, backend):
    # a closed descriptor's watches end with it: nothing it watched stays queued
    assert run_child(CYCLES, dirs, backend=backend) == [True, True, 0]


@pytest.mark.parametrize(
    "mirror, env_mirror, reported",
    [
        (False, None, False),
        (False, "0", False),
        (False, "yes", False),
        (False, "1", True),  # the variable alone turns it on
        (True, None, True),
    ],
)
def test_mirror_mode_is_opt_in(dirs, mirror, env_mirror, reported):
    body = """
request(R.ADD_WATCH, W, R.ALL_EVENTS)
os.mkdir(p('s'))
got = collect(1, 1.0)
report([len(got), dirwake_simdev.queued()])
"""
    assert run_child(body, dirs, mirror, env_mirror) == [1 if reported else 0, 0]


NOTE = """
request(R.ADD_WATCH, W, R.MKDIR)
request(R.ADD_WATCH, OUT, R.MKDIR)
os.mkdir(p('s'))
report([dirwake_simdev.mirror_backend(), collect(1)[0][0]])
"""


def test_inotify_says_once_why_pids_are_zero(dirs, backend):
    (chosen, kind), err = run_child_full(NOTE, dirs, backend=backend)
    assert (chosen, kind) == (backend, R.MKDIR)
    notes = [line for line in err.splitlines() if "pid 0" in line]
    if backend == "inotify":
        assert notes == [
            "libdirwake_simdev: mirror mode watches with inotify, so its records "
            "carry pid 0: DIRWAKE_SIMDEV_MIRROR_BACKEND=inotify chose it"
        ]
    else:
        assert notes == []


@pytest.mark.parametrize(
    "target, mirror, answer",
    [
        ("missing", True, errno.ENOENT),
        ("file", True, errno.ENOTDIR),
        ("missing", False, 0),  # without mirror mode the device checks nothing
    ],
)
def test_a_directory_that_cannot_be_watched_fails_the_request(dirs, target, mirror, answer):
    open(os.path.join(dirs[0], "file"), "wb").close()
    body = (
        """
try:
    request(R.ADD_WATCH, p(%r), R.ALL_EVENTS)
    report(0)
except OSError as e:
    report(e.errno)
"""
        % target
    )
    assert run_child(body, dirs, mirror) == answer


OVERFLOW = """
request(R.ADD_WATCH, W, R.CHMOD)
write(p('a'))
write(p('x', OUT))
seen = witness(OUT, R.CHMOD)

def passed_by_the_source():
    # Once a later change elsewhere has come, the source has read (and dropped) the one before.
    os.chmod(p('x', OUT), 0o600 if os.stat(p('x', OUT)).st_mode & 0o40 else 0o640)
    collect(1, fd=seen)

def chmod_and_wait(queued):
    os.chmod(p('a'), 0o600 if queued % 2 else 0o640)   # a mode that changes
    deadline = time.monotonic() + 5
    while dirwake_simdev.queued() != queued and time.monotonic() < deadline:
        time.sleep(0.0002)
    return dirwake_simdev.queued()

filled = [chmod_and_wait(n) for n in range(1, LIMIT + 2)]
os.chmod(p('a'), 0o644)   # dropped too, without a second report
passed_by_the_source()
full = dirwake_simdev.queued()
records = 0
while True:
    try:
        data = os.read(DEV, 65536)
    except OSError as e:
        err = e.errno
        break
    records += len(R.parse_block(data))
os.chmod(p('a'), 0o600)   # still in the overflow state: dropped
passed_by_the_source()
try:
    os.read(DEV, 65536)
    again = 0
except OSError as e:
    again = e.errno
request(R.RESET_QUEUE, None)
empty = os.read(DEV, 65536)
chmod_and_wait(1)
report([filled == list(range(1, LIMIT + 2)), full, records, err, again, empty.decode(),
        collect(1)])
"""


def test_a_full_queue_drops_changes_until_a_queue_reset(dirs):
    limit = 1024
    filled, full, records, err, again, empty, later = run_child(
        OVERFLOW.replace("LIMIT", str(limit)), dirs
    )
    assert (filled, full, records, err, again, empty) == (
        True,
        limit + 1,
        limit,
        R.EXFULL,
        R.EXFULL,
        "",
    )
    assert named(later) == named(expected_records((R.CHMOD, "a")))


def test_a_forked_child_watches_on_its_own(dirs):
    body = """
request(R.ADD_WATCH, W, R.MKDIR)
os.mkdir(p('early'))
collect(1)
pid = os.fork()
if pid == 0:
    request(R.ADD_WATCH, OUT, R.MKDIR)
    os.mkdir(p('kid', OUT))
    got = collect_all(1)
    os._exit(0 if [r[2] for r in got] == [p('kid', OUT)] else 1)
_, status = os.waitpid(pid, 0)
os.mkdir(p('late'))
report([status, collect_all(1)])
"""
    status, records = run_child(body, dirs)
    assert status == 0
    assert named(records) == named(expected_records((R.MKDIR, "late")))


@pytest.mark.parametrize("keep", [False, True])
def test_mirrored_reads_keep_their_bytes_in_the_log_only_when_asked(dirs, keep):
    body = (
        """
dirwake_simdev.log_mirrored(%r)
request(R.ADD_WATCH, W, R.MKDIR)
os.mkdir(p('s'))
select.select([DEV], [], [], 5)
block = os.read(DEV, 65536)
[entry] = [e for e in dirwake_simdev.reads() if e.result > 0]
report([len(block), entry.result, entry.data.hex(), block.hex()])
"""
        % keep
    )
    size, result, logged, block = run_child(body, dirs)
    assert size == result > 0
    assert logged == (block if keep else "")


FORK_AFTER_AN_UNREAD_CHANGE = """
request(R.ADD_WATCH, W, R.MKDIR)
os.mkdir(p('pre'))
select.select([DEV], [], [], 5)   # queued, not read
pid = os.fork()
if pid == 0:
    # the inherited descriptor holds nothing of the parent's, and works as a device of its own
    inherited = [select.select([DEV], [], [], 0.2)[0] == [], os.read(DEV, 65536) == b""]
    request(R.ADD_WATCH, OUT, R.MKDIR)
    os.mkdir(p('kid', OUT))
    own = [r[2] for r in collect_all(1)] == [p('kid', OUT)]
    os._exit(0 if inherited == [True, True] and own else 1)
_, status = os.waitpid(pid, 0)
os.mkdir(p('late'))
report([status, collect_all(2)])
"""


def test_after_a_fork_the_parent_gets_each_record_it_is_owed_once(dirs, backend):
    status, records = run_child(FORK_AFTER_AN_UNREAD_CHANGE, dirs, backend=backend)
    assert status == 0
    assert named(records) == named(expected_records((R.MKDIR, "pre"), (R.MKDIR, "late")))


def test_the_module_sees_real_changes(dirs):
    body = """
import dirwake
w = dirwake.CyDirwake()
w.add_watch(os.fsencode(W), dirwake.C_WK_ALL)
os.mkdir(p('s'))
write(p('a'))
os.rename(p('a'), p('b'))
events, deadline = [], time.monotonic() + 5
while len(events) < 5 and time.monotonic() < deadline:
    w.recv_fs_dirwake_events(events, 0.5)
report([[e.mask, os.fsdecode(e.dir_path), os.fsdecode(e.file_name), os.fsdecode(e.prev_path)]
        for e in events])
"""
    import dirwake  # the child uses the same installation

    events = run_child(body, dirs)
    watched = dirs[0]
    # the open and close of 'a', made for writing, are kept by default
    assert events == [
        [R.MKDIR | R.FILE | dirwake.C_WKET_DIR, watched, "s", ""],
        [R.OPEN | R.FILE, watched, "a", ""],
        [R.WRITE | R.FILE, watched, "a", ""],
        [R.CLOSE | R.FILE, watched, "a", ""],
        [R.RENAME | R.FILES, watched, "b", os.path.join(watched, "a")],
    ]


@pytest.mark.parametrize(
    "records",
    [
        [R.record(R.OPEN, "/w/a", pid=7, flag=2, org=R.status(size=3, mode=0o100644))],
        [R.record2(R.RENAME, "/w/old", "/w/new", ext=R.status(uid=5)), R.record(R.CHMOD, "/w/x")],
    ],
)
def test_parse_block_reads_what_the_builders_write(records):
    events = R.parse_block(R.block(*records))
    assert [
        R.record(e.code, e.path, pid=e.pid, flag=e.flag, org=R.status(*e.org), type_bit=0)
        if e.ext is None
        else R.record2(
            e.code,
            e.prev_path,
            e.path,
            pid=e.pid,
            org=R.status(*e.org),
            ext=R.status(*e.ext),
            type_bit=0,
        )
        for e in events
    ] == records


@pytest.mark.parametrize(
    "data",
    [
        bytes(40),  # shorter than a header
        R.record(R.CHMOD, "/a", nb_size=8),  # nbSize shorter than a header
        R.record(R.CHMOD, "/a", nb_size=200)[:64],  # nbSize past the block
        R.record(R.CHMOD, "/a", nb_path=100),  # path past nbSize
        R.record2(R.RENAME, "/a", "/b", take=60, nb_size=96),  # slots past nbSize
        R.record(R.CHMOD, "/a") + bytes(8),  # a torn header after a record
    ],
)
def test_parse_block_refuses_lengths_that_do_not_fit(data):
    with pytest.raises(ValueError):
        R.parse_block(data)

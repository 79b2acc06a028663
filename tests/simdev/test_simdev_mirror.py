"""Mirror mode: the simulated device reports real changes in the directories it is asked to watch.

Each test runs a child under `python -m dirwake_simdev run [--mirror]`, which makes the changes
and reports, as JSON, the records it read back.
"""

import errno
import json
import os
import stat
import subprocess
import sys

import pytest

import dirwake_simdev
from dirwake_simdev import records as R

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(dirwake_simdev.__file__)))
KIND_NAMES = {getattr(R, n): n for n in (
    "CHMOD", "MKDIR", "RMDIR", "UNLINK", "SYMLINK", "RENAME", "OPEN", "CLOSE", "READ", "WRITE")}

# The child's helpers. W is the watched directory, OUT another one beside it.
PRELUDE = r"""
import errno, json, os, select, sys, time
import dirwake_simdev
from dirwake_simdev import records as R
W, OUT = sys.argv[1], sys.argv[2]
DEV = os.open("/dev/dirwake", os.O_RDWR)

def p(name, top=W):
    return os.path.join(top, name)

def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)

def request(kind, path, mask=0):
    os.write(DEV, R.request(kind, path, mask))

def rel(path):
    path = os.fsdecode(path)
    return os.path.relpath(path, W) if path.startswith(W + "/") else path

def collect(count, seconds=5.0):
    got = []
    deadline = time.monotonic() + seconds
    while len(got) < count and time.monotonic() < deadline:
        if select.select([DEV], [], [], 0.05)[0]:
            for e in R.parse_block(os.read(DEV, 65536)):
                got.append([e.code & R.ALL_EVENTS, e.code & R.TYPE_BITS, rel(e.path),
                            rel(e.prev_path), e.flag])
    return got

def collect_all(count):
    # what was expected, then anything more that comes within a short wait
    got = collect(count)
    return got + collect(1 << 30, 0.3)

def report(value):
    print(json.dumps(value))
"""


@pytest.fixture
def dirs(tmp_path):
    watched, out = tmp_path / "w", tmp_path / "out"
    watched.mkdir()
    out.mkdir()
    return str(watched), str(out)


def child_env(env_mirror=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", dirwake_simdev.MIRROR_ENV)}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, env.get("PYTHONPATH")]))
    if env_mirror is not None:
        env[dirwake_simdev.MIRROR_ENV] = env_mirror
    return env


def run_child(body, dirs, mirror=True, env_mirror=None):
    cmd = [sys.executable, "-m", "dirwake_simdev", "run"] + (["--mirror"] if mirror else [])
    cmd += ["--", sys.executable, "-c", PRELUDE + body] + list(dirs)
    out = subprocess.run(cmd, env=child_env(env_mirror), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    return json.loads(out.stdout)


def expected_records(*records):
    """(kind, path, prev="", flag=0) as the child reports them: [kind, type bit, path, prev,
    flag]; two-path records have no flag word."""
    rows = []
    for kind, path, prev, flag in (tuple(r) + ("", 0)[len(r) - 2:] for r in records):
        two = bool(kind & R.TWO_PATH)
        rows.append([kind, R.FILES if two else R.FILE, path, prev, None if two else flag])
    return rows


def named(rows):
    return [[KIND_NAMES.get(r[0], r[0])] + r[1:] for r in rows]


CREATE_WRITE_CLOSE = ("f = os.open(p('a'), os.O_CREAT | os.O_WRONLY); os.write(f, b'abc'); "
                      "os.close(f)")

# mask, setup (before the watch), action (after it), the records the action gives
CASES = {
    "create, write, close": (R.ALL_EVENTS, "", CREATE_WRITE_CLOSE, [
        (R.WRITE, "a"), (R.OPEN, "a", "", 0), (R.WRITE, "a"), (R.CLOSE, "a", "", 2)]),
    "read": (R.ALL_EVENTS, "write(p('a'))", "open(p('a'), 'rb').read()", [
        (R.OPEN, "a", "", 0), (R.READ, "a"), (R.CLOSE, "a", "", 0)]),
    "truncate": (R.ALL_EVENTS, "write(p('a'))", "os.truncate(p('a'), 0)", [(R.WRITE, "a")]),
    "chmod": (R.ALL_EVENTS, "write(p('a'))", "os.chmod(p('a'), 0o600)", [(R.CHMOD, "a")]),
    "times": (R.ALL_EVENTS, "write(p('a'))", "os.utime(p('a'), (1, 2))", [(R.CHMOD, "a")]),
    "rename": (R.ALL_EVENTS, "write(p('a'))", "os.rename(p('a'), p('b'))", [
        (R.RENAME, "b", "a")]),
    "rename a directory": (R.ALL_EVENTS, "os.mkdir(p('s'))", "os.rename(p('s'), p('t'))", [
        (R.RENAME, "t", "s")]),
    "mkdir": (R.ALL_EVENTS, "", "os.mkdir(p('s'))", [(R.MKDIR, "s")]),
    "rmdir": (R.ALL_EVENTS, "os.mkdir(p('s'))", "os.rmdir(p('s'))", [(R.RMDIR, "s")]),
    "unlink": (R.ALL_EVENTS, "write(p('a'))", "os.unlink(p('a'))", [(R.UNLINK, "a")]),
    "symlink": (R.ALL_EVENTS, "", "os.symlink('../target', p('l'))", [
        (R.SYMLINK, "l", "../target")]),
    "hard link": (R.ALL_EVENTS, "write(p('a'))", "os.link(p('a'), p('h'))", [(R.WRITE, "h")]),
    "file moved in": (R.ALL_EVENTS, "write(p('x', OUT))", "os.rename(p('x', OUT), p('m'))", [
        (R.WRITE, "m")]),
    "directory moved in": (R.ALL_EVENTS, "os.mkdir(p('x', OUT))",
                           "os.rename(p('x', OUT), p('m'))", [(R.MKDIR, "m")]),
    "file moved out": (R.ALL_EVENTS, "write(p('a'))", "os.rename(p('a'), p('y', OUT))", [
        (R.UNLINK, "a")]),
    "directory moved out": (R.ALL_EVENTS, "os.mkdir(p('s'))", "os.rename(p('s'), p('y', OUT))", [
        (R.RMDIR, "s")]),
    "the directory itself is not reported": (R.ALL_EVENTS, "", "os.chmod(W, 0o700); os.listdir(W)",
                                             []),
    # only the kinds the watch asked for
    "no WRITE": (R.ALL_EVENTS & ~R.WRITE, "", CREATE_WRITE_CLOSE + "; os.chmod(p('a'), 0o600)", [
        (R.OPEN, "a", "", 0), (R.CLOSE, "a", "", 2), (R.CHMOD, "a")]),
    "a rename is no unlink": (R.CHMOD | R.UNLINK, "write(p('a'))",
                              "os.rename(p('a'), p('b')); os.chmod(p('b'), 0o600); "
                              "os.unlink(p('b'))", [(R.CHMOD, "b"), (R.UNLINK, "b")]),
    "renames only": (R.RENAME, "", "os.mkdir(p('s')); os.rename(p('s'), p('t')); os.rmdir(p('t'))",
                     [(R.RENAME, "t", "s")]),
    "no symlink": (R.WRITE | R.MKDIR, "", "os.symlink('a', p('l')); os.mkdir(p('s'))", [
        (R.MKDIR, "s")]),
}


@pytest.mark.parametrize("mask, setup, action, expected", list(CASES.values()), ids=list(CASES))
def test_real_changes_become_records(dirs, mask, setup, action, expected):
    body = "%s\nrequest(R.ADD_WATCH, W, %d)\n%s\nreport(collect_all(%d))\n" % (
        setup, mask, action, len(expected))
    assert named(run_child(body, dirs)) == named(expected_records(*expected))


RECORD_FIELDS = """
def fields(e, data):
    return dict(size=e.size, offset=e.offset, pid=e.pid, code=e.code, path=os.fsdecode(e.path),
                prev=os.fsdecode(e.prev_path), org=list(e.org), ext=e.ext and list(e.ext),
                padded=len(data) % 8 == 0)
request(R.ADD_WATCH, W, R.CHMOD | R.RENAME)
out = []
for action in (lambda: os.chmod(p('a'), 0o640), lambda: os.rename(p('a'), p('b'))):
    action()
    select.select([DEV], [], [], 5)
    data = os.read(DEV, 65536)
    out += [fields(e, data) for e in R.parse_block(data)]
report(out)
"""


def test_record_layout_and_status(dirs):
    watched = dirs[0]
    with open(os.path.join(watched, "a"), "wb") as f:
        f.write(b"12345")
    chmod, rename = run_child(RECORD_FIELDS, dirs)
    st = os.lstat(os.path.join(watched, "b"))
    org = [st.st_size, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, st.st_mode, st.st_uid,
           st.st_gid, 0]
    assert stat.S_IMODE(st.st_mode) == 0o640
    path = os.path.join(watched, "a")
    assert chmod == dict(size=(56 + len(path) + 1 + 7) // 8 * 8, offset=56, pid=0,
                         code=R.CHMOD | R.FILE, path=path, prev="", org=org, ext=None, padded=True)
    # two-path: the status block describes the new name; the second one stays zero
    assert rename == dict(size=(84 + 2 * (len(path) + 1) + 7) // 8 * 8, offset=84, pid=0,
                          code=R.RENAME | R.FILES, path=os.path.join(watched, "b"), prev=path,
                          org=org, ext=[0] * 7, padded=True)


def test_remove_watch_stops_the_records_of_that_directory(dirs):
    body = """
request(R.ADD_WATCH, W, R.MKDIR)
request(R.ADD_WATCH, OUT + "/", R.MKDIR)
os.mkdir(p('before'))
first = collect(1)
request(R.REMOVE_WATCH, W)
os.mkdir(p('after'))
os.mkdir(p('probe', OUT))   # inotify keeps order: once this arrives, 'after' would have
report([first, collect_all(1)])
"""
    first, then = run_child(body, dirs)
    assert named(first) == named(expected_records((R.MKDIR, "before")))
    assert named(then) == named(expected_records((R.MKDIR, os.path.join(dirs[1], "probe"))))


@pytest.mark.parametrize("mirror, env_mirror, reported", [
    (False, None, False),
    (False, "0", False),
    (False, "yes", False),
    (False, "1", True),   # the variable alone turns it on
    (True, None, True),
])
def test_mirror_mode_is_opt_in(dirs, mirror, env_mirror, reported):
    body = """
request(R.ADD_WATCH, W, R.ALL_EVENTS)
os.mkdir(p('s'))
got = collect(1, 1.0)
report([len(got), dirwake_simdev.queued()])
"""
    assert run_child(body, dirs, mirror, env_mirror) == [1 if reported else 0, 0]


@pytest.mark.parametrize("target, mirror, answer", [
    ("missing", True, errno.ENOENT),
    ("file", True, errno.ENOTDIR),
    ("missing", False, 0),   # without mirror mode the device checks nothing
])
def test_a_directory_that_cannot_be_watched_fails_the_request(dirs, target, mirror, answer):
    open(os.path.join(dirs[0], "file"), "wb").close()
    body = """
try:
    request(R.ADD_WATCH, p(%r), R.ALL_EVENTS)
    report(0)
except OSError as e:
    report(e.errno)
""" % target
    assert run_child(body, dirs, mirror) == answer


OVERFLOW = """
request(R.ADD_WATCH, W, R.CHMOD)
write(p('a'))

def chmod_and_wait(queued):
    os.chmod(p('a'), 0o600)
    deadline = time.monotonic() + 5
    while dirwake_simdev.queued() != queued and time.monotonic() < deadline:
        time.sleep(0.0002)
    return dirwake_simdev.queued()

filled = [chmod_and_wait(n) for n in range(1, LIMIT + 2)]
os.chmod(p('a'), 0o600)   # dropped too, without a second report
time.sleep(0.3)
full = dirwake_simdev.queued()
records = 0
while True:
    try:
        data = os.read(DEV, 65536)
    except OSError as e:
        err = e.errno
        break
    records += len(R.parse_block(data))
empty = os.read(DEV, 65536)
chmod_and_wait(1)
report([filled == list(range(1, LIMIT + 2)), full, records, err, empty.decode(), collect(1)])
"""


def test_a_full_queue_drops_changes_behind_one_overflow_report(dirs):
    limit = 1024
    filled, full, records, err, empty, later = run_child(
        OVERFLOW.replace("LIMIT", str(limit)), dirs)
    assert (filled, full, records, err, empty) == (True, limit + 1, limit, R.EXFULL, "")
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
    # the read-only open of 'a' is left out by default; its write-open close is kept
    assert events == [
        [R.MKDIR | R.FILE | dirwake.C_WKET_DIR, watched, "s", ""],
        [R.WRITE | R.FILE, watched, "a", ""],
        [R.WRITE | R.FILE, watched, "a", ""],
        [R.CLOSE | R.FILE, watched, "a", ""],
        [R.RENAME | R.FILES, watched, "b", os.path.join(watched, "a")],
    ]


@pytest.mark.parametrize("records", [
    [R.record(R.OPEN, "/w/a", pid=7, flag=2, org=R.status(size=3, mode=0o100644))],
    [R.record2(R.RENAME, "/w/old", "/w/new", ext=R.status(uid=5)), R.record(R.CHMOD, "/w/x")],
])
def test_parse_block_reads_what_the_builders_write(records):
    events = R.parse_block(R.block(*records))
    assert [R.record(e.code, e.path, pid=e.pid, flag=e.flag, org=R.status(*e.org), type_bit=0)
            if e.ext is None else
            R.record2(e.code, e.prev_path, e.path, pid=e.pid, org=R.status(*e.org),
                      ext=R.status(*e.ext), type_bit=0)
            for e in events] == records


@pytest.mark.parametrize("data", [
    bytes(40),                                            # shorter than a header
    R.record(R.CHMOD, "/a", nb_size=8),                   # nbSize shorter than a header
    R.record(R.CHMOD, "/a", nb_size=200)[:64],            # nbSize past the block
    R.record(R.CHMOD, "/a", nb_path=100),                 # path past nbSize
    R.record2(R.RENAME, "/a", "/b", take=60, nb_size=96),  # slots past nbSize
    R.record(R.CHMOD, "/a") + bytes(8),                   # a torn header after a record
])
def test_parse_block_refuses_lengths_that_do_not_fit(data):
    with pytest.raises(ValueError):
        R.parse_block(data)

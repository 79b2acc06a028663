"""Both readers against a plain-Python model of the block walk and the reader rules
(tests/reader_model.py), on random and malformed blocks queued on the simulated device.

DIRWAKE_PROPERTY_EXAMPLES sets the number of examples (the emulated arm64 stage runs fewer).
"""

import errno
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from dirwake import CyDirwake, CyDirwakeError, CyDirwakeEvent, CyFsNotifyEevent
from dirwake_simdev import records as R

from reader_model import OVERFLOW_BIT, TWO_PATH_KINDS, model_get, model_recv

EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "100"))

# ---- what is generated ----------------------------------------------------------------------

TREE_NAMES = [b"dir", b"dir/file.swp", b"dirlink", b"dangling"]
LITERAL_PATHS = [
    b"",
    b"/",
    b"rel",
    b"/nonexistent/a/f.txt",
    b"/nonexistent/x.swp",
    b"/nonexistent/d/",
    b"/n/caf\xc3\xa9.tmp",
    b"/n/\xff\xfe",
    b"/n/a\x00b",
    b"/n/\xed\xa0\x80",
    b"/n/\xf4\x90\x80\x80",
    b"/n/\xc0\xaf",
    b"/n/\xe2\x82",
    b"\x00/x",
]
PATTERNS = ["", ".swp", ".tmp", "é.tmp", "b", "/", "file.swp"]

paths = st.one_of(
    st.sampled_from(LITERAL_PATHS),
    st.sampled_from(TREE_NAMES).map(lambda name: ("tree", name)),
    st.binary(max_size=24),
)
codes = st.one_of(
    st.sampled_from([1 << bit for bit in range(15)]).flatmap(
        lambda kind: st.sampled_from([0, R.FILE, R.FILES]).map(lambda t: kind | t)
    ),
    st.integers(0, 0xFFFFFFFF).map(lambda code: code & ~TWO_PATH_KINDS),
    st.integers(0, 0xFFFFFFFF),
)
flags = st.one_of(st.sampled_from([0, 1, 2, 3, 0x8002]), st.integers(0, 0xFFFFFFFF))
maybe = lambda strategy: st.one_of(st.none(), strategy)  # noqa: E731


@st.composite
def single_records(draw):
    offset = draw(st.one_of(st.sampled_from([48, 52, 56, 64]), st.integers(48, 200)))
    return (
        "one",
        dict(
            code=draw(codes),
            path=draw(paths),
            pid=draw(st.integers(0, 0xFFFFFFFF)),
            offset=offset,
            flag=draw(flags) if offset >= 52 else 0,
            flags=draw(st.integers(0, 255)),
            nb_size=draw(maybe(st.integers(0, 300))),
            nb_offset=draw(maybe(st.integers(0, 255))),
            nb_path=draw(maybe(st.integers(0, 300))),
            terminate=draw(st.booleans()),
            type_bit=0,
        ),
    )


@st.composite
def two_path_records(draw):
    code = draw(st.one_of(codes, st.sampled_from([R.SYMLINK, R.LINK, R.RENAME])))
    code |= draw(st.sampled_from([R.SYMLINK, R.LINK, R.RENAME, 0]))
    return (
        "two",
        dict(
            code=code | draw(st.sampled_from([0, R.FILES])),
            prev_path=draw(paths),
            path=draw(paths),
            pid=draw(st.integers(0, 0xFFFFFFFF)),
            take=draw(maybe(st.integers(0, 40))),
            take2=draw(maybe(st.integers(0, 40))),
            nb_size=draw(maybe(st.integers(0, 300))),
            terminate=draw(st.booleans()),
            type_bit=0,
        ),
    )


@st.composite
def records_on_one_path(draw):
    """Records of one block naming one path (a file opened, written and closed, then renamed
    over): the block's stats answer each distinct path once, as one stat per record would
    while the tree does not change."""
    path = draw(paths)
    made = []
    for _ in range(draw(st.integers(2, 5))):
        if draw(st.booleans()):
            made.append(
                (
                    "one",
                    dict(
                        code=draw(codes) & ~TWO_PATH_KINDS,
                        path=path,
                        pid=7,
                        offset=56,
                        flag=draw(flags),
                        type_bit=0,
                    ),
                )
            )
        else:
            made.append(
                ("two", dict(code=R.RENAME, prev_path=draw(paths), path=path, pid=7, type_bit=0))
            )
    return made


blocks = st.tuples(
    st.lists(
        st.one_of(
            single_records().map(lambda r: [r]),
            two_path_records().map(lambda r: [r]),
            st.tuples(st.just("raw"), st.binary(max_size=64)).map(lambda r: [r]),
            records_on_one_path(),
        ),
        max_size=6,
    ).map(lambda groups: [r for group in groups for r in group]),
    maybe(st.integers(0, 600)),
)  # cut the block after this many bytes
items = st.lists(
    st.one_of(
        blocks.map(lambda b: ("block", b)),
        st.sampled_from([("error", R.EXFULL), ("error", errno.EIO)]),
    ),
    min_size=1,
    max_size=8,
)


def resolve(path, root):
    return root + b"/" + path[1] if isinstance(path, tuple) else path


def build(block_spec, root):
    parts, cut = block_spec
    out = b""
    for kind, fields in parts:
        if kind == "raw":
            out += fields
            continue
        fields = dict(fields, path=resolve(fields["path"], root))
        if kind == "one":
            out += R.record(**fields)
        else:
            out += R.record2(**dict(fields, prev_path=resolve(fields["prev_path"], root)))
    return out if cut is None else out[:cut]


# ---- the test -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A directory, a file in it, a link to the directory and a dangling link."""
    root = os.fsencode(tmp_path_factory.mktemp("tree"))
    os.mkdir(root + b"/dir")
    open(root + b"/dir/file.swp", "wb").close()
    os.symlink(root + b"/dir", root + b"/dirlink")
    os.symlink(root + b"/nowhere", root + b"/dangling")
    return root


def calls_of(queue, model):
    """What each reader call gives under the model: a read error ends a call, which raises, and
    the next call goes on with the rest of the queue; an overflow is a marker event."""
    calls, events = [], []
    for kind, value in queue:
        if kind == "block":
            events.extend(model(value))
        elif value == R.EXFULL:
            events.append(None)
        else:
            calls.append((events, True))
            events = []
    return calls + [(events, False)]


def queue_on(simdev, queue):
    simdev.reset()
    for kind, value in queue:
        if kind == "block":
            simdev.queue_block(value)
        else:
            simdev.queue_error(value)


def resets_sent(simdev):
    return sum(r.id_request == R.RESET_QUEUE for r in simdev.requests())


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(
    spec=items,
    patterns=st.lists(st.sampled_from(PATTERNS), max_size=3),
    ignore_open_close=st.booleans(),
)
def test_readers_follow_the_model(simdev_loaded, tree, spec, patterns, ignore_open_close):
    queue = [(kind, build(value, tree) if kind == "block" else value) for kind, value in spec]
    overflows = sum(item == ("error", R.EXFULL) for item in queue)
    marker_fs = (0, OVERFLOW_BIT, b"", b"", b"")
    marker_plain = (0, OVERFLOW_BIT, [], 0)

    w = CyDirwake(exclude_file_pats=patterns)
    try:
        queue_on(simdev_loaded, queue)
        expected = calls_of(queue, lambda b: model_recv(b, patterns, ignore_open_close))
        for want, fails in expected:
            events = []
            if fails:
                with pytest.raises(CyDirwakeError, match="errno = -5$"):
                    w.recv_fs_dirwake_events(events, 0, ignore_open_close)
            else:
                assert w.recv_fs_dirwake_events(events, 0, ignore_open_close) is None
            assert all(type(e) is CyFsNotifyEevent for e in events)
            got = [(e.wid, e.mask, e.prev_path, e.dir_path, e.file_name) for e in events]
            assert got == [marker_fs if e is None else e for e in want]
        assert simdev_loaded.queued() == 0
        assert resets_sent(simdev_loaded) == overflows

        # get keeps what a failing call read and returns it first from the next call.
        queue_on(simdev_loaded, queue)
        kept = []
        for want, fails in calls_of(queue, model_get):
            kept += [marker_plain if e is None else e for e in want]
            if fails:
                with pytest.raises(CyDirwakeError, match="errno = -5$"):
                    w.get_dirwake_events(0)
                continue
            got = w.get_dirwake_events(0)
            assert all(type(e) is CyDirwakeEvent for e in got)
            assert [(e.wkSize, e.wkMask, e.wkPath, e.wkPid) for e in got] == kept
            kept = []
        assert simdev_loaded.queued() == 0
        assert resets_sent(simdev_loaded) == overflows
    finally:
        w.__del__()

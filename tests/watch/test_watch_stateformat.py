"""The state file's format on its own: trees come back exactly as they were kept, and no
byte sequence does anything but give well-formed trees or raise StateFileError."""

import marshal
import os
import struct
import subprocess
import sys
import tracemalloc
import zlib

import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from dirwake_watch._state import StateFileError, compare
from dirwake_watch._stateformat import RECORD, decode, encode

PATH = "/kept/tree.state"
MAGIC = b"dirwake_watch state\n\0"
# The emulated arm64 stage runs fewer (see tests/test_reader_property.py).
EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "200"))

FILE, DIR, LINK, FIFO = 0o100000, 0o040000, 0o120000, 0o010000


def rec(kind=FILE, target=b"", inode=1, size=0):
    return RECORD.pack(kind | 0o644, inode, 2049, 1, 1000, 1000, size, 10**18, 10**18) + target


def with_header(body, version=2):
    """A file of body under a header that is right for it."""
    return MAGIC + struct.pack("<IQI", version, len(body), zlib.crc32(body)) + body


def raw_root(root, directories, recursive=1, counts=None, link_sizes=None, head=None):
    """A tree as the file holds it, written here without any of encode's checks: root and
    directories' paths and names as bytes, directories as (path, plain entries, links), the
    entries as {name: record} or (name, record) pairs; counts, link_sizes and head replace
    what is right."""
    directories = [
        (
            path,
            list(dict(plain).items()) if isinstance(plain, dict) else plain,
            list(dict(links).items()) if isinstance(links, dict) else links,
        )
        for path, plain, links in directories
    ]
    names = b"\0".join(
        b"\0".join([path] + [n for n, _ in plain + links]) for path, plain, links in directories
    )
    plain = [r for _, entries, _ in directories for _, r in entries]
    links = [r for _, _, entries in directories for _, r in entries]
    if counts is None:
        counts = [len(e) for _, p, linked in directories for e in (p, linked)]
    if link_sizes is None:
        link_sizes = [len(r) for r in links]
    if head is None:
        head = (
            recursive,
            len(root),
            len(directories),
            len(names),
            len(plain),
            len(links),
            sum(map(len, links)),
        )
    return b"".join(
        [
            struct.pack("<7I", *head),
            root,
            struct.pack("<%dI" % len(counts), *counts),
            names,
            b"".join(plain),
            struct.pack("<%dI" % len(link_sizes), *link_sizes),
            b"".join(links),
        ]
    )


def check_well_formed(value):
    """What a decoded state must be for the watcher to use it: trees of absolute roots, of
    directories below them (a tree not recursive has its root alone), of names that are file
    names, of whole records; trees that a comparison takes."""
    assert type(value) is dict
    for root, (recursive, tree) in value.items():
        assert type(root) is str and type(recursive) is bool and type(tree) is dict
        assert root.startswith("/") and os.path.normpath(root) == root
        prefix = root if root.endswith("/") else root + "/"
        for directory, listing in tree.items():
            if directory != root:
                assert recursive and directory.startswith(prefix)
                assert not {"", ".", ".."} & set(directory[len(prefix) :].split("/"))
            for name, record in listing.items():
                assert name not in ("", ".", "..") and "/" not in name and "\0" not in name
                assert type(record) is bytes and len(record) >= RECORD.size
        compare(tree, {}, root)
        compare({}, tree, root)


def decoded_or_refused(data):
    """The state data holds, well formed and in the one encoding the format has for it, or
    None if data is refused as it should be."""
    try:
        value = decode(data, PATH)
    except StateFileError as exc:
        assert PATH in str(exc)
        return None
    check_well_formed(value)
    assert encode(value) == data
    return value


# -- what is kept comes back ------------------------------------------------------------------

# Any bytes but '/' and NUL are a name on Linux; os.fsdecode keeps those that are not UTF-8.
NAME_BYTES = st.binary(min_size=1, max_size=6).filter(
    lambda b: b"/" not in b and b"\0" not in b and b not in (b".", b"..")
)
NAMES = NAME_BYTES.map(os.fsdecode) | st.sampled_from(["é", "日本", "\udcff", "a b", "-"])
RECORDS = st.one_of(
    st.builds(
        rec,
        st.sampled_from([FILE, DIR, FIFO]),
        st.just(b""),
        st.integers(0, 2**64 - 1),
        st.integers(-(2**63), 2**63 - 1),
    ),
    st.builds(rec, st.just(LINK), st.binary(max_size=20)),
)


@st.composite
def trees(draw):
    root = draw(st.sampled_from(["/", "/w", "/w/\udce9t\u00e9", "//net"]))
    recursive = draw(st.booleans())
    below = [()] + (
        draw(st.lists(st.lists(NAMES, min_size=1, max_size=3).map(tuple), max_size=5, unique=True))
        if recursive
        else []
    )
    prefix = root if root.endswith("/") else root + "/"
    tree = {
        root if not parts else prefix + "/".join(parts): draw(
            st.dictionaries(NAMES, RECORDS, max_size=6)
        )
        for parts in below
    }
    return root, recursive, tree


STATES = st.lists(trees(), max_size=3, unique_by=lambda t: t[0]).map(
    lambda roots: {root: (recursive, tree) for root, recursive, tree in roots}
)


@settings(max_examples=EXAMPLES, deadline=None)
@given(STATES)
def test_what_is_kept_comes_back_exactly(state):
    assert decoded_or_refused(encode(state)) == state


def test_a_state_of_many_links_and_entries_comes_back():
    # the columns in bulk: counts that need more than one byte, links in many directories
    tree = {
        "/r" + "/d%d" % n * (n > 0): {
            "f%d" % i: rec(LINK if i % 3 else FILE, b"t%d" % i * (i % 3), inode=i)
            for i in range(300)
        }
        for n in range(40)
    }
    assert decode(encode({"/r": (True, tree)}), PATH) == {"/r": (True, tree)}


# -- what is refused --------------------------------------------------------------------------

GOOD = [(b"/r", {b"a": rec(), b"d": rec(DIR)}, {b"l": rec(LINK, b"a")}), (b"/r/d", {}, {})]
REFUSED = [
    ("a directory kept twice", dict(directories=GOOD + [(b"/r/d", {}, {})]), "kept twice"),
    (
        "a name kept twice",
        dict(directories=[(b"/r", {b"a": rec()}, {b"a": rec(LINK)})]),
        "kept twice",
    ),
    ("a name with a /", dict(directories=[(b"/r", {b"a/b": rec()}, {})]), "holds a '/'"),
    ("an empty name", dict(directories=[(b"/r", {b"": rec()}, {})]), "name is empty"),
    ("a name that is ..", dict(directories=[(b"/r", {b"..": rec()}, {})]), ". or .."),
    ("a name that is .", dict(directories=[(b"/r", {b"a": rec(), b".": rec()}, {})]), ". or .."),
    ("a relative root", dict(root=b"r", directories=[(b"r", {}, {})]), "not an absolute"),
    ("a root not normalized", dict(root=b"/r/../s", directories=[]), "normalized"),
    ("a directory outside its root", dict(directories=[(b"/s", {}, {})]), "not a directory below"),
    (
        "a directory with a .. in its path",
        dict(directories=[(b"/r/d/..", {}, {})]),
        "not a directory below",
    ),
    (
        "a directory with an empty part",
        dict(directories=[(b"/r//d", {}, {})]),
        "not a directory below",
    ),
    (
        "a directory below a tree not recursive",
        dict(recursive=0, directories=GOOD),
        "not recursive",
    ),
    ("recursion neither 0 nor 1", dict(recursive=2, directories=GOOD), "recursion is 2"),
    (
        "a link kept as a plain entry",
        dict(directories=[(b"/r", {b"l": rec(LINK)}, {})]),
        "link kept without its target",
    ),
    (
        "a plain entry kept as a link",
        dict(directories=[(b"/r", {}, {b"f": rec(FILE, b"x")})]),
        "not a link",
    ),
    (
        "a link's record short",
        dict(directories=[(b"/r", {}, {b"l": rec(LINK)[:-1]})]),
        "do not add up",
    ),
    (
        "a directory's counts not those of the tree",
        dict(directories=GOOD, counts=[2, 1, 1, 0]),
        "do not hold the entries",
    ),
    ("more names than entries", dict(directories=[(b"/r", {b"a\0b": rec()}, {})]), "3 names for 2"),
    ("the links' lengths not adding up", dict(directories=GOOD, link_sizes=[56]), "do not add up"),
]


@pytest.mark.parametrize("fields, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_malformed_tree_is_refused_though_its_checksum_is_right(fields, message):
    fields = dict(fields)
    body = raw_root(fields.pop("root", b"/r"), **fields)
    with pytest.raises(StateFileError, match=message) as refused:
        decode(with_header(body), PATH)
    assert str(refused.value).startswith(PATH + " is damaged: ")


BODY = raw_root(b"/r", GOOD)
WHOLE = [
    ("trailing bytes", with_header(BODY + b"\0"), "ends within a tree's head"),
    ("a tree kept twice", with_header(BODY + BODY), "kept twice"),
    ("cut short, its header right", with_header(BODY[:-1]), "ends within"),
    ("cut short", with_header(BODY)[:-1], "checksum does not match"),
    ("a byte changed", with_header(BODY).replace(b"/r/d", b"/r/e"), "checksum does not match"),
    ("the header cut short", with_header(BODY)[:30], "header is cut short"),
    ("no more than the magic", MAGIC, "not a dirwake_watch state file"),
    ("another file", b"{}\n" * 20, "not a dirwake_watch state file"),
    ("version 0", with_header(BODY, 0), "format version 0, not 2: remove it"),
    ("a later version", with_header(BODY, 3), "format version 3, not 2: remove it"),
    ("the marshal format", with_header(marshal.dumps({}), 1), "format version 1, not 2"),
]


def test_the_tree_the_refusals_change_is_read():
    assert decode(with_header(BODY), PATH) == {
        "/r": (True, {"/r": {"a": rec(), "d": rec(DIR), "l": rec(LINK, b"a")}, "/r/d": {}})
    }


@pytest.mark.parametrize("data, message", [w[1:] for w in WHOLE], ids=[w[0] for w in WHOLE])
def test_a_file_not_whole_or_of_another_format_is_refused(data, message):
    with pytest.raises(StateFileError, match=message) as refused:
        decode(data, PATH)
    assert PATH in str(refused.value)


HUGE = 2**32 - 1
COUNTS = [
    ("directories", (1, 2, HUGE, 0, 0, 0, 0)),
    ("names' bytes", (1, 2, 0, HUGE, 0, 0, 0)),
    ("entries", (1, 2, 0, 0, HUGE, 0, 0)),
    ("links", (1, 2, 0, 0, 0, HUGE, 0)),
    ("links' bytes", (1, 2, 0, 0, 0, 0, HUGE)),
    ("the root's path", (1, HUGE, 0, 0, 0, 0, 0)),
]


@pytest.mark.parametrize("head", [c[1] for c in COUNTS], ids=[c[0] for c in COUNTS])
def test_no_count_makes_the_loader_take_more_than_the_file_holds(head):
    data = with_header(struct.pack("<7I", *head) + b"/r" + bytes(200))
    tracemalloc.start()
    try:
        with pytest.raises(StateFileError, match="ends within a tree's columns"):
            decode(data, PATH)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 64 * 1024


UNKEPT = [
    ("a name holding a NUL", {"/r": {"a\0b": rec()}}, "holds a NUL"),
    ("a name holding a /", {"/r": {"a/b": rec()}}, "holds a '/'"),
    ("a name that is .", {"/r": {".": rec()}}, ". or .."),
    (
        "a lone surrogate, not a byte os.fsdecode keeps",
        {"/r": {"\ud800": rec()}},
        "not a file name",
    ),
    (
        "bytes os.fsdecode would have read as UTF-8",
        {"/r": {"\udcc3\udca9": rec()}},
        "would give it back",
    ),
    ("a short record", {"/r": {"a": rec()[:-1]}}, "fewer than 56 bytes"),
    ("a target on an entry that is no link", {"/r": {"a": rec(FILE, b"x")}}, "has a target"),
    ("a directory outside its root", {"/r": {}, "/s": {}}, "not a directory below"),
]


@pytest.mark.parametrize("tree, message", [u[1:] for u in UNKEPT], ids=[u[0] for u in UNKEPT])
def test_what_the_file_could_not_give_back_is_not_written(tree, message):
    with pytest.raises(ValueError, match=message):
        encode({"/r": (True, tree)})


# -- fuzzed -----------------------------------------------------------------------------------


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.binary(max_size=300), st.booleans())
@example(BODY, True)
def test_any_bytes_are_a_state_or_refused(data, under_header):
    decoded_or_refused(with_header(data) if under_header else data)


def raw_state(state):
    """A state's trees as raw_root takes them, to be spoilt."""

    def entries(listing, links):
        return [[os.fsencode(n), r] for n, r in listing.items() if (r[1] & 0xF0 == 0xA0) == links]

    return [
        [
            os.fsencode(root),
            int(recursive),
            [
                [os.fsencode(d), entries(listing, False), entries(listing, True)]
                for d, listing in tree.items()
            ],
        ]
        for root, (recursive, tree) in state.items()
    ]


BAD = [b"", b".", b"..", b"a/b", b"a\0b", b"/", b"//x", b"/x/..", b"x", b"a"]


def spoil(roots, how, n, bad):
    """One part of roots made wrong, or made like another part, in the way how says."""
    root = roots[n % len(roots)]
    directories = root[2]
    directory = directories[n % len(directories)] if directories else None
    entries = (directory[1] + directory[2]) if directory else []
    if how == "root":
        root[0] = bad if bad.startswith(b"/") else root[0] + bad
    elif how == "recursion":
        root[1] = 2 + n % 3 if n % 2 else int(root[1] == 0)
    elif how == "tree twice":
        roots.append(roots[n % len(roots)])
    elif directory is None:
        return
    elif how == "path":
        directory[0] = bad if n % 2 else directory[0] + b"/" + bad
    elif how == "directory twice":
        directories.append(directory)
    elif how == "path of another" and len(directories) > 1:
        directory[0] = directories[(n + 1) % len(directories)][0]
    elif not entries:
        return
    elif how == "name":
        entries[n % len(entries)][0] = bad
    elif how == "name twice":
        entries[n % len(entries)][0] = entries[(n + 1) % len(entries)][0]
    elif how == "moved to the other column":
        column, other = (directory[1], directory[2]) if n % 2 else (directory[2], directory[1])
        if column:
            other.append(column.pop())
    elif how == "record cut":
        entry = entries[n % len(entries)]
        entry[1] = entry[1][: -1 - n % 60]
    elif how == "type":
        entry = entries[n % len(entries)]
        entry[1] = entry[1][:1] + bytes([bad[0] if bad else 0xA1]) + entry[1][2:]


SPOILS = st.tuples(
    st.sampled_from(
        [
            "root",
            "recursion",
            "tree twice",
            "path",
            "directory twice",
            "path of another",
            "name",
            "name twice",
            "moved to the other column",
            "record cut",
            "type",
        ]
    ),
    st.integers(0, 99),
    st.sampled_from(BAD),
)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(STATES.filter(bool), st.lists(SPOILS, min_size=1, max_size=2))
def test_a_state_with_parts_made_wrong_is_a_state_or_refused(state, spoils):
    roots = raw_state(state)
    for how, n, bad in spoils:
        spoil(roots, how, n, bad)
    decoded_or_refused(
        with_header(
            b"".join(
                raw_root(root, directories, recursive) for root, recursive, directories in roots
            )
        )
    )


MUTATIONS = st.one_of(
    st.tuples(st.just("flip"), st.integers(0), st.integers(1, 255)),
    st.tuples(st.just("set"), st.integers(0), st.sampled_from(b"\0/.\xa1\x41\x81\xff\x02")),
    st.tuples(st.just("copy"), st.integers(0), st.integers(0)),
    st.tuples(st.just("cut"), st.integers(0), st.just(0)),
    st.tuples(st.just("insert"), st.integers(0), st.integers(0, 255)),
    st.tuples(
        st.just("u32"),
        st.integers(0),
        st.sampled_from([0, 1, 2, 55, 56, 57, 255, 2**31, HUGE]) | st.integers(0, 64),
    ),
    st.tuples(st.just("delta"), st.integers(0), st.sampled_from([-1, 1, -56, 56])),
)


def mutate(body, how, where, value):
    data = bytearray(body)
    if not data:
        return bytes([value & 0xFF])
    at = where % len(data)
    if how == "flip":
        data[at] ^= value
    elif how == "set":
        data[at] = value
    elif how == "copy":  # a few bytes from elsewhere over these: a name made another's
        source = value % len(data)
        data[at : at + 8] = data[source : source + min(8, len(data) - at)]
    elif how == "cut":
        del data[at:]
    elif how == "insert":
        data.insert(at, value)
    else:  # a length or count changed: a u32 set, or moved by a little
        at = min(at, max(len(data) - 4, 0))
        old = struct.unpack_from("<I", data.ljust(at + 4, b"\0"), at)[0]
        new = value if how == "u32" else (old + value) % 2**32
        data[at : at + 4] = struct.pack("<I", new)
    return bytes(data)


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(STATES, st.lists(MUTATIONS, min_size=1, max_size=3), st.booleans())
def test_a_mutated_state_is_a_state_or_refused(state, mutations, checksum_right):
    data = encode(state)
    body, header = data[len(MAGIC) + 16 :], data[: len(MAGIC) + 16]
    for mutation in mutations:
        body = mutate(body, *mutation)
    decoded_or_refused(with_header(body) if checksum_right else header + body)


# -- the crafted file that used to kill the interpreter ---------------------------------------

# A marshal tuple holding a reference to itself, as a dict's key: hashing it recursed until
# the C stack ran out.
SELF_REFERENCING = b"{" + b"\xa8\x01\x00\x00\x00r\x00\x00\x00\x00" + b"N" + b"0"
LOAD_IT = r"""
import sys
from dirwake_watch import Watcher
try:
    Watcher(sys.argv[1], state=sys.argv[2])
except ValueError as exc:
    print(type(exc).__name__, exc)
"""


def test_a_marshal_state_file_crafted_to_crash_is_refused(simdev, tmp_path):
    watched, state = tmp_path / "tree", tmp_path / "crafted.state"
    watched.mkdir()
    # the old format's header: format 1, marshal 4, the body's length and checksum
    crafted = (
        MAGIC
        + struct.pack("<IIQI", 1, 4, len(SELF_REFERENCING), zlib.crc32(SELF_REFERENCING))
        + SELF_REFERENCING
    )
    state.write_bytes(crafted)
    done = subprocess.run(
        [sys.executable, "-c", LOAD_IT, str(watched), str(state)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert done.stdout == (
        "StateFileError %s is a state file of format version 1, not 2: "
        "remove it to start afresh\n" % state
    )
    assert state.read_bytes() == crafted

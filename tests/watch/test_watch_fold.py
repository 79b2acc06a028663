"""Events folded into one change per path: the rules as a table, and a model of a directory
that a batch must carry from its state before the events to the state after them; the native
loop of the fold against the Python one, on any events.

DIRWAKE_PROPERTY_EXAMPLES sets the number of examples of the comparison."""

import gc
import os

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from dirwake_watch import Action, Change, Event, Kind, _batch, fold
from dirwake_watch._event import SyntheticEvent

D = "/d/"
A = Action


def events(script, pid=7):
    """'write a; rename t a; mkdir x/' as Events in /d (a trailing / marks a directory);
    'found-write a' is what a tree's scan found: a SyntheticEvent; 'create a' an open whose
    flags say it made the file, 'wopen a' one for writing that did not."""
    made = []
    for step in filter(None, (s.strip() for s in script.split(";"))):
        word, *names = step.split()
        found = word.startswith("found-")
        word = word[len("found-") :] if found else word
        make, by = (SyntheticEvent, 0) if found else (Event, pid)
        paths = [D + n.rstrip("/") for n in names]
        if word in ("create", "wopen"):
            flags = os.O_RDWR | (os.O_CREAT if word == "create" else 0)
            made.append(Event(Kind.OPEN, by, paths[0]).with_flags(flags))
            continue
        kind = Kind.parse(word) | (Kind.DIR if names[-1].endswith("/") else Kind(0))
        if word == "rename":
            made.append(make(kind, by, paths[1], paths[0] if names[0] != "-" else None))
        elif word in ("link", "symlink"):
            made.append(make(kind, by, paths[1], paths[0]))
        else:
            made.append(make(kind, by, paths[0]))
    return made


def summary(batch):
    return {
        p[len(D) :]: (c.action, c.prev_path and c.prev_path[len(D) :]) for p, c in batch.items()
    }


RULES = [
    # a burst of one kind by one process
    ("write a; write b; write a", {"a": (A.MODIFIED, None), "b": (A.MODIFIED, None)}),
    ("chmod a; chmod b", {"a": (A.ATTRIBUTES, None), "b": (A.ATTRIBUTES, None)}),
    ("read a", {"a": (A.ACCESSED, None)}),
    # writes, then the close: one modification
    ("write a; write a; close a", {"a": (A.MODIFIED, None)}),
    ("truncate a; write a", {"a": (A.MODIFIED, None)}),
    # attribute changes alone, and with a write (the write wins)
    ("chmod a; chown a; chtime a", {"a": (A.ATTRIBUTES, None)}),
    ("chmod a; write a", {"a": (A.MODIFIED, None)}),
    ("open a; read a; close a", {"a": (A.ACCESSED, None)}),
    ("unlink a", {"a": (A.DELETED, None)}),
    ("write a; unlink a", {}),  # a temporary file, in and out
    ("chmod a; unlink a", {"a": (A.DELETED, None)}),  # it was there before
    ("mkdir x/; rmdir x/", {}),
    ("mkdir x/; write x/f; unlink x/f; rmdir x/", {}),
    ("mkdir x/; write x/f", {"x": (A.CREATED, None), "x/f": (A.CREATED, None)}),
    ("symlink target l", {"l": (A.CREATED, None)}),
    ("link a b", {"b": (A.CREATED, None)}),
    ("rename - a", {"a": (A.CREATED, None)}),  # moved in from outside the watch
    # save by rename: the temporary name is not reported
    ("write a.tmp; close a.tmp; rename a.tmp a", {"a": (A.MODIFIED, None)}),
    ("chmod a; write a.tmp; rename a.tmp a", {"a": (A.MODIFIED, None)}),
    # the editor's backup: the old file moved aside, a new one written in its place
    ("rename a a~; write a", {"a~": (A.MOVED, "a"), "a": (A.MODIFIED, None)}),
    ("rename a b", {"b": (A.MOVED, "a")}),
    ("rename a b; rename b c; rename c d", {"d": (A.MOVED, "a")}),
    ("rename a b; rename b a", {}),
    ("rename a b; write b", {"b": (A.MOVED, "a")}),
    ("rename a b; unlink b", {"a": (A.DELETED, None)}),
    ("mkdir x/; rename x/ y/", {"y": (A.CREATED, None)}),
    # a move over a name that was there: the name's old file is gone with the move
    ("chmod b; rename a b", {"b": (A.MOVED, "a")}),
    ("unlink a; write a", {"a": (A.MODIFIED, None)}),
    ("rmdir x/; mkdir x/", {"x": (A.CREATED, None)}),
    # a directory's move takes what was seen in it along
    ("write x/f; rename x/ y/", {"y": (A.MOVED, "x"), "y/f": (A.MODIFIED, None)}),
    ("rename x/ y/; write y/f", {"y": (A.MOVED, "x"), "y/f": (A.MODIFIED, None)}),
    (
        "write x/f; unlink x/g; rename x/ y/",
        {"x/g": (A.DELETED, None), "y": (A.MOVED, "x"), "y/f": (A.MODIFIED, None)},
    ),
    ("write x/f; rmdir x/", {"x": (A.DELETED, None)}),
    # a directory moved within a recursive tree: what its scan found there moved with it
    (
        "rename x/ y/; found-write y/f; found-write y/sub/g; found-symlink t y/l",
        {"y": (A.MOVED, "x")},
    ),
    (
        "chmod x/f; rename x/ y/; found-write y/f",
        {"y": (A.MOVED, "x"), "y/f": (A.ATTRIBUTES, None)},
    ),
    ("rename x/ y/; found-write y/f; write y/f", {"y": (A.MOVED, "x"), "y/f": (A.MODIFIED, None)}),
    ("rename x/ y/; found-mkdir y/new/", {"y": (A.MOVED, "x"), "y/new": (A.CREATED, None)}),
    # ...and what the device queued under the old name before it followed the move
    ("rename x/ y/; found-write y/f; write x/f", {"y": (A.MOVED, "x"), "y/f": (A.MODIFIED, None)}),
    ("rename x/ y/; unlink x/f", {"y": (A.MOVED, "x"), "y/f": (A.DELETED, None)}),
    ("rename x/ y/; rename x/f x/g", {"y": (A.MOVED, "x"), "y/g": (A.MOVED, "y/f")}),
    ("rename x/ y/; rename y/ z/; write x/f", {"z": (A.MOVED, "x"), "z/f": (A.MODIFIED, None)}),
    (
        "rename x/ y/; rename y/s/ t/; write x/s/f",
        {"y": (A.MOVED, "x"), "t": (A.MOVED, "y/s"), "t/f": (A.MODIFIED, None)},
    ),
    # the old name taken again: what comes under it is about the new holder
    (
        "rename x/ y/; mkdir x/; write x/f",
        {"y": (A.MOVED, "x"), "x": (A.CREATED, None), "x/f": (A.CREATED, None)},
    ),
    # outside a moved directory, a scan's find in a new directory is new
    ("mkdir x/; found-write x/f", {"x": (A.CREATED, None), "x/f": (A.CREATED, None)}),
    ("mkdir x/; rename x/ y/; write y/f", {"y": (A.CREATED, None), "y/f": (A.CREATED, None)}),
    # an open that made the file: CREATED, whatever follows, unless it goes again
    ("create a", {"a": (A.CREATED, None)}),
    ("create a; write a; chtime a; close a", {"a": (A.CREATED, None)}),
    ("write a; create a", {"a": (A.MODIFIED, None)}),  # written first: it may have been there
    ("create a; unlink a", {}),
    ("wopen a; write a", {"a": (A.MODIFIED, None)}),
    # made under a temporary name and renamed over a name no event showed: it may have
    # replaced a file there
    ("create a.tmp; write a.tmp; rename a.tmp a", {"a": (A.MODIFIED, None)}),
    # removed and made again (a checkout), also where what was removed may have been new
    ("unlink a; create a; write a", {"a": (A.MODIFIED, None)}),
    ("wopen a; unlink a; create a; write a", {"a": (A.MODIFIED, None)}),
]


@pytest.mark.parametrize("script, folded", RULES, ids=[r[0] for r in RULES])
def test_folding_rules(script, folded):
    assert summary(fold(events(script))) == folded


def test_a_change_gathers_pids_kinds_and_whether_it_is_a_directory():
    batch = fold(
        events("write a", pid=3)
        + events("write a; chmod a", pid=5)
        + [Event(Kind.WRITE, 0, D + "a")]
        + events("mkdir x/; rename x/ y/", pid=9)
    )
    assert batch[D + "a"] == Change(
        A.MODIFIED, D + "a", None, False, (3, 5), Kind.WRITE | Kind.CHMOD
    )
    assert batch[D + "y"] == Change(
        A.CREATED, D + "y", None, True, (9,), Kind.MKDIR | Kind.RENAME | Kind.DIR
    )
    assert list(batch) == [D + "a", D + "y"]


def test_deletions_come_before_what_took_the_names_again():
    batch = fold(events("chmod b; rename a c; unlink b; write a"))
    assert list(summary(batch).items()) == [
        ("b", (A.DELETED, None)),
        ("c", (A.MOVED, "a")),
        ("a", (A.MODIFIED, None)),
    ]


def test_synthetic_events_fold_like_any_other():
    # what a kept state found after an overflow or a restart, then the device's own events
    made = [
        SyntheticEvent(Kind.RENAME, 0, D + "b", D + "a"),
        SyntheticEvent(Kind.UNLINK, 0, D + "c"),
    ]
    assert summary(fold(made + events("write b"))) == {"c": (A.DELETED, None), "b": (A.MOVED, "a")}


def test_an_overflow_is_a_flag_of_the_batch_beside_its_changes():
    batch = fold(events("write a") + [Event(Kind.OVERFLOW, 0, "")] + events("unlink b"))
    assert batch.overflow and summary(batch) == {"a": (A.MODIFIED, None), "b": (A.DELETED, None)}
    assert not fold(events("write a")).overflow


@pytest.mark.parametrize(
    "script, existed, folded",
    [
        # a file that an earlier batch reported is no temporary file when it goes
        ("write a; unlink a", {D + "a"}, {"a": (A.DELETED, None)}),
        ("write a.part; rename a.part a", {D + "a.part"}, {"a": (A.MOVED, "a.part")}),
        ("write a.part; rename a.part a", set(), {"a": (A.MODIFIED, None)}),
        # an open with O_CREAT of a file known to be there did not make it
        ("create a; write a", {D + "a"}, {"a": (A.MODIFIED, None)}),
        # what a known name held before a move over it is gone with the move
        ("rename a b; unlink b", {D + "b"}, {"a": (A.DELETED, None), "b": (A.DELETED, None)}),
        ("rename a b; rename b c", {D + "b"}, {"b": (A.DELETED, None), "c": (A.MOVED, "a")}),
    ],
)
def test_paths_known_from_earlier_batches(script, existed, folded):
    assert summary(fold(events(script), existed)) == folded


def test_what_a_moved_directory_took_along_is_known_to_later_batches():
    gatherer = _batch.Gatherer(0, 0)
    gatherer.add(events("rename x/ y/; found-write y/f"), 0.0)
    assert summary(gatherer.take()) == {"y": (A.MOVED, "x")}
    gatherer.add(events("write y/f; unlink y/f"), 1.0)
    assert summary(gatherer.take()) == {"y/f": (A.DELETED, None)}


@pytest.mark.parametrize(
    "script, folded",
    [
        ("rename a a~; write a", {"a": (A.MODIFIED, None)}),  # the backup is out of sight
        ("rename a a~", {"a": (A.DELETED, None)}),
        ("rename b~ b", {"b": (A.MODIFIED, None)}),  # came from out of sight
    ],
)
def test_hidden_paths(script, folded):
    assert summary(fold(events(script), hidden=lambda p: p.endswith("~"))) == folded


# -- the model: files in one directory, each a content and a mode ---------------------------

NAMES = ["a", "b", "t"]
STEP = st.one_of(
    st.tuples(st.sampled_from(["write", "unlink", "chmod"]), st.sampled_from(NAMES)),
    st.tuples(st.just("rename"), st.sampled_from(NAMES), st.sampled_from(NAMES)),
)


def play(files, steps):
    """Applies steps to {name: (content, mode)}, returning the events a device gives."""
    made = []
    for n, step in enumerate(steps):
        word, name = step[0], step[1]
        if word == "write":
            files[name] = (("v", n), files.get(name, (None, 0))[1])
            made.append(Event(Kind.WRITE, 1, D + name))
        elif name not in files:
            continue
        elif word == "unlink":
            del files[name]
            made.append(Event(Kind.UNLINK, 1, D + name))
        elif word == "chmod":
            files[name] = (files[name][0], ("m", n))
            made.append(Event(Kind.CHMOD, 1, D + name))
        elif step[2] != name:
            files[step[2]] = files.pop(name)
            made.append(Event(Kind.RENAME, 1, D + step[2], D + name))
    return made


def apply(batch, before, after):
    """What a program that keeps a picture of the directory makes of the batch: removals and
    moves from the picture as it was, then what is new read from the directory."""
    picture = dict(before)
    moved = {c.path: picture[c.prev_path[len(D) :]] for c in batch.values() if c.action is A.MOVED}
    for change in batch.values():
        if change.action is A.DELETED:
            del picture[change.path[len(D) :]]
        elif change.action is A.MOVED:
            picture.pop(change.prev_path[len(D) :], None)
    for change in batch.values():
        name = change.path[len(D) :]
        if change.action is A.MOVED:
            picture[name] = moved[change.path]
        if change.action is not A.DELETED and change.kinds & ~Kind.RENAME:
            picture[name] = after[name]  # read again: content or mode changed
    return picture


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.sampled_from(NAMES), st.just(("old", 0))), st.lists(STEP, max_size=8))
def test_a_batch_carries_a_picture_from_before_to_after(before, steps):
    before = {name: (("old", name), 0) for name in before}
    after = dict(before)
    batch = fold(play(after, steps), existed={D + name for name in before})
    assert apply(batch, before, after) == after


# -- the native loop: what the Python loop makes of the same events ------------------------

EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "100"))
native = pytest.mark.skipif(_batch._native is None, reason="the package's native code is not built")


def outcome(events, existed=(), hidden=None, loop=None):
    """The batch fold() makes with the loop it uses (or the one given), as comparable values;
    or the error it raises."""
    saved = _batch._loop
    _batch._loop = loop or saved
    try:
        batch = fold(events, existed, hidden)
    except Exception as e:
        return type(e), str(e)
    finally:
        _batch._loop = saved
    return list(batch.items()), batch.overflow, list(batch._gone)


def both(events, existed=(), hidden=None):
    assert _batch._loop is _batch._native_loop
    return (
        outcome(events, existed, hidden),
        outcome(events, existed, hidden, loop=_batch._python_loop),
    )


PATHS = [D + n for n in ("a", "b", "t", "x", "x/f", "y", "y/f")]
KINDS = [
    Kind.WRITE,
    Kind.OPEN,
    Kind.CLOSE,
    Kind.READ,
    Kind.TRUNCATE,
    Kind.CHMOD,
    Kind.XATTR,
    Kind.RENAME,
    Kind.MKDIR,
    Kind.RMDIR,
    Kind.UNLINK,
    Kind.SYMLINK,
    Kind.LINK,
    Kind.OVERFLOW,
    Kind.WRITE | Kind.CLOSE,
]


def as_event(kind, is_dir, pid, path, prev, form):
    kind |= Kind.DIR if is_dir else Kind(0)
    if form == 0:  # what the native loop leaves to Python: a plain tuple, an int kind, a bool pid
        return (int(kind), pid == 1 or pid, path, prev)
    if form < 4:  # a scan's find, which it leaves to Python too
        return SyntheticEvent(kind, 0, path, prev)
    if form < 7:  # open flags: taken natively unless they say the open made the file
        flags = os.O_RDWR | (os.O_CREAT if form == 6 else 0)
        return Event(kind, pid, path, prev).with_flags(flags)
    return Event(kind, pid, path, prev)


EVENTS = st.lists(
    st.builds(
        as_event,
        st.sampled_from(KINDS),
        st.booleans(),
        st.sampled_from([0, 1, 2]),
        st.sampled_from(PATHS),
        st.one_of(st.none(), st.sampled_from(PATHS)),
        st.integers(0, 22),
    ),
    max_size=30,
)


@native
@settings(max_examples=EXAMPLES, deadline=None)
@given(EVENTS, st.sets(st.sampled_from(PATHS)), st.booleans())
def test_the_native_loop_folds_as_the_python_loop(events, existed, hide):
    hidden = (lambda p: p.endswith("t")) if hide else None
    made, model = both(events, existed, hidden)
    assert made == model


@native
def test_a_batchs_changes_are_out_of_the_collectors_sight():
    # a batch of many paths would otherwise make every pass of the collector go over them all
    batch = fold(events("write a; chmod b; rename c d; mkdir x/; unlink e"))
    assert len(batch) == 5 and not any(gc.is_tracked(change) for change in batch.values())
    gc.collect()
    assert batch[D + "d"] == Change(A.MOVED, D + "d", D + "c", False, (7,), Kind.RENAME)


@native
@pytest.mark.parametrize(
    "made, error",
    [
        ([Event(Kind.WRITE, 1, D + "a"), ("write", 1, D + "b", None)], TypeError),
        ([Event(Kind.WRITE, 1, D + "a"), (Kind.CHMOD, 1, D + "b")], ValueError),
        ([Event(Kind.WRITE, 1, D + "a"), Event(Kind.CHMOD, 1, [D + "b"])], TypeError),
        ([Event(Kind.WRITE, 1, D + "a"), (1 << 70, 1, D + "b", None)], None),  # too wide
        ([Event(Kind.WRITE, 1, D + "a"), (-1, 1, D + "b", None)], None),
        ([Event(Kind.WRITE, 1.5, D + "a"), Event(Kind.CHMOD, 1, D + "b")], None),
    ],
)
def test_odd_events_get_the_python_loops_answer(made, error):
    native_outcome, python_outcome = both(made)
    assert native_outcome == python_outcome
    assert (native_outcome[0] if isinstance(native_outcome[0], type) else None) is error


@native
def test_a_container_of_known_paths_is_asked_as_the_python_loop_asks_it():
    class Asked:
        def __init__(self):
            self.asked = []

        def __contains__(self, path):
            self.asked.append(path)
            return path.endswith("b")

    made = [Event(Kind.WRITE, 1, D + n) for n in "abab"] + [Event(Kind.UNLINK, 1, D + "b")]
    native_known, python_known = Asked(), Asked()
    assert outcome(made, native_known) == outcome(made, python_known, loop=_batch._python_loop)
    assert native_known.asked == python_known.asked == [D + "a", D + "b"]

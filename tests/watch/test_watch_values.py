"""dirwake_watch's values: Kind, Event and the exclude patterns."""

import copy
import pickle

import pytest

import dirwake
from dirwake_watch import Event, Kind
from dirwake_watch._filter import Exclude


def test_kind_values_are_the_module_constants():
    for name in Kind.ALL.names():
        assert Kind[name] == getattr(dirwake, "C_WK_" + name)
    assert len(Kind.ALL.names()) == 15
    # the package's default is wider than the module's: every kind but closes and reads
    assert Kind.ALL == dirwake.C_WK_ALL
    assert Kind.DEFAULT == dirwake.C_WK_ALL & ~(dirwake.C_WK_CLOSE | dirwake.C_WK_READ)
    assert (Kind.DIR, Kind.OVERFLOW) == (dirwake.C_WKET_DIR, dirwake.C_WKET_OVERFLOW)


@pytest.mark.parametrize(
    "value, text",
    [
        (Kind.WRITE | Kind.CLOSE, "Kind.CLOSE|WRITE"),
        (Kind(dirwake.C_WK_MKDIR | dirwake.C_WKET_DIR), "Kind.MKDIR|DIR"),
        (Kind.ALL, "Kind.ALL"),
        (Kind.DEFAULT, "Kind.DEFAULT"),
        (Kind.OVERFLOW, "Kind.OVERFLOW"),
        (Kind(0), "Kind(0)"),
        (Kind(1 << 20), "Kind(1048576)"),
    ],
)
def test_kind_text_is_the_same_on_every_interpreter(value, text):
    assert str(value) == text == "%s" % value == "{}".format(value)
    assert repr(value) == "<%s: %d>" % (text, value)
    assert format(value, "x") == "%x" % value


@pytest.mark.parametrize(
    "text, value",
    [
        ("write", Kind.WRITE),
        ("WRITE, rename", Kind.WRITE | Kind.RENAME),
        ("default,open", Kind.DEFAULT | Kind.OPEN),
        ("all", Kind.ALL),
    ],
)
def test_kind_parse(text, value):
    assert Kind.parse(text) == value


@pytest.mark.parametrize("text", ["", "write,", "writes", "write,,rename"])
def test_kind_parse_refuses_unknown_names(text):
    with pytest.raises(ValueError, match="unknown event kind"):
        Kind.parse(text)


def test_event_is_an_immutable_tuple():
    event = Event(Kind.RENAME, 42, "/srv/new", "/srv/old")
    assert tuple(event) == (Kind.RENAME, 42, "/srv/new", "/srv/old")
    kind, pid, path, prev = event
    assert (event.kind, event.pid, event.path, event.prev_path) == (kind, pid, path, prev)
    with pytest.raises(AttributeError):
        event.path = "/elsewhere"  # type: ignore[misc]
    with pytest.raises(AttributeError):
        event.extra = 1  # type: ignore[attr-defined]
    assert not hasattr(event, "__dict__")
    assert Event(Kind.WRITE, 1, "/a").prev_path is None
    assert repr(event) == ("Event(kind=Kind.RENAME, pid=42, path='/srv/new', prev_path='/srv/old')")


def test_event_flags_and_copies():
    directory = Event(Kind.MKDIR | Kind.DIR, 1, "/a/d")
    overflow = Event(Kind.OVERFLOW, 0, "")
    assert (directory.is_dir, directory.overflow) == (True, False)
    assert (overflow.is_dir, overflow.overflow) == (False, True)
    for event in (directory, overflow):
        assert pickle.loads(pickle.dumps(event)) == event
        assert copy.copy(event) == event
        assert hash(copy.deepcopy(event)) == hash(event)


@pytest.mark.parametrize(
    "patterns, path, left_out",
    [
        (["*.swp"], "x.swp", True),
        (["*.swp"], "a/b/x.swp", True),
        (["*.swp"], "a/x.swp/inside", True),  # a matching directory takes its contents along
        (["*.swp"], "x.swpx", False),
        ([".git/**"], ".git", True),
        ([".git/**"], ".git/objects/ab/cd", True),
        ([".git/**"], "sub/.git/config", False),  # with a slash a pattern is anchored at the root
        (["**/.git/**"], "sub/.git/config", True),
        (["build/"], "build/out.o", True),
        (["build/"], "src/build", False),
        (["src/*.c"], "src/main.c", True),
        (["src/*.c"], "src/lib/main.c", False),  # * never crosses a slash
        (["src/**/*.c"], "src/main.c", True),
        (["src/**/*.c"], "src/lib/deep/main.c", True),
        (["?.txt"], "a.txt", True),
        (["?.txt"], "ab.txt", False),
        (["[ab].txt"], "b.txt", True),
        (["*.tmp", "cache"], "cache/x", True),
        ([], "anything", False),
    ],
)
def test_exclude_patterns(patterns, path, left_out):
    assert Exclude(patterns).match(path) is left_out


@pytest.mark.parametrize(
    "patterns, error",
    [
        ("*.swp", TypeError),
        (b"*.swp", TypeError),
        ([b"*.swp"], TypeError),
        ([""], ValueError),
        (["/"], ValueError),
    ],
)
def test_exclude_refuses_what_is_not_a_list_of_patterns(patterns, error):
    with pytest.raises(error):
        Exclude(patterns)


def test_each_kind_has_a_line_of_its_own_documentation():
    docs = {name: member.__doc__ for name, member in Kind.__members__.items()}
    assert all(doc and "\n" not in doc and doc != Kind.__doc__ for doc in docs.values()), docs
    assert len(set(docs.values())) == len(docs)

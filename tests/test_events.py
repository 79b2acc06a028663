"""The event objects: CyFsNotifyEevent, CyDirwakeEvent's methods and packobj."""

import copy
import ctypes
import gc
import inspect
import pickle
import sys
import weakref

import pytest

import dirwake

Event = dirwake.CyFsNotifyEevent
FIELDS = ("wid", "mask", "prev_path", "dir_path", "file_name")
DEFAULTS = (0, 0, b"", b"", b"")


class SubEvent(Event):
    pass


class MyBytes(bytes):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def fresh_bytes(text):
    """A bytes object of its own, never a cached or immortal one."""
    return bytes(bytearray(text, "ascii"))


def shared(obj):
    """A singleton or cached small int: other code moves its count, so it is not checked."""
    return obj is None or type(obj) is bool or (type(obj) is int and -5 <= obj <= 256)


def refcounts(*objects):
    return [sys.getrefcount(obj) for obj in objects if not shared(obj)]


KEPT = fresh_bytes("kept")


def error_text(func):
    """The text of the TypeError func raises, as this Python words it."""
    with pytest.raises(TypeError) as excinfo:
        func()
    return str(excinfo.value)


def fields(event):
    return tuple(getattr(event, name) for name in FIELDS)


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        ((), {}, DEFAULTS),
        ((1, 2, b"p", b"d", b"f"), {}, (1, 2, b"p", b"d", b"f")),
        ((), {"file_name": b"f", "wid": 7}, (7, 0, b"", b"", b"f")),
        ((3,), {"mask": 0xFFFFFFFF, "prev_path": None}, (3, 0xFFFFFFFF, None, b"", b"")),
        ((Index(4), True, None, None, None), {}, (4, 1, None, None, None)),
    ],
)
def test_construction(args, kwargs, expected):
    event = Event(*args, **kwargs)
    assert fields(event) == expected
    assert type(event.wid) is int and type(event.mask) is int
    assert vars(event) == {}


NEGATIVE = (OverflowError, "can't convert negative value to uint32_t")
TOO_LARGE = (OverflowError, "value too large to convert to uint32_t")
NOT_INTEGER = (TypeError, "an integer is required")

BAD_INIT = [
    (
        (1, 2, b"", b"", b"", 6),
        {},
        TypeError,
        "__init__() takes at most 5 positional arguments (6 given)",
    ),
    ((), {"name": b"x"}, TypeError, "__init__() got an unexpected keyword argument 'name'"),
    ((1,), {"wid": 2}, TypeError, "__init__() got multiple values for keyword argument 'wid'"),
    ((-1,), {}) + NEGATIVE,
    ((), {"mask": -(2**40)}) + NEGATIVE,
    ((2**32,), {}) + TOO_LARGE,
    ((0, 2**64), {}) + TOO_LARGE,
    (("x",), {}) + NOT_INTEGER,
    ((0, 1.5), {}) + NOT_INTEGER,
    ((0, 0, "s"), {}, TypeError, "Expected bytes, got str"),
    ((), {"dir_path": bytearray(b"d")}, TypeError, "Expected bytes, got bytearray"),
    ((), {"file_name": MyBytes(b"f")}, TypeError, "Expected bytes, got MyBytes"),
    ((0, 0, KEPT, KEPT, "bad"), {}, TypeError, "Expected bytes, got str"),
    ((0, 0, KEPT), {"file_name": KEPT, "dir_path": 1}, TypeError, "Expected bytes, got int"),
]


@pytest.mark.parametrize("args,kwargs,error,message", BAD_INIT)
def test_construction_errors(args, kwargs, error, message):
    values = list(args) + list(kwargs.values())
    before = refcounts(*values)
    with pytest.raises(error) as excinfo:
        Event(*args, **kwargs)
    assert str(excinfo.value) == message
    del excinfo
    assert refcounts(*values) == before


@pytest.mark.parametrize(
    "args,expected",
    [
        ((7, "x"), (7, 2, b"a", b"b", b"c")),
        ((7, 8, bytearray(b"n")), (7, 8, b"a", b"b", b"c")),
        ((7, 8, b"n", b"m", "bad"), (7, 8, b"n", b"m", b"c")),
    ],
)
def test_failed_init_keeps_the_fields_stored_before(args, expected):
    event = Event(1, 2, b"a", b"b", b"c")
    with pytest.raises((TypeError, OverflowError)):
        event.__init__(*args)
    assert fields(event) == expected


def test_init_holds_keyword_values_that_an_index_method_drops():
    kwds = {}

    class Clearing:
        def __index__(self):
            kwds.clear()
            # Fills the memory of whatever the clearing freed.
            self.churn = [fresh_bytes("/new") for _ in range(64)]
            return 1

    kwds.update(wid=Clearing(), dir_path=fresh_bytes("/old"))
    # Called from Python, ** always builds a new dict; a C caller can pass its own.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    event = call(Event, (), kwds)
    assert fields(event) == (1, 0, b"", b"/old", b"")


def test_init_again_assigns_all_five():
    event = Event(1, 2, b"a", b"b", b"c")
    event.__init__()
    assert fields(event) == DEFAULTS
    event.__init__(file_name=b"z")
    assert fields(event) == (0, 0, b"", b"", b"z")


GOOD_NUMBERS = [0, 1, 0xFFFFFFFF, Index(9), True]
BAD_NUMBERS = [
    (-1,) + NEGATIVE,
    (-(2**70),) + NEGATIVE,
    (2**32,) + TOO_LARGE,
    ("x",) + NOT_INTEGER,
    (None,) + NOT_INTEGER,
    (2.0,) + NOT_INTEGER,
]
GOOD_PATHS = [None, b"", b"/srv/a"]
BAD_PATHS = [
    ("s", "str"),
    (bytearray(b"x"), "bytearray"),
    (MyBytes(b"x"), "MyBytes"),
    (1, "int"),
    (memoryview(b"x"), "memoryview"),
]


@pytest.mark.parametrize("name", ["wid", "mask"])
@pytest.mark.parametrize("value", GOOD_NUMBERS)
def test_number_assignment(name, value):
    event = Event()
    setattr(event, name, value)
    assert getattr(event, name) == int(getattr(value, "value", value))
    assert type(getattr(event, name)) is int


@pytest.mark.parametrize("name", ["wid", "mask"])
@pytest.mark.parametrize("value,error,message", BAD_NUMBERS)
def test_number_assignment_errors(name, value, error, message):
    event = Event(5, 6)
    before = refcounts(value)
    with pytest.raises(error) as excinfo:
        setattr(event, name, value)
    assert str(excinfo.value) == message
    del excinfo
    assert refcounts(value) == before
    assert (event.wid, event.mask) == (5, 6)


@pytest.mark.parametrize("name", ["prev_path", "dir_path", "file_name"])
@pytest.mark.parametrize("value", GOOD_PATHS)
def test_path_assignment(name, value):
    event = Event()
    setattr(event, name, value)
    assert getattr(event, name) is value


@pytest.mark.parametrize("name", ["prev_path", "dir_path", "file_name"])
@pytest.mark.parametrize("value,type_name", BAD_PATHS)
def test_path_assignment_errors(name, value, type_name):
    old = fresh_bytes("old")
    event = Event(**{name: old})
    before = refcounts(value, old)
    with pytest.raises(TypeError) as excinfo:
        setattr(event, name, value)
    assert str(excinfo.value) == "Expected bytes, got " + type_name
    del excinfo
    assert refcounts(value, old) == before
    assert getattr(event, name) is old


@pytest.mark.parametrize("name", FIELDS)
def test_fields_cannot_be_deleted(name):
    event = Event(1, 2, b"a", b"b", b"c")
    with pytest.raises(NotImplementedError) as excinfo:
        delattr(event, name)
    assert str(excinfo.value) == "__del__"
    assert fields(event) == (1, 2, b"a", b"b", b"c")


@pytest.mark.parametrize("name", ["prev_path", "dir_path", "file_name"])
def test_paths_are_released_with_the_event(name):
    path = fresh_bytes("held")
    before = sys.getrefcount(path)
    event = Event(**{name: path})
    assert sys.getrefcount(path) == before + 1
    event.__init__()
    assert sys.getrefcount(path) == before
    setattr(event, name, path)
    del event
    assert sys.getrefcount(path) == before


@pytest.mark.parametrize("cls", [Event, SubEvent])
def test_new_alone_leaves_the_paths_none(cls):
    event = cls.__new__(cls, 1, 2, b"ignored", extra=3)
    assert fields(event) == (0, 0, None, None, None)
    assert vars(event) == {}
    assert repr(event) == (
        cls.__name__ + "(wid=0, mask=0, prev_path=None, dir_path=None, file_name=None)"
    )
    assert str(event) == "0: None/None / [0x0] | <None>"


@pytest.mark.parametrize(
    "args,text,representation",
    [
        (
            (),
            "0: b''/b'' / [0x0] | <b''>",
            "(wid=0, mask=0, prev_path=b'', dir_path=b'', file_name=b'')",
        ),
        (
            (5, 0x4000, b"", b"/srv/a", b"x.txt"),
            "5: b'/srv/a'/b'x.txt' / [0x4000] | <b''>",
            "(wid=5, mask=16384, prev_path=b'', dir_path=b'/srv/a', file_name=b'x.txt')",
        ),
        (
            (0xFFFFFFFF, 0xFFFFFFFF, b"/o'ld", None, b"\xff"),
            "4294967295: None/b'\\xff' / [0xffffffff] | <b\"/o'ld\">",
            '(wid=4294967295, mask=4294967295, prev_path=b"/o\'ld", dir_path=None, '
            "file_name=b'\\xff')",
        ),
    ],
)
@pytest.mark.parametrize("cls", [Event, SubEvent])
def test_text_forms(cls, args, text, representation):
    event = cls(*args)
    assert str(event) == text
    assert repr(event) == cls.__name__ + representation


def test_instance_dict():
    event = Event()
    event.tag = "x"
    assert vars(event) == {"tag": "x"} and event.__dict__ is vars(event)
    with pytest.raises(AttributeError):
        event.__dict__ = {}
    assert event.tag == "x"


def test_release_empties_and_drops_the_instance_dict():
    value = fresh_bytes("value")
    before = sys.getrefcount(value)
    event = Event()
    event.value = value
    namespace = vars(event)
    del event
    assert namespace == {}
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize("cls", [Event, SubEvent])
def test_weak_reference(cls):
    event = cls()
    ref = weakref.ref(event)
    assert ref() is event
    del event
    assert ref() is None


@pytest.mark.parametrize("cls", [Event, SubEvent])
def test_cycle_through_the_dict_is_collected(cls):
    event = cls()
    event.me = event
    assert gc.is_tracked(event)
    ref = weakref.ref(event)
    del event
    gc.collect()
    assert ref() is None


def test_collector_sees_only_the_dict():
    event = Event(1, 2, b"a", b"b", b"c")
    assert gc.get_referents(event) == []  # the paths are never visited; no dict asked for yet
    event.extra = [event]
    referents = gc.get_referents(event)
    assert len(referents) == 1 and referents[0] is vars(event) == {"extra": [event]}


def test_subclass_finaliser_can_revive():
    revived = []

    class Reviving(Event):
        def __del__(self):
            revived.append(self)

    event = Reviving(3, 4, b"p")
    ref = weakref.ref(event)
    del event
    assert len(revived) == 1 and ref() is revived[0]
    assert fields(revived[0]) == (3, 4, b"p", b"", b"")
    revived.clear()
    assert ref() is None and revived == []


def test_released_instance_memory_is_reused_clean():
    # Holding this many leaves no kept memory, so the next release has room to be kept.
    holders = [Event() for _ in range(100)]
    event = Event(1, 2, b"a", b"b", b"c")
    event.tag = 1
    ref = weakref.ref(event)
    address = id(event)
    del event
    # A subclass instance released meanwhile must not be handed out as an exact instance.
    other = SubEvent()
    del other
    reused = Event.__new__(Event)
    assert id(reused) == address
    assert fields(reused) == (0, 0, None, None, None)
    assert vars(reused) == {} and ref() is None
    assert weakref.ref(reused)() is reused
    del holders


def test_reduce():
    event = Event(1, 2, b"a", b"b", b"c")
    event.tag = 1
    function, (cls, kwds) = event.__reduce__()
    assert function is dirwake.packobj and cls is Event
    assert list(kwds.items()) == list(zip(FIELDS, (1, 2, b"a", b"b", b"c")))
    assert event.__reduce__()[1][1] is not kwds


def test_reduce_looks_packobj_up_each_time(monkeypatch):
    event = SubEvent(1)
    monkeypatch.setattr(dirwake, "packobj", len)
    assert event.__reduce__()[0] is len


COPIERS = [copy.copy, copy.deepcopy] + [
    (lambda obj, p=protocol: pickle.loads(pickle.dumps(obj, p)))
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1)
]


@pytest.mark.parametrize("cls", [Event, SubEvent])
@pytest.mark.parametrize("copier", COPIERS)
def test_copies_are_rebuilt_through_the_constructor(cls, copier):
    event = cls(0xFFFFFFFF, 7, None, b"/d", b"f")
    event.tag = 1
    clone = copier(event)
    assert type(clone) is cls and clone is not event
    assert fields(clone) == fields(event)
    assert vars(clone) == {}
    assert clone != event and event == event


# CyDirwakeEvent


Plain = dirwake.CyDirwakeEvent


class PlainSub(Plain):
    pass


@pytest.mark.parametrize("cls", [Plain, PlainSub])
@pytest.mark.parametrize(
    "args,representation,text",
    [
        ((1, 2, "p", 3), "(1, 0x2, 'p', 3)", "3: p / [0x2] | <1>"),
        ((10, 0x4000, ["/a"], 77), "(10, 0x4000, ['/a'], 77)", "77: ['/a'] / [0x4000] | <10>"),
        (
            (None, Index(255), b"/b", "pid"),
            "(None, 0xff, b'/b', 'pid')",
            "pid: b'/b' / [0xff] | <None>",
        ),
    ],
)
def test_plain_event_texts(cls, args, representation, text):
    event = cls(*args)
    assert vars(event) == dict(zip(["wkSize", "wkMask", "wkPath", "wkPid"], args))
    assert repr(event) == cls.__name__ + representation
    assert str(event) == text


@pytest.mark.parametrize("text", [repr, str])
def test_plain_event_mask_must_be_an_integer(text):
    event = Plain.__new__(Plain)
    with pytest.raises(TypeError) as excinfo:
        text(event)
    assert str(excinfo.value) == "'NoneType' object cannot be interpreted as an integer"


@pytest.mark.parametrize("args,given", [((), 1), ((1, 2, 3), 4), ((1, 2, 3, 4, 5), 6)])
def test_plain_event_argument_count(args, given):
    values = [fresh_bytes("arg%d" % i) for i in args]
    before = refcounts(*values)
    with pytest.raises(TypeError) as excinfo:
        Plain(*values)
    assert str(excinfo.value) == (
        "__init__() takes exactly 5 positional arguments (%d given)" % given
    )
    del excinfo
    assert refcounts(*values) == before


class Shown:
    """A value that logs when it is turned into text."""

    def __init__(self, log, tag):
        self.log, self.tag = log, tag

    def __repr__(self):
        self.log.append(("repr", self.tag))
        return "R" + self.tag

    def __str__(self):
        self.log.append(("str", self.tag))
        return "S" + self.tag

    def __index__(self):
        self.log.append(("index", self.tag))
        return 16


class Logged(Plain):
    def __init__(self, log, *args):
        object.__setattr__(self, "log", log)
        super().__init__(*args)

    def __setattr__(self, name, value):
        self.log.append(("set", name))
        super().__setattr__(name, value)

    def __getattribute__(self, name):
        if name.startswith("wk") or name == "__class__":
            object.__getattribute__(self, "log").append(("get", name))
        return object.__getattribute__(self, name)


def test_plain_event_attribute_order():
    log = []
    event = Logged(log, *(Shown(log, tag) for tag in ("size", "mask", "path", "pid")))
    assert log == [("set", "wkSize"), ("set", "wkMask"), ("set", "wkPath"), ("set", "wkPid")]
    del log[:]
    assert repr(event) == "Logged(Rsize, 0x10, Rpath, Rpid)"
    assert log == [
        ("get", "__class__"),
        ("get", "wkSize"),
        ("repr", "size"),
        ("get", "wkMask"),
        ("index", "mask"),
        ("get", "wkPath"),
        ("repr", "path"),
        ("get", "wkPid"),
        ("repr", "pid"),
    ]
    del log[:]
    assert str(event) == "Spid: Spath / [0x10] | <Ssize>"
    assert log == [
        ("get", "wkPid"),
        ("get", "wkPath"),
        ("get", "wkMask"),
        ("index", "mask"),
        ("get", "wkSize"),
        ("str", "pid"),
        ("str", "path"),
        ("str", "size"),
    ]


# packobj


def collect(*args, **kwargs):
    return args, kwargs


class Mapping:
    def keys(self):
        return ["wid", "mask"]

    def __getitem__(self, key):
        return {"wid": 1, "mask": 2}[key]


@pytest.mark.parametrize(
    "kwds,expected",
    [
        ({"wid": 1, "dir_path": b"/d"}, {"wid": 1, "dir_path": b"/d"}),
        ({}, {}),
        ([("wid", 1), ("mask", 2)], {"wid": 1, "mask": 2}),
        (Mapping(), {"wid": 1, "mask": 2}),
    ],
)
def test_packobj_calls_with_a_new_dict(kwds, expected):
    snapshot = copy.copy(kwds)
    args, received = dirwake.packobj(collect, kwds)
    assert args == () and received == expected and received is not kwds
    if not isinstance(kwds, Mapping):
        assert kwds == snapshot
    event = dirwake.packobj(obj_type=Event, kwds=kwds)
    assert type(event) is Event and fields(event) == fields(Event(**expected))


def test_packobj_leaves_the_callers_dict_alone():
    kwds = {"wid": 1}

    def grab(**kwargs):
        kwargs["wid"] = 2
        return kwargs

    before = refcounts(kwds, grab)
    assert dirwake.packobj(grab, kwds) == {"wid": 2}
    assert kwds == {"wid": 1} and refcounts(kwds, grab) == before


@pytest.mark.parametrize(
    "make_args,make_kwargs,error,message",
    [
        (
            lambda: (Event, None),
            dict,
            TypeError,
            "argument after ** must be a mapping, not NoneType",
        ),
        (lambda: (Event, 5), dict, TypeError, error_text(lambda: dict(5))),
        (lambda: (Event, [1]), dict, TypeError, error_text(lambda: dict([1]))),
        (lambda: (Event, {"wid": -(2**40)}), dict) + NEGATIVE,
        (
            lambda: (Event, {"name": b"x"}),
            dict,
            TypeError,
            "__init__() got an unexpected keyword argument 'name'",
        ),
        (
            lambda: (Event,),
            dict,
            TypeError,
            "packobj() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda: (Event, {}, {}),
            dict,
            TypeError,
            "packobj() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda: (),
            lambda: {"kwds": {}},
            TypeError,
            "packobj() takes exactly 2 positional arguments (0 given)",
        ),
        (
            lambda: (Event,),
            lambda: {"obj_type": Event, "kwds": {}},
            TypeError,
            "packobj() got multiple values for keyword argument 'obj_type'",
        ),
        (
            lambda: (Event, {}),
            lambda: {"other": 1},
            TypeError,
            "packobj() got an unexpected keyword argument 'other'",
        ),
        (lambda: (int, {"wid": 1}), dict, TypeError, error_text(lambda: int(wid=1))),
    ],
)
def test_packobj_errors(make_args, make_kwargs, error, message):
    args, kwargs = make_args(), make_kwargs()
    values = list(args) + list(kwargs.values())
    before = refcounts(*values)
    with pytest.raises(error) as excinfo:
        dirwake.packobj(*args, **kwargs)
    assert str(excinfo.value) == message
    del excinfo
    assert refcounts(*values) == before


def test_packobj_is_described_as_a_module_function():
    assert dirwake.packobj.__module__ == "dirwake" and dirwake.packobj.__doc__ is None
    assert str(inspect.signature(dirwake.packobj)) == "(obj_type, kwds)"

"""The module as the interpreter sees it: namespace, constants, capsule, classes and methods."""

import ctypes
import inspect
import os
import pickle
import select
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import dirwake

NAMESPACE_ORDER = [
    "__builtins__",
    "__pyx_capi__",
    "CyFsNotifyEevent",
    "__author__",
    "__email__",
    "select",
    "struct",
    "dirname",
    "basename",
    "C_WK_ALL",
    "C_WK_CHMOD",
    "C_WK_CHOWN",
    "C_WK_MKDIR",
    "C_WK_RMDIR",
    "C_WK_UNLINK",
    "C_WK_SYMLINK",
    "C_WK_LINK",
    "C_WK_RENAME",
    "C_WK_OPEN",
    "C_WK_CLOSE",
    "C_WK_READ",
    "C_WK_WRITE",
    "C_WK_TRUNCATE",
    "C_WK_CHTIME",
    "C_WK_XATTR",
    "C_WKET_MASK",
    "C_WKET_FILE",
    "C_WKET_FILES",
    "C_WKE_NOP",
    "C_SZP_DIRWAKE_DEVICE",
    "C_WKE_DEFAULT_MASK",
    "C_WKET_DIR",
    "C_WKET_OVERFLOW",
    "packobj",
    "CyDirwakeEvent",
    "CyDirwakeError",
    "CyDirwake",
]

CONSTANTS = {
    "C_WK_ALL": 0x7FFF,
    "C_WK_CHMOD": 0x1,
    "C_WK_CHOWN": 0x2,
    "C_WK_MKDIR": 0x4,
    "C_WK_RMDIR": 0x8,
    "C_WK_UNLINK": 0x10,
    "C_WK_SYMLINK": 0x20,
    "C_WK_LINK": 0x40,
    "C_WK_RENAME": 0x80,
    "C_WK_OPEN": 0x100,
    "C_WK_CLOSE": 0x200,
    "C_WK_READ": 0x400,
    "C_WK_WRITE": 0x800,
    "C_WK_TRUNCATE": 0x1000,
    "C_WK_CHTIME": 0x2000,
    "C_WK_XATTR": 0x4000,
    "C_WKET_MASK": 0x3F000000,
    "C_WKET_FILE": 0x10000000,
    "C_WKET_FILES": 0x20000000,
    "C_WKE_NOP": 0,
    "C_SZP_DIRWAKE_DEVICE": b"/dev/dirwake",
    "C_WKE_DEFAULT_MASK": 2303,
    "C_WKET_DIR": 0x40000000,
    "C_WKET_OVERFLOW": 0x80000000,
}

KINDS = [name for name in CONSTANTS if name.startswith("C_WK_") and name != "C_WK_ALL"]


def test_namespace_holds_its_names_in_order():
    names = list(vars(dirwake))
    assert names[names.index("__builtins__") :] == NAMESPACE_ORDER
    assert dirwake.__builtins__ is __import__("builtins")
    assert dirwake.select is select.select
    assert dirwake.struct is struct
    assert dirwake.dirname is os.path.dirname and dirwake.basename is os.path.basename
    assert isinstance(dirwake.__author__, str) and isinstance(dirwake.__email__, str)
    assert dirwake.__name__ == "dirwake" and dirwake.__file__ == dirwake.__spec__.origin
    assert dirwake.__loader__ is dirwake.__spec__.loader


@pytest.mark.parametrize("name,value", sorted(CONSTANTS.items()))
def test_constants(name, value):
    constant = getattr(dirwake, name)
    assert type(constant) is type(value) and constant == value


def test_constant_relations():
    all_kinds = 0
    for name in KINDS:
        all_kinds |= getattr(dirwake, name)
    assert len(KINDS) == 15 and all_kinds == dirwake.C_WK_ALL
    assert dirwake.C_WKET_MASK & dirwake.C_WKET_DIR == 0
    assert dirwake.C_WKET_MASK & dirwake.C_WKET_OVERFLOW == 0
    assert dirwake.C_WKET_OVERFLOW > 0


def test_capi_publishes_a_zero_long():
    capi = dirwake.__pyx_capi__
    assert list(capi) == ["WKET_DIR"]
    capsule = capi["WKET_DIR"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    assert get_name(capsule) == b"long"
    assert ctypes.c_int64.from_address(get_pointer(capsule, b"long")).value == 0


def test_error_class():
    error = dirwake.CyDirwakeError
    assert error.__bases__ == (RuntimeError,)
    assert error.__doc__ == " CyDirwakeError class "
    assert (error.__module__, error.__qualname__) == ("dirwake", "CyDirwakeError")
    assert str(error("x")) == "x" and error("x").args == ("x",)
    assert set(vars(error)) <= {"__module__", "__doc__", "__dict__", "__weakref__"}


PLAIN_EVENT_ENTRIES = ["wkSize", "wkMask", "wkPath", "wkPid", "__init__", "__repr__", "__str__"]
WATCHER_ENTRIES = [
    "wk_fd",
    "_ignore_files",
    "test_dirwake",
    "__init__",
    "__del__",
    "exclude_file_pats",
    "check_watch",
    "add_watch",
    "rm_watch",
    "reset",
    "destroy_path_filter",
    "add_path_filter",
    "remove_path_filter",
    "recv_fs_dirwake_events",
    "get_dirwake_events",
    "__getstate__",
]


@pytest.mark.parametrize(
    "cls,doc,entries",
    [
        (dirwake.CyDirwakeEvent, "\n        CyDirwakeEvent class\n    ", PLAIN_EVENT_ENTRIES),
        (dirwake.CyDirwake, "\n        CyDirwake Class\n    ", WATCHER_ENTRIES),
    ],
)
def test_class_skeleton(cls, doc, entries):
    assert cls.__bases__ == (object,) and type(cls) is type
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("dirwake", cls.__name__, doc)
    names = [
        name
        for name in vars(cls)
        if name not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")
    ]
    assert names == entries


def method_doc(text, indent=12):
    return "\n" + " " * indent + text + "\n        "


W = dirwake.CyDirwake
METHODS = [
    # class, name, parameters, defaults, docstring
    (W, "__init__", ["self", "many", "exclude_file_pats"], None, method_doc("init constructor")),
    (W, "__del__", ["self"], None, method_doc("Destructor")),
    (W, "check_watch", ["self", "dir_path"], None, method_doc("Check dirwake watch")),
    (W, "add_watch", ["self", "dir_path", "mask"], (None,), method_doc("Add dirwake watch")),
    (W, "rm_watch", ["self", "dir_path"], None, method_doc("Remove dirwake watch")),
    (W, "reset", ["self"], None, method_doc("Reset dirwake")),
    (W, "destroy_path_filter", ["self"], None, method_doc("Destroy dirwake path filter")),
    (W, "add_path_filter", ["self", "dir_path"], None, method_doc("Add dirwake path filter")),
    (W, "remove_path_filter", ["self", "dir_path"], None, method_doc("Remove dirwake path filter")),
    (
        W,
        "recv_fs_dirwake_events",
        ["self", "events_buf", "timeout", "ignore_open_close"],
        (0, True),
        method_doc("Recv dirwake events to events_buf"),
    ),
    (W, "get_dirwake_events", ["self", "timeout"], (0,), method_doc("Get dirwake events")),
    (W, "__getstate__", ["self"], None, method_doc("Refuse copying and pickling")),
    (dirwake.CyDirwakeEvent, "__init__", ["self", "size", "mask", "path", "pid"], None, None),
    (dirwake.CyDirwakeEvent, "__repr__", ["self"], None, None),
    (dirwake.CyDirwakeEvent, "__str__", ["self"], None, None),
]


@pytest.mark.parametrize("cls,name,params,defaults,doc", METHODS)
def test_method_objects(cls, name, params, defaults, doc):
    func = vars(cls)[name]
    assert func.__name__ == name
    assert func.__qualname__ == cls.__name__ + "." + name
    assert func.__module__ == "dirwake"
    assert func.__doc__ == doc
    if name != "__init__" or cls is not W:
        assert func.__defaults__ == defaults
    signature = inspect.signature(func)
    assert list(signature.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    expected_defaults = func.__defaults__ or ()
    assert (
        tuple(p.default for p in signature.parameters.values() if p.default is not p.empty)
        == expected_defaults
    )
    # Bound through an instance like a Python function; the bound signature drops self.
    if name in ("check_watch", "reset", "get_dirwake_events"):
        watcher = W.__new__(W)
        bound = getattr(watcher, name)
        assert bound.__func__ is func and bound.__self__ is watcher
        assert list(inspect.signature(bound).parameters) == params[1:]
    assert getattr(cls, name) is func
    assert pickle.loads(pickle.dumps(func)) is func


def test_watcher_constructor_defaults_share_one_list():
    defaults = W.__init__.__defaults__
    assert len(defaults) == 2 and defaults[0] is True
    assert defaults[1] == [] and W.__init__.__defaults__[1] is defaults[1]
    assert defaults[1] is not W._ignore_files
    assert W.wk_fd == 0 and W._ignore_files == []


def test_class_method_and_property():
    assert W.test_dirwake.__self__ is W
    assert W.test_dirwake.__func__.__doc__ == method_doc("Just for testing")
    assert list(inspect.signature(W.test_dirwake).parameters) == ["path"]
    prop = vars(W)["exclude_file_pats"]
    assert isinstance(prop, property) and prop.fdel is None
    assert prop.__doc__ == method_doc("get exclude file extension", indent=8)
    assert prop.fset.__doc__ == method_doc("set exclude file extension", indent=8)
    assert list(inspect.signature(prop.fset).parameters) == ["self", "val"]


def test_packobj_is_a_builtin_function():
    assert type(dirwake.packobj).__name__ == "builtin_function_or_method"
    assert dirwake.packobj.__module__ == "dirwake" and dirwake.packobj.__doc__ is None
    assert list(inspect.signature(dirwake.packobj).parameters) == ["obj_type", "kwds"]


bare = W.__new__(W)
ARGUMENT_ERRORS = [
    (lambda: bare.check_watch(), "check_watch() takes exactly 2 positional arguments (1 given)"),
    (
        lambda: bare.check_watch(b"/a", b"/b"),
        "check_watch() takes exactly 2 positional arguments (3 given)",
    ),
    (lambda: W.check_watch(), "check_watch() takes exactly 2 positional arguments (0 given)"),
    (lambda: bare.add_watch(), "add_watch() takes at least 2 positional arguments (1 given)"),
    (
        lambda: bare.add_watch(b"/a", 1, 2),
        "add_watch() takes at most 3 positional arguments (4 given)",
    ),
    (lambda: bare.add_watch(mask=1), "add_watch() takes at least 2 positional arguments (1 given)"),
    (lambda: bare.reset(1), "reset() takes exactly 1 positional argument (2 given)"),
    (
        lambda: bare.check_watch(path=b"/a"),
        "check_watch() got an unexpected keyword argument 'path'",
    ),
    (
        lambda: bare.check_watch(b"/a", dir_path=b"/a"),
        "check_watch() got multiple values for keyword argument 'dir_path'",
    ),
    (
        lambda: bare.recv_fs_dirwake_events(),
        "recv_fs_dirwake_events() takes at least 2 positional arguments (1 given)",
    ),
    (
        lambda: bare.recv_fs_dirwake_events([], 0, True, 1),
        "recv_fs_dirwake_events() takes at most 4 positional arguments (5 given)",
    ),
    (
        lambda: bare.get_dirwake_events(0, 1),
        "get_dirwake_events() takes at most 2 positional arguments (3 given)",
    ),
    (
        lambda: W.get_dirwake_events(),
        "get_dirwake_events() takes at least 1 positional argument (0 given)",
    ),
    (lambda: W(1, [], 3), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda: W(colour=1), "__init__() got an unexpected keyword argument 'colour'"),
    (lambda: W.test_dirwake(), "test_dirwake() takes exactly 2 positional arguments (1 given)"),
    (
        lambda: dirwake.CyDirwakeEvent(1, 2),
        "__init__() takes exactly 5 positional arguments (3 given)",
    ),
    (lambda: dirwake.packobj(dict), "packobj() takes exactly 2 positional arguments (1 given)"),
    (lambda: bare.check_watch(**{"dir_path": b"/a", 1: 2}), "keywords must be strings"),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert message in str(info.value)


def test_keyword_arguments_bind_by_name():
    watcher = W.__new__(W)
    watcher.wk_fd = -1
    with pytest.raises(dirwake.CyDirwakeError, match="errno = -22"):
        watcher.add_watch(mask=1, dir_path=b"/a")
    with pytest.raises(dirwake.CyDirwakeError, match="errno = -22"):
        W.check_watch(self=watcher, dir_path=b"/a")


def test_reimport_after_removal_gives_the_same_module():
    module = sys.modules.pop("dirwake")
    try:
        import dirwake as again

        assert again is module and again.CyDirwake is module.CyDirwake
    finally:
        sys.modules["dirwake"] = module


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


SUBINTERPRETER = """
    import sys
    try:
        import _interpreters as interpreters
        interp = interpreters.create("legacy")
    except ImportError:
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(**({"isolated": False} if sys.version_info >= (3, 12) else {}))
    import dirwake
    interpreters.run_string(interp, "try:\\n    import dirwake\\n"
                                    "except ImportError as exc:\\n"
                                    "    print('refused:', exc, flush=True)\\n")
    print(dirwake.CyDirwake.wk_fd, dirwake.C_WK_ALL)
"""


def test_second_interpreter_is_refused():
    result = run_python(SUBINTERPRETER)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "0 32767",
    ]


def test_version_warning_turned_into_error_fails_the_import():
    # The interpreter that built the module matches: no warning at all, even as an error.
    result = run_python("""
        import warnings
        warnings.simplefilter("error", RuntimeWarning)
        import dirwake
        print("imported")
    """)
    assert result.returncode == 0 and "imported" in result.stdout, result.stderr


def other_interpreter(version):
    """The python of another installed version, found through pyenv, or None."""
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        return None
    latest = subprocess.run([pyenv, "latest", version], capture_output=True, text=True)
    prefix = latest.returncode == 0 and subprocess.run(
        [pyenv, "prefix", latest.stdout.strip()], capture_output=True, text=True
    )
    if not prefix or prefix.returncode != 0:
        return None
    python = os.path.join(prefix.stdout.strip(), "bin", "python")
    return python if os.access(python, os.X_OK) else None


# Only "3.9" against "3.1" can be told apart: 3.10 and later all read "3.1".
OTHER_VERSION = {(3, 9): "3.10", (3, 10): "3.9"}.get(sys.version_info[:2])


@pytest.mark.skipif(OTHER_VERSION is None, reason="the version check compares 3.9 with 3.10")
def test_module_built_for_another_version_warns(tmp_path):
    python = other_interpreter(OTHER_VERSION)
    if python is None:
        pytest.skip(
            "no CPython %s installed through pyenv to import the module under" % OTHER_VERSION
        )
    shutil.copy(dirwake.__file__, str(tmp_path / "dirwake.so"))
    code = (
        "import sys, warnings; sys.path.insert(0, %r); warnings.simplefilter('error');\n"
        "try:\n    import dirwake\nexcept RuntimeWarning as w:\n    print(w)" % str(tmp_path)
    )
    result = subprocess.run([python, "-c", code], capture_output=True, text=True, timeout=120)
    built, running = "%d.%d" % sys.version_info[:2], OTHER_VERSION
    assert result.stdout.strip() == (
        "compiletime version %s of module 'dirwake' does not match runtime version %s"
        % (built[:3], running[:3])
    ), result.stderr


def test_module_docstring():
    assert dirwake.__doc__ == "\n    dirwake\n"

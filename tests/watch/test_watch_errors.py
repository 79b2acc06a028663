"""The errno of each of the module's refusals, read back from its message; what a missing
device says."""

import errno
import glob
import json
import os
import re
import subprocess
import sys

import pytest

import dirwake
from dirwake_simdev import records as R
from dirwake_watch import DEVICE, Watcher
from dirwake_watch._errors import errno_of, os_error

SOURCES = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src", "dirwake"
)

# Paths (the module takes bytes, and quotes them as b'...') that would fool a reader of the
# whole message: an errno of their own, quotes, a newline, a name that is not UTF-8.
PATHS = [b"/srv/plain", b"/srv/errno = 7", b"/srv/it's\" errno = 9\n", b"/srv/\xff errno = 3"]


def refusal(call):
    with pytest.raises(dirwake.CyDirwakeError) as caught:
        call()
    return str(caught.value)


def watch_calls(w, path):
    return {
        R.CHECK_WATCH: lambda: w.check_watch(path),
        R.ADD_WATCH: lambda: w.add_watch(path, dirwake.C_WK_WRITE),
        R.REMOVE_WATCH: lambda: w.rm_watch(path),
        R.ADD_PATH_FILTER: lambda: w.add_path_filter(path),
        R.REMOVE_PATH_FILTER: lambda: w.remove_path_filter(path),
        R.RESET_QUEUE: w.reset,
        R.DESTROY_PATH_FILTER: w.destroy_path_filter,
    }


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("code", [errno.ENOENT, errno.EACCES, errno.ENOSPC, 4095])
def test_every_request_refusal_gives_back_its_errno(simdev, path, code):
    w = dirwake.CyDirwake()
    try:
        for request, call in watch_calls(w, path).items():
            simdev.set_write_error(request, code)
            message = refusal(call)
            assert errno_of(message) == code, (request, message)
        simdev.set_write_error(R.ADD_WATCH, 0)
    finally:
        w.__del__()


@pytest.mark.parametrize("code", [errno.EIO, errno.EACCES])
def test_open_and_read_refusals_give_back_their_errno(simdev, code):
    simdev.set_open_error(code)
    assert errno_of(refusal(dirwake.CyDirwake)) == code
    simdev.set_open_error(0)
    w = dirwake.CyDirwake()
    try:
        simdev.queue_error(code)
        assert errno_of(refusal(lambda: w.recv_fs_dirwake_events([], 0))) == code
    finally:
        w.__del__()


@pytest.mark.skipif(
    not os.path.isdir(SOURCES),
    reason="the module's sources are not here (a wheel's proof); the builds check them",
)
def test_every_message_form_of_the_module_is_covered():
    # A new refusal message in the sources must be one of the forms the tests above produce.
    forms = set()
    for source in glob.glob(os.path.join(SOURCES, "*.cpp")):
        with open(source, encoding="utf-8") as f:
            forms.update(re.findall(r'"([^"]*errno = [^"]*)"', f.read()))
    assert forms == {
        "Check dirwake watch '%s' Error! errno = %d",
        "Add dirwake watch '%s' Error! errno = %d",
        "Remove dirwake watch '%s' Error! errno = %d",
        "Add dirwake path filter '{0}' Error! errno = {1}",
        "Remove dirwake path filter '{0}' Error! errno = {1}",
        "Reset dirwake queue error, errno = {0}",
        "Destroy dirwake path filter error, errno = {0}",
        "Open dirwake dev Error! errno = %d",
        "Read dirwake event Error! errno = %d",
    }


@pytest.mark.parametrize("message", ["", "something else went wrong", "errno = x"])
def test_a_message_without_an_errno_is_an_io_error(message):
    exc = os_error(RuntimeError(message), "/srv")
    assert (exc.errno, exc.filename, str(exc.__cause__)) == (errno.EIO, "/srv", message)


# Opens the device in a process without the simulated device, in each way a program can, and
# reports what it raised.
WITHOUT_DEVICE = r"""
import asyncio, json, sys
import dirwake
from dirwake_watch import Watcher, awatch, awatch_batches

async def first(iterator):
    async for _ in iterator:
        break

opens = {
    "module": dirwake.CyDirwake,
    "Watcher": lambda: Watcher("."),
    "awatch": lambda: asyncio.run(first(awatch("."))),
    "awatch_batches": lambda: asyncio.run(first(awatch_batches("."))),
}
try:
    opens[sys.argv[1]]()
except Exception as exc:
    cause = exc.__cause__
    print(json.dumps({
        "message": str(exc),
        "is_not_found": isinstance(exc, FileNotFoundError),
        "fields": [exc.errno, exc.strerror, exc.filename] if isinstance(exc, OSError) else None,
        "cause": None if cause is None else [type(cause).__name__, str(cause)],
    }))
"""


def without_device(*args):
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run(
        [sys.executable, "-c"] + list(args), env=env, capture_output=True, text=True, timeout=60
    )


needs_no_device = pytest.mark.skipif(
    os.path.exists(DEVICE), reason="this machine has the device: nothing is missing"
)
LAUNCHER = "python -m dirwake_simdev run --mirror -- python your_program.py"


@needs_no_device
@pytest.mark.parametrize("way", ["Watcher", "awatch", "awatch_batches"])
def test_a_missing_device_says_how_to_run_without_it(way):
    def opened(how):
        done = without_device(WITHOUT_DEVICE, how)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    module = opened("module")
    assert LAUNCHER not in module["message"]  # the module's own error is as it was
    got = opened(way)
    assert got["is_not_found"] and got["fields"] == [
        errno.ENOENT,
        os.strerror(errno.ENOENT),
        DEVICE,
    ]
    assert LAUNCHER in got["message"] and "DIRWAKE_SIMDEV_MIRROR=1" in got["message"]
    assert got["cause"] == ["CyDirwakeError", module["message"]]


@needs_no_device
def test_an_uncaught_missing_device_ends_with_the_way_out():
    done = without_device("from dirwake_watch import Watcher\nWatcher('.')")
    last = done.stderr.splitlines()[-1]
    assert done.returncode == 1 and "[Errno 2]" in last and LAUNCHER in last, done.stderr


@pytest.mark.parametrize("code", [errno.ENOENT, errno.EACCES])
def test_a_refusal_the_simulated_device_was_told_to_make_has_no_hint(simdev, code):
    # the device is there, only scripted to refuse: running under it is no way out
    simdev.set_open_error(code)
    with pytest.raises(OSError) as caught:
        Watcher()
    assert caught.value.errno == code and LAUNCHER not in str(caught.value)


@pytest.mark.parametrize("name", ["none-such", "caf\u00e9 & co", "not-utf8-\udcff"])
def test_a_refused_watch_names_its_path_as_text_beside_the_modules_message(simdev, name):
    import traceback

    from dirwake_watch import Watcher

    path = "/srv/" + name
    simdev.set_write_error(R.ADD_WATCH, errno.ENOENT)
    with Watcher() as w:
        with pytest.raises(FileNotFoundError) as caught:
            w.add(path)
    cause = caught.value.__cause__
    # the module's own text stays exact; the path is noted as text beside it
    assert str(cause) == "Add dirwake watch '%s' Error! errno = -2" % os.fsencode(path)
    assert caught.value.filename == path
    if hasattr(cause, "add_note"):
        assert cause.__notes__ == ["the path as text: %s" % path]
        shown = "".join(traceback.format_exception(caught.type, caught.value, caught.tb))
        assert "%s\nthe path as text: %s\n" % (cause, path) in shown

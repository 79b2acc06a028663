"""The errno of each of the module's refusals, read back from its message."""

import errno
import glob
import os
import re

import pytest

import dirwake
from dirwake_simdev import records as R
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

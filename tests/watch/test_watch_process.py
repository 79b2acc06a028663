"""process(pid): what /proc says of a process, cached while it lives and never answered for
a process that took its id later."""

import os
import shutil
import subprocess
import time

import pytest

from dirwake_watch import Process, process
from dirwake_watch._process import Processes


def running(argv):
    """A child once its exec is done (the arguments are put in place last)."""
    child = subprocess.Popen(argv)
    while not open("/proc/%d/cmdline" % child.pid, "rb").read():
        time.sleep(0.001)
    return child


def skip_under_emulation(pid):
    """A user-mode emulator runs every program as itself: /proc shows it as the executable and
    the first word of the command line."""
    exe = os.path.basename(os.path.realpath("/proc/%d/exe" % pid))
    if exe.startswith("qemu-"):
        pytest.skip("under user-mode emulation /proc shows the emulator (%s)" % exe)


@pytest.fixture
def sleeper():
    child = running(["sleep", "30"])
    yield child
    child.kill()
    child.wait()


def test_a_process_as_proc_tells_it(sleeper):
    skip_under_emulation(sleeper.pid)
    exe = os.path.realpath(shutil.which("sleep"))
    assert process(sleeper.pid) == Process(sleeper.pid, "sleep", exe, os.geteuid(),
                                           ("sleep", "30"))
    me = process(os.getpid())
    assert me.pid == os.getpid() and me.cmdline[0] and me.exe == os.path.realpath(me.exe)
    assert process(0) is None  # 0: the device could not tell


def test_an_ended_process_is_none_though_it_was_cached(sleeper):
    assert process(sleeper.pid) is not None
    sleeper.kill()
    sleeper.wait()
    assert process(sleeper.pid) is None


def test_a_kernel_thread_has_no_executable_and_no_arguments():
    kthreadd = process(2)
    if kthreadd is None or kthreadd.name != "kthreadd":
        pytest.skip("no kthreadd as pid 2 here (a pid namespace)")
    assert (kthreadd.exe, kthreadd.cmdline, kthreadd.uid) == (None, (), 0)


def test_without_pidfds_a_pid_taken_again_is_told_by_its_start_time(sleeper):
    cache = Processes()
    cache._pidfds = False
    first = cache.get(sleeper.pid)
    # As if the cached process had ended and the new one had its id: another start time.
    first.started -= 1
    first.process = first.process._replace(name="old")
    assert cache.get(sleeper.pid).process.name == "sleep"


def test_a_name_with_spaces_and_parentheses(tmp_path):
    odd = tmp_path / "a (b) c"
    os.symlink(shutil.which("sleep"), str(odd))
    child = running([str(odd), "30"])
    try:
        skip_under_emulation(child.pid)
        found = process(child.pid)
        assert found.name == "a (b) c" and found.cmdline == (str(odd), "30")
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("pid, error", [
    ("1", TypeError), (1.0, TypeError), (True, TypeError), (None, TypeError), (-1, ValueError),
])
def test_bad_pids(pid, error):
    with pytest.raises(error):
        process(pid)


def test_the_cache_stays_within_its_size():
    cache = Processes(size=2)
    children = [running(["sleep", "30"]) for _ in range(3)]
    try:
        for child in children:
            assert cache.get(child.pid).process.pid == child.pid
        assert list(cache._known) == [children[1].pid, children[2].pid]
    finally:
        for child in children:
            child.kill()
            child.wait()

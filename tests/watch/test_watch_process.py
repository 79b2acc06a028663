"""process(pid): what /proc says of a process, cached while it lives and never answered for
a process that took its id later."""

import errno
import os
import resource
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from dirwake_watch import Process, process
from dirwake_watch._process import Processes

# Children forked by a script of its own (see in_a_family): each waits on a pipe, and all end
# when the parent closes its end (or exits).
FAMILY = """
import os, resource, signal, sys, threading
from dirwake_watch import process, _process
from dirwake_watch._process import session_of

read_end, write_end = os.pipe()
children = []
for _ in range(300):
    pid = os.fork()
    if pid == 0:
        os.close(write_end)
        os.read(read_end, 1)
        os._exit(0)
    children.append(pid)
os.close(read_end)

def pidfds():
    \"\"\"The pids of this process's open pidfds, as their fdinfo tells.\"\"\"
    pids = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            info = open("/proc/self/fdinfo/" + fd).read()
        except OSError:  # the listing's own descriptor
            continue
        if os.readlink("/proc/self/fd/" + fd) == "anon_inode:[pidfd]":
            pids += [int(line.split()[1]) for line in info.splitlines()
                     if line.startswith("Pid:")]
    return pids
"""


def in_a_family(code):
    """Runs code after FAMILY in a new interpreter; fails with its error output when it does
    not end well (the time-out only tells a hang from a slow run)."""
    done = subprocess.run(
        [sys.executable, "-c", FAMILY + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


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
    assert process(sleeper.pid) == Process(sleeper.pid, "sleep", exe, os.geteuid(), ("sleep", "30"))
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


@pytest.mark.parametrize(
    "pid, error",
    [
        ("1", TypeError),
        (1.0, TypeError),
        (True, TypeError),
        (None, TypeError),
        (-1, ValueError),
    ],
)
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


def test_the_pidfds_kept_stay_within_a_share_of_the_descriptor_limit():
    # 300 live children under a limit of 128 descriptors: an eighth (16) may be pidfds; the
    # rest are told by their start times, and the program's own descriptors stay free.
    in_a_family("""
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, limit[1]))
        for _ in range(2):  # looked up anew, then (for the last 256) from the cache
            assert [process(pid).pid for pid in children] == children
            held = pidfds()
            assert 0 < len(held) <= 16 and set(held) <= set(children), held
        os.close(os.pipe()[0])
        # A pidfd goes as soon as its process has ended: at the next look-up of any pid.
        ended = held[0]
        os.kill(ended, signal.SIGKILL)
        os.waitpid(ended, 0)
        assert process(children[-1]) is not None
        assert ended not in pidfds() and process(ended) is None
        # The limit goes down at run time: so does the share.
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, limit[1]))
        assert process(children[0]) is not None and len(pidfds()) <= 8
    """)


@pytest.mark.parametrize("error", [errno.EMFILE, errno.ENFILE])
def test_out_of_descriptors_for_a_pidfd_the_start_time_tells(monkeypatch, sleeper, error):
    def refused(pid, flags=0):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(os, "pidfd_open", refused, raising=False)
    cache = Processes()
    known = cache.get(sleeper.pid)
    assert known.process.pid == sleeper.pid and known.pidfd == -1 and known.started > 0
    assert cache.get(sleeper.pid) is known


@pytest.mark.parametrize(
    "lookup, expected",
    [
        ("process(pid).pid", "pid"),
        ("session_of(pid)", "os.getsid(0)"),
        ("tree.drops(pid)", "True"),  # what Watcher(ignore_self="tree") asks of each event's pid
    ],
)
def test_look_ups_from_threads_over_a_small_cache(lookup, expected):
    # Every thread over every pid: entries are replaced and evicted (their pidfds closed)
    # while other threads still hold them.
    out = in_a_family(
        """
        _process._cache = _process.Processes(size=16)
        tree = _process.PidFilter((), "tree", None)
        failures = []

        def hammer():
            for _ in range(5):
                for pid in children:
                    try:
                        assert %s == %s
                    except BaseException as error:
                        failures.append(repr(error))

        threads = [threading.Thread(target=hammer) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(len(failures), failures[:3])
    """
        % (lookup, expected)
    )
    assert out == "0 []\n"


def test_a_pidfd_numbered_past_what_select_takes(sleeper):
    # A program with over a thousand descriptors open: the pidfd's number is one that
    # select() refuses.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 1200
    if soft < wanted and hard != resource.RLIM_INFINITY and hard < wanted:
        pytest.skip("the descriptor limit here is %d" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    fillers = []
    try:
        while not fillers or fillers[-1] < 1024:
            fillers.append(os.open(os.devnull, os.O_RDONLY))
        known = Processes().get(sleeper.pid)
        assert known.process.pid == sleeper.pid and known.pidfd > 1024
    finally:
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

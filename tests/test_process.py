"""The module in a real process: deep object graphs, threads, signals, descriptors that never
run dry. Each case runs in an interpreter of its own, where a crash or a hang fails that case
instead of taking the test run with it."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, select, signal, sys, threading, time
import dirwake
from dirwake_simdev import records as R

def bare_watcher(fd):
    # A watcher on any descriptor: no device is opened.
    w = dirwake.CyDirwake.__new__(dirwake.CyDirwake)
    w.wk_fd = fd
    return w

def blocked_in(thread, call):
    # Returns once the thread sleeps in the kernel's `call` (its wait channel names it).
    wchan, deadline = "/proc/self/task/%d/wchan" % thread.native_id, time.monotonic() + 60
    while call not in open(wchan).read():
        assert time.monotonic() < deadline, "the thread never blocked in " + call
        time.sleep(0.001)
"""

READERS = {
    "recv": "w.recv_fs_dirwake_events(events, {timeout})",
    "get": "events.extend(w.get_dirwake_events({timeout}))",
}


def run_isolated(code, timeout=120, **kwargs):
    """Runs PRELUDE and `code` in a new interpreter; fails when it does not end in time or exits
    with an error. Returns the finished process. The time-out only tells a hang from a slow run
    (the arm64 stage runs under emulation): every case ends in about a second here."""
    source = PRELUDE + textwrap.dedent(code)
    try:
        done = subprocess.run(
            [sys.executable, "-c", source],
            capture_output=True,
            text=True,
            timeout=timeout,
            **kwargs,
        )
    except subprocess.TimeoutExpired:
        done = None
    if done is None:
        pytest.fail("did not end within %d s" % timeout)
    assert done.returncode == 0, done.stderr
    return done


def reader_call(reader, timeout):
    return READERS[reader].format(timeout=timeout)


def test_freeing_a_long_chain_of_events():
    done = run_isolated("""
        class Sub(dirwake.CyFsNotifyEevent):
            pass

        def chain(kind, n):
            head = None
            for _ in range(n):
                e = kind()
                e.next = head
                head = e
            del e, head

        chain(dirwake.CyFsNotifyEevent, 300000)
        chain(Sub, 300000)
        # From 3.13 on the trashcan unwinds only near the C recursion limit (10,000 levels), so
        # CPython's own containers need more than 256 KiB of stack there too.
        threading.stack_size(256 * 1024 if sys.version_info < (3, 13) else 4 * 1024 * 1024)
        t = threading.Thread(target=chain, args=(dirwake.CyFsNotifyEevent, 20000))
        t.start()
        t.join()
        print("freed")
    """)
    assert done.stdout == "freed\n"


@pytest.mark.parametrize("reader", sorted(READERS))
def test_descriptor_that_reads_nothing_ends_the_call(reader):
    # A subclass that skips __init__ reads wk_fd 0, here standard input at its end.
    done = run_isolated(
        """
        class Bare(dirwake.CyDirwake):
            def __init__(self):
                pass

        w, events = Bare(), []
        try:
            %s
        except dirwake.CyDirwakeError as e:
            print(e)
    """
        % reader_call(reader, 1),
        stdin=subprocess.DEVNULL,
    )
    assert done.stdout == "Read dirwake event Error! errno = -5\n"


def test_events_read_before_the_empty_reads_are_kept():
    done = run_isolated("""
        r, end = os.pipe()
        os.write(end, R.block(R.record(R.WRITE, b"/srv/a"), R.record(R.WRITE, b"/srv/b")))
        os.close(end)
        w = bare_watcher(r)
        try:
            w.get_dirwake_events(0)
        except dirwake.CyDirwakeError as e:
            print(e)
        w.wk_fd, _ = os.pipe()  # nothing readable now
        print([e.wkPath for e in w.get_dirwake_events(0)])
    """)
    assert done.stdout == ("Read dirwake event Error! errno = -5\n[['/srv/a'], ['/srv/b']]\n")


@pytest.mark.parametrize("reader", sorted(READERS))
def test_signal_handler_ends_a_cycle_that_never_runs_dry(reader):
    # /dev/zero is always readable and always delivers a block (of no records).
    done = run_isolated(
        """
        class Stop(Exception):
            pass

        def stop(*_):
            raise Stop

        signal.signal(signal.SIGALRM, stop)
        w, events = bare_watcher(os.open("/dev/zero", os.O_RDONLY)), []
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            %s
        except Stop:
            print("stopped")
    """
        % reader_call(reader, 1)
    )
    assert done.stdout == "stopped\n"


@pytest.mark.parametrize("reader", sorted(READERS))
def test_blocked_read_lets_other_threads_run(reader):
    # Both waits of two readers can wake for one block; the loser's read then blocks. Here the
    # first wait says readable over an empty pipe, and only the main thread can fill it.
    done = run_isolated(
        """
        r, end = os.pipe()
        waits = []

        def raced_select(rlist, wlist, xlist, timeout):
            waits.append(timeout)
            if len(waits) == 1:
                return rlist, [], []
            return select.select(rlist, wlist, xlist, timeout)

        dirwake.select = raced_select
        w, events = bare_watcher(r), []
        t = threading.Thread(target=lambda: %s)
        t.start()
        blocked_in(t, "pipe_read")
        os.write(end, R.block(R.record(R.WRITE, b"/srv/f")))
        t.join()
        print(len(events), len(waits))
    """
        % reader_call(reader, 0)
    )
    assert done.stdout == "1 2\n"


@pytest.mark.parametrize("request_call,size", [("reset()", 16), ("add_watch(b'/srv', 1)", 24)])
def test_blocked_request_lets_other_threads_run(request_call, size):
    done = run_isolated(
        """
        r, end = os.pipe()
        os.set_blocking(end, False)
        try:
            while True:
                os.write(end, bytes(4096))
        except BlockingIOError:
            pass
        os.set_blocking(end, True)
        w = bare_watcher(end)
        t = threading.Thread(target=lambda: w.%s)
        t.start()
        blocked_in(t, "pipe_write")
        drained = b""
        while True:
            if select.select([r], [], [], 0.2)[0]:
                drained += os.read(r, 1 << 20)
            elif not t.is_alive():
                break
        print(len(drained) %% 4096)
    """
        % request_call
    )
    # What the request wrote after the filler: the request itself, whole.
    assert done.stdout == "%d\n" % size


def test_system_exit_from_print_does_not_end_the_self_test():
    done = run_isolated("""
        import builtins
        seen = []
        sys.unraisablehook = seen.append

        def exiting_print(*args):
            raise SystemExit(3)

        real_print, builtins.print = builtins.print, exiting_print
        result = dirwake.CyDirwake.test_dirwake(b"/tmp")
        builtins.print = real_print
        print(result[-1], seen[0].exc_type.__name__, seen[0].object)
    """)
    assert done.stdout == "24 SystemExit dirwake.test_dirwake\n"
    assert "SystemExit: 3" in done.stderr


# A daemon thread inside the module when the main thread returns: up to 3.13 the interpreter ends
# such a thread as it takes the interpreter lock back, at any place the module lets go of it.
EXIT_CASES = {
    "reader waiting with no time-out": """
        # Woken every millisecond by a writer outside the interpreter, up to and during its exit.
        r, end = os.pipe()
        os.posix_spawnp("sh", ["sh", "-c", "while printf x 2>/dev/null; do sleep 0.001; done"],
                        os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, end, 1)])
        os.close(end)
        w = bare_watcher(r)

        def read_for_ever():
            while True:
                w.recv_fs_dirwake_events([], None)

        daemon(read_for_ever)
    """,
    "reader draining a queue that never runs dry": """
        w = bare_watcher(os.open("/dev/zero", os.O_RDONLY))
        daemon(lambda: w.get_dirwake_events(None))
    """,
    "request the device keeps interrupting": """
        simdev.set_write_error(R.RESET_QUEUE, errno.EINTR)
        daemon(w.reset)
    """,
    "append that lets go of the lock": """
        class Sink(list):
            def append(self, event):
                time.sleep(0.0001)
                super().append(event)

        for _ in range(50):
            simdev.queue_block(R.block(*(R.record(R.WRITE, b"/srv/%d" % i) for i in range(300))))
        daemon(lambda: w.recv_fs_dirwake_events(Sink(), None))
    """,
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_process_exits_with_its_own_status_while_a_thread_is_inside_the_module(case):
    source = (
        PRELUDE
        + textwrap.dedent("""
        import errno
        import dirwake_simdev as simdev

        def daemon(target):
            # Without a forced switch, the thread lets go of the interpreter lock first where
            # the module does, so start() returns with the thread inside the module.
            sys.setswitchinterval(1000)
            threading.Thread(target=target, daemon=True).start()
            sys.setswitchinterval(0.005)

        w = dirwake.CyDirwake()
    """)
        + textwrap.dedent(EXIT_CASES[case])
        + textwrap.dedent("""
        sys.exit(3)
    """)
    )
    done = subprocess.run(
        [sys.executable, "-c", source], capture_output=True, text=True, timeout=120
    )
    assert (done.returncode, done.stderr) == (3, "")


def test_after_a_fork_each_process_closes_only_its_own_copy():
    done = run_isolated("""
        import dirwake_simdev as simdev
        w = dirwake.CyDirwake()
        pid = os.fork()
        if pid == 0:
            w.__del__()
            try:
                w.reset()
            except dirwake.CyDirwakeError as e:
                os._exit(0 if str(e).endswith("errno = -9") else 1)
            os._exit(2)
        _, status = os.waitpid(pid, 0)
        w.reset()
        print(os.waitstatus_to_exitcode(status), simdev.open_count(), simdev.writes()[-1].result)
    """)
    assert done.stdout == "0 1 16\n"

"""python -m dirwake_watch --run on real trees in mirror mode: with pids (fanotify, as root)
the command's own changes are told by its processes; without (inotify), by time."""

import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from watch_mirror import BACKENDS, backend_or_skip, env_for


class Run:
    """The command line with --run, and the log its command writes outside the tree."""

    def __init__(self, tmp_path, backend, script, *options):
        self.tree = tmp_path / "tree"
        self.tree.mkdir()
        self.log = tmp_path / "log"
        self.log.touch()
        command = tmp_path / "command.sh"
        command.write_text(script.format(log=self.log, tree=self.tree))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "dirwake_watch", "--run", "sh %s" % command] + list(options)
            + [str(self.tree)], env=env_for(backend), stderr=subprocess.PIPE, text=True)
        self.err = queue.Queue()
        threading.Thread(target=lambda: [self.err.put(l) for l in self.process.stderr],
                         daemon=True).start()
        self.notes = []
        while not self.notes or not self.notes[-1].startswith("watching "):
            self.notes.append(self.err.get(timeout=60))

    def lines(self, count):
        """The log once it has count lines."""
        deadline = time.monotonic() + 30
        while True:
            lines = self.log.read_text().splitlines()
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.01)

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=30)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def started():
    runs = []
    yield runs
    for run in runs:
        run.kill()


def start(started, *args):
    started.append(Run(*args))
    return started[-1]


def changes(line):
    """The paths of the batch in a log line "WORD {json}"."""
    return [c["path"] for c in json.loads(line.split(" ", 1)[1])["changes"]]


# Logs the batch, then writes into the tree as a build would.
BUILD = """echo "run $DIRWAKE_BATCH" >> {log}
echo built > {tree}/out.txt
mkdir -p {tree}/cache && echo x > {tree}/cache/entry
echo "end" >> {log}
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_runs_after_each_batch_and_its_own_writes_do_not_set_it_off(tmp_path, backend,
                                                                     started):
    backend_or_skip(backend, tmp_path)
    # Without pids, the command's own changes are those that come while it runs and for the
    # debounce after it: one long enough for mirror mode on a loaded machine to report them.
    options = ("--debounce", "300") if backend == "inotify" else ()
    run = start(started, tmp_path, backend, BUILD, *options)
    if backend == "inotify":
        assert any("told by time" in note for note in run.notes), run.notes
    (run.tree / "a.txt").write_text("edited")
    first, end = run.lines(2)
    assert changes(first) == [str(run.tree / "a.txt")] and end == "end"
    if backend == "inotify":
        time.sleep(0.8)  # past the command's own changes
    (run.tree / "b.txt").write_text("edited")
    lines = run.lines(4)
    # had out.txt or the cache set it off, that run would have come second
    assert [changes(line) for line in lines[::2]] == [[str(run.tree / "a.txt")],
                                                      [str(run.tree / "b.txt")]]
    assert lines[3] == "end"  # Ctrl-C while no command runs: the watcher's own clean end
    assert run.interrupt() == 0


# Starts, says so, writes into the tree, and waits; says when it is interrupted.
SERVER = """trap 'echo interrupted >> {log}; exit 0' INT
echo "start $DIRWAKE_BATCH" >> {log}
echo built > {tree}/out.txt
while :; do sleep 0.02; done
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_restart_interrupts_the_command_and_starts_it_again(tmp_path, backend, started):
    backend_or_skip(backend, tmp_path)
    run = start(started, tmp_path, backend, SERVER, "--restart")
    [first] = run.lines(1)
    assert changes(first) == []  # started at once, before any change
    if backend == "inotify":
        time.sleep(1.1)  # without pids, changes just after a start are taken for its own
    (run.tree / "a.txt").write_text("edited")
    lines = run.lines(3)
    assert lines[1] == "interrupted" and changes(lines[2]) == [str(run.tree / "a.txt")]
    assert run.interrupt() == 0  # the command ended on SIGINT with status 0
    assert run.lines(4)[3] == "interrupted"


def test_a_command_that_ignores_sigint_gets_sigterm_after_its_grace(tmp_path, started):
    run = start(started, tmp_path, "inotify",
                "trap '' INT\necho started >> {log}\nexec sleep 30\n",
                "--restart", "--sigint-grace", "0.2")
    run.lines(1)
    begun = time.monotonic()
    assert run.interrupt() == 128 + signal.SIGTERM
    assert time.monotonic() - begun >= 0.2


@pytest.mark.parametrize("script, status, said", [
    ("exit 3\n", 3, "exited with status 3"),
    ("kill -SEGV $$\n", 128 + signal.SIGSEGV, "was killed by SIGSEGV"),
])
def test_the_command_status_is_said_and_passed_on(tmp_path, started, script, status, said):
    run = start(started, tmp_path, "inotify", "echo ran >> {log}\n" + script)
    (run.tree / "a.txt").write_text("edited")
    run.lines(1)
    line = run.err.get(timeout=30)
    while line.startswith("qemu: "):  # a user-mode emulator tells of the signal first
        line = run.err.get(timeout=30)
    assert said in line, line
    assert run.interrupt() == status


def test_interrupted_before_any_run(tmp_path, started):
    run = start(started, tmp_path, "inotify", "echo ran >> {log}\n")
    assert run.interrupt() == 128 + signal.SIGINT
    assert run.log.read_text() == ""


@pytest.mark.parametrize("args, message", [
    (["--run", ""], "--run: the command is empty"),
    (["--run", "x", "--debounce", "-5"], "not a number of milliseconds"),
    (["--run", "x", "--sigint-grace", "soon"], "not a number of seconds"),
])
def test_bad_run_arguments(tmp_path, args, message):
    done = subprocess.run([sys.executable, "-m", "dirwake_watch"] + args + [str(tmp_path)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env_for("inotify"), timeout=60)
    assert done.returncode == 2 and message in done.stderr, done.stderr

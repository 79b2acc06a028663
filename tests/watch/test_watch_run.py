"""python -m dirwake_watch --run on real trees in mirror mode: with pids (fanotify, as root)
the command's own changes are told by its processes; without (inotify), by order and by what
its runs rewrote."""

import json
import os
import pathlib
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import dirwake_watch
from dirwake_watch import Event, Kind, _run
from dirwake_watch._batch import Action, Batch, Change, Gatherer
from dirwake_watch._event import json_text
from dirwake_watch._run import batch_json
from watch_mirror import BACKENDS, backend_or_skip, env_for


class Run:
    """The command line with --run, and the log its command writes outside the tree."""

    def __init__(self, tmp_path, backend, script, *options, command=None):
        self.tree = tmp_path / "tree"
        self.tree.mkdir(exist_ok=True)  # a test may have put things there to start with
        self.log = tmp_path / "log"
        self.log.touch()
        if command is None:
            (tmp_path / "command.sh").write_text(script.format(log=self.log, tree=self.tree))
            command = "sh %s" % (tmp_path / "command.sh")
        self.tmp = tmp_path / "tmp"  # where the batch files go
        self.tmp.mkdir()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "dirwake_watch", "--run", command]
            + list(options)
            + [str(self.tree)],
            env=dict(env_for(backend), TMPDIR=str(self.tmp)),
            stderr=subprocess.PIPE,
            text=True,
        )
        self.err = queue.Queue()
        self.reader = threading.Thread(
            target=lambda: [self.err.put(line) for line in self.process.stderr], daemon=True
        )
        self.reader.start()
        self.notes = []
        while not self.notes or not self.notes[-1].startswith("watching "):
            self.notes.append(self.err.get(timeout=60))

    def lines(self, count):
        """The log once it has count lines."""
        return self.until(lambda lines: len(lines) >= count)

    def until(self, done):
        """The log once done(its lines) holds (or 30 s have passed)."""
        deadline = time.monotonic() + 30
        while True:
            lines = self.log.read_text().splitlines()
            if done(lines) or time.monotonic() > deadline:
                return lines
            time.sleep(0.01)

    def starts(self, count):
        """The batches (their paths) of the command's first count starts, once it has
        started that often."""
        lines = self.until(lambda lines: len(_starts(lines)) >= count)
        return _starts(lines)[:count]

    def said(self, text):
        """Waits for a line on standard error that holds text; the line."""
        while not self.notes or text not in self.notes[-1]:
            self.notes.append(self.err.get(timeout=30))
        return self.notes[-1]

    def all_notes(self):
        """Everything it said on standard error, once it has ended."""
        self.reader.join(timeout=30)
        while not self.err.empty():
            self.notes.append(self.err.get())
        return self.notes

    def release(self, step, number):
        """Lets the command's run number go on past the step it waits at."""
        self.log.with_name("log.%s.%d" % (step, number)).touch()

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


def start(started, *args, **options):
    started.append(Run(*args, **options))
    return started[-1]


def changes(line):
    """The paths of the batch in a log line "WORD {json}"."""
    return [c["path"] for c in json.loads(line.split(" ", 1)[1])["changes"]]


def _starts(lines):
    return [changes(line) for line in lines if line.startswith("start ")]


# Logs its start with the batch, waits to be let go, makes its own output (OWN, where the case
# has it), says it is ending and waits to be let go again; then ends (--run) or serves on
# until interrupted (--restart). Its waits are the points the test saves at.
STEPS = """trap 'echo interrupted >> {log}; exit 0' INT
echo "start $DIRWAKE_BATCH" >> {log}
n=$(grep -c '^start' {log})
until [ -e {log}.go.$n ]; do sleep 0.01; done
%s
echo "ending $n" >> {log}
until [ -e {log}.end.$n ]; do sleep 0.01; done
%s
"""
# Writes into the tree as a build would, the same each time.
OWN = "echo built > {tree}/out.txt\nmkdir -p {tree}/cache && echo x > {tree}/cache/entry"
SERVE = "while :; do sleep 0.02; done"


def steps(case, restart):
    return STEPS % (OWN if case == "own" else "", SERVE if restart else "echo end >> {log}")


def first_run(run, restart):
    """Sets off the first run (--restart: started at once); its number."""
    if not restart:
        (run.tree / "x.txt").write_text("x")
    assert run.starts(1) == [[] if restart else [str(run.tree / "x.txt")]]
    return 1


def finish(run, number):
    """Lets run number end (--restart: serve), then stops dirwake_watch; its status."""
    run.release("go", number)
    run.release("end", number)
    return run.interrupt()


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("restart", [False, True], ids=["run", "restart"])
@pytest.mark.parametrize("case", ["during", "after-start"])
def test_a_save_while_the_command_runs_runs_it_again(tmp_path, backend, restart, case, started):
    """A save made while the command runs (told by the command: right after it started, or
    about to end) sets it off again once the run is over, or restarts it."""
    backend_or_skip(backend, tmp_path)
    options = ["--restart"] if restart else []
    run = start(started, tmp_path, backend, steps(case, restart), *options)
    if backend == "inotify":
        assert any("told by order" in note for note in run.notes), run.notes
    number = first_run(run, restart)
    saved = str(run.tree / "a.txt")
    if case == "after-start":
        (run.tree / "a.txt").write_text("saved")
    run.release("go", number)
    run.until(lambda lines: "ending 1" in lines)
    if case == "during":
        (run.tree / "a.txt").write_text("saved")
    run.release("end", number)
    assert run.starts(2)[1] == [saved]
    if backend == "inotify":  # taken in doubt, and said so
        why = "changed since the command started" if restart else "changed while the command ran"
        assert (
            run.said(why)
            .rstrip()
            .endswith(
                "%s: %s; %s" % (why, saved, "restarting it" if restart else "running it again")
            )
        )
    assert finish(run, 2) == 0


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("restart", [False, True], ids=["run", "restart"])
@pytest.mark.parametrize("case", ["own", "excluded"])
def test_its_own_output_and_excluded_paths_do_not_set_it_off(
    tmp_path, backend, restart, case, started
):
    """Neither the command's own output nor a path --exclude leaves out sets it off: with pids
    at all; without, its output once it has rewritten it as it was, in the one run that output
    set off (learned: --verbose says so)."""
    backend_or_skip(backend, tmp_path)
    options = ["--verbose", "--exclude", "*.log"] + (["--restart"] if restart else [])
    run = start(started, tmp_path, backend, steps(case, restart), *options)
    number = first_run(run, restart)
    run.release("go", number)
    run.until(lambda lines: "ending 1" in lines)
    if case == "excluded":
        (run.tree / "notes.log").write_text("saved")
    run.release("end", number)
    expected = [[] if restart else [str(run.tree / "x.txt")]]
    if case == "own" and backend == "inotify":
        out, cache = str(run.tree / "out.txt"), str(run.tree / "cache")
        entry = cache + "/entry"
        # the one run in doubt: out.txt, cache/ and cache/entry changed while it ran (--run
        # watches the whole tree)
        assert run.starts(2)[1] == [out, cache, entry]
        expected.append([out, cache, entry])
        number = 2
        run.release("go", number)
        run.release("end", number)
        # out.txt and cache/entry are rewritten as they were; cache/ is left as it was, with
        # no event at all
        said = run.said("taken for the command's own").rstrip()
        assert sorted(said.rsplit("): ", 1)[1].split(", ")) == sorted([out, entry]), said
    (run.tree / "b.txt").write_text("saved")
    # had its output or notes.log set it off, that run would have come before this one
    expected.append([str(run.tree / "b.txt")])
    assert run.starts(number + 1) == expected
    assert finish(run, number + 1) == 0


def test_where_sync_is_refused_a_save_while_it_runs_still_runs_it_again(tmp_path, started):
    """The cookie left out by the user's patterns: the end of a run is told by a quiet period,
    said once, and a save in a run is not dropped."""
    run = start(started, tmp_path, "inotify", steps("during", False), "--exclude", ".dirwake-*")
    number = first_run(run, False)
    run.release("go", number)
    run.until(lambda lines: "ending 1" in lines)
    (run.tree / "a.txt").write_text("saved")
    run.release("end", number)
    assert "a quiet period" in run.said("cannot sync")
    assert run.starts(2)[1] == [str(run.tree / "a.txt")]
    assert finish(run, 2) == 0
    assert sum("cannot sync" in note for note in run.all_notes()) == 1


@pytest.mark.parametrize("backend", BACKENDS)
def test_each_of_several_saves_restarts_it(tmp_path, backend, started):
    """Saves of one file, each made once the save before has restarted the command, restart
    it each time: a file that changed since the run that it set off started is not its own."""
    backend_or_skip(backend, tmp_path)
    run = start(started, tmp_path, backend, steps("saves", True), "--restart", "--verbose")
    saved = str(run.tree / "app.py")
    for number in range(1, 4):
        run.starts(number)
        run.release("go", number)
        run.until(lambda lines: "ending %d" % number in lines)
        (run.tree / "app.py").write_text("version %d" % number)
    assert run.starts(4) == [[], [saved], [saved], [saved]]
    assert finish(run, 4) == 0
    assert not any("taken for the command's own" in note for note in run.all_notes())


# Starts, says so, and waits; says when it is interrupted.
SERVER = """trap 'echo interrupted >> {log}; exit 0' INT
echo "start $DIRWAKE_BATCH" >> {log}
while :; do sleep 0.02; done
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_restart_interrupts_the_command_and_starts_it_again(tmp_path, backend, started):
    backend_or_skip(backend, tmp_path)
    run = start(started, tmp_path, backend, SERVER, "--restart")
    [first] = run.lines(1)
    assert changes(first) == []  # started at once, before any change
    (run.tree / "a.txt").write_text("edited")
    lines = run.lines(3)
    assert lines[1] == "interrupted" and changes(lines[2]) == [str(run.tree / "a.txt")]
    assert len(os.listdir(run.tmp)) == 1  # the batch file of the stopped run is gone
    assert run.interrupt() == 0  # the command ended on SIGINT with status 0
    assert run.lines(4)[3] == "interrupted"
    assert os.listdir(run.tmp) == []


# Serves until interrupted, and writes its state into the tree as it stops.
SAVES_ON_EXIT = """trap 'echo bye > {tree}/state.txt; echo interrupted >> {log}; exit 0' INT
echo "start $DIRWAKE_BATCH" >> {log}
while :; do sleep 0.02; done
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_what_it_writes_as_it_is_stopped_sets_nothing_off(tmp_path, backend, started):
    """What changes while the command is being stopped comes before the next start, which
    sees it: without pids it joins that start's batch, and sets nothing off."""
    backend_or_skip(backend, tmp_path)
    run = start(started, tmp_path, backend, SAVES_ON_EXIT, "--restart")
    run.starts(1)
    for number, name in enumerate(["a.txt", "b.txt"], 2):
        (run.tree / name).write_text("saved")
        run.starts(number)
    joined = [str(run.tree / "state.txt")] if backend == "inotify" else []
    assert run.starts(3) == [
        [],
        [str(run.tree / "a.txt")] + joined,
        [str(run.tree / "b.txt")] + joined,
    ]
    assert run.interrupt() == 0


def test_a_command_that_ignores_sigint_gets_sigterm_after_its_grace(tmp_path, started):
    run = start(
        started,
        tmp_path,
        "inotify",
        "trap '' INT\necho started >> {log}\nexec sleep 30\n",
        "--restart",
        "--sigint-grace",
        "0.2",
    )
    run.lines(1)
    begun = time.monotonic()
    assert run.interrupt() == 128 + signal.SIGTERM
    assert time.monotonic() - begun >= 0.2


def test_a_command_waited_for_is_said_to_be(tmp_path, started):
    run = start(
        started,
        tmp_path,
        "inotify",
        "trap '' INT\necho started >> {log}\nexec sleep 30\n",
        "--restart",
        "--sigint-grace",
        "3",
    )
    run.lines(1)
    run.process.send_signal(signal.SIGINT)
    said = run.err.get(timeout=30)
    assert said == "python -m dirwake_watch: waiting for sh %s to stop (SIGINT, 3 s)\n" % (
        tmp_path / "command.sh"
    )
    assert run.process.wait(timeout=30) == 128 + signal.SIGTERM


@pytest.mark.parametrize(
    "script, status, said",
    [
        ("exit 3\n", 3, "exited with status 3"),
        ("kill -SEGV $$\n", 128 + signal.SIGSEGV, "was killed by SIGSEGV"),
    ],
)
def test_the_command_status_is_said_and_passed_on(tmp_path, started, script, status, said):
    run = start(started, tmp_path, "inotify", "echo ran >> {log}\n" + script)
    (run.tree / "a.txt").write_text("edited")
    run.lines(1)
    line = run.err.get(timeout=30)
    while line.startswith("qemu: "):  # a user-mode emulator tells of the signal first
        line = run.err.get(timeout=30)
    assert said in line, line
    assert run.interrupt() == status


def test_what_a_scan_finds_in_a_directory_the_command_made_is_its_own():
    # mkdir has ended by the time its event is read (a pid above any pid_max: no process),
    # so the directory is the run's, as it came while the run lasted, and so is what the
    # scan of it finds (pid 0)
    command = _run.Command(["true"])
    command.sessions = [os.getpid()]
    sieve = _run.Sieve(command, pids=True)
    sieve.during = True
    made = Event(Kind.MKDIR | Kind.DIR, 2**22 + 1, "/srv/tree/cache")
    found = Event(Kind.WRITE, 0, "/srv/tree/cache/entry")
    other = Event(Kind.WRITE, 0, "/srv/tree/elsewhere/entry")
    assert sieve.keep([made, found, other]) == [other]


def test_interrupted_before_any_run(tmp_path, started):
    run = start(started, tmp_path, "inotify", "echo ran >> {log}\n")
    assert run.interrupt() == 128 + signal.SIGINT
    assert run.log.read_text() == ""


@pytest.mark.parametrize(
    "args, message",
    [
        (["--run", ""], "--run: the command is empty"),
        (["--run", "x", "--debounce", "-5"], "not a number of milliseconds"),
        (["--run", "x", "--sigint-grace", "soon"], "not a number of seconds"),
    ],
)
def test_bad_run_arguments(tmp_path, args, message):
    done = subprocess.run(
        [sys.executable, "-m", "dirwake_watch"] + args + [str(tmp_path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env_for("inotify"),
        timeout=60,
    )
    assert done.returncode == 2 and message in done.stderr, done.stderr


def wait_gone(group, deadline=10.0):
    """Waits, by condition, until no process of the group is left; whether it went in time."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            os.killpg(group, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.01)
    return False


# Says its pid, a grandchild's and its batch file, then waits for the grandchild.
GROUP = """echo $$ >> {log}
sleep 1000 &
echo $! >> {log}
echo "$DIRWAKE_BATCH_FILE" >> {log}
wait
"""


@pytest.mark.parametrize("restart", [False, True], ids=["run", "restart"])
@pytest.mark.parametrize(
    "signum, script",
    [
        (signal.SIGKILL, GROUP),
        (signal.SIGKILL, "trap '' TERM\n" + GROUP),  # the supervisor's SIGKILL after the grace
        (signal.SIGHUP, GROUP),
        (signal.SIGQUIT, GROUP),
        (signal.SIGUSR1, GROUP),  # not handled: dirwake_watch dies of it, the supervisor cleans up
    ],
    ids=["kill", "kill-deaf-to-term", "hup", "quit", "usr1"],
)
def test_nothing_of_the_command_outlives_dirwake_watch(tmp_path, started, restart, signum, script):
    run = start(
        started,
        tmp_path,
        "inotify",
        script,
        "--sigint-grace",
        "0.2",
        "--sigterm-grace",
        "0.5",
        *(["--restart"] if restart else []),
    )
    if not restart:
        (run.tree / "a.txt").write_text("edited")
    shell, grandchild, batch_file = run.lines(3)[:3]
    group = os.getpgid(int(shell))
    try:
        assert os.getpgid(int(grandchild)) == group
        run.process.send_signal(signum)
        status = run.process.wait(timeout=30)
        # SIGHUP and SIGQUIT stop the command as SIGTERM does, and dirwake_watch ends of itself
        assert status == (
            -signum if signum in (signal.SIGKILL, signal.SIGUSR1) else 128 + signal.SIGINT
        ), status
        assert wait_gone(group), "the command's group outlived dirwake_watch"
        assert not os.path.exists(os.path.dirname(batch_file))
    finally:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_a_command_that_cannot_be_run_is_said(tmp_path, started):
    missing = str(tmp_path / "no-such-command")
    run = start(started, tmp_path, "inotify", "", "--restart", command=missing)
    line = run.err.get(timeout=30)
    assert line.strip().endswith("cannot run %s: No such file or directory" % missing), line
    assert run.interrupt() == 127


# Keeps what it was given: the batch in the environment, a copy of the batch file, the file's
# and its directory's modes; says its pid and the file's path when done.
KEEP = """printf '%s' "$DIRWAKE_BATCH" > {log}.env.$$
cp "$DIRWAKE_BATCH_FILE" {log}.file.$$
echo $$ "$DIRWAKE_BATCH_FILE" $(stat -c %a "$DIRWAKE_BATCH_FILE") \
    $(stat -c %a "${{DIRWAKE_BATCH_FILE%/*}}") >> {log}
"""


def kept_runs(run, count):
    """Each run's batch from the environment and from the file (as bytes), and what it said."""
    runs = []
    for line in run.lines(count)[:count]:
        pid, path, file_mode, dir_mode = line.split()
        runs.append(
            (
                run.log.with_name("log.env." + pid).read_bytes(),
                run.log.with_name("log.file." + pid).read_bytes(),
                path,
                (file_mode, dir_mode),
            )
        )
    return runs


def wait_removed(path, deadline=30.0):
    end = time.monotonic() + deadline
    while os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.01)
    return not os.path.exists(path)


def test_a_batch_too_big_for_the_environment_is_cut_and_whole_in_the_file(tmp_path, started):
    run = start(started, tmp_path, "inotify", KEEP, "--debounce", "300")
    names = ["%04d-%s" % (n, "\u20ac" * 60) for n in range(1000)]  # 1000 x 60 three-byte
    for name in names:
        (run.tree / name).write_text("x")
    seen, cut = [], []
    count = 0
    while len(seen) < len(names):  # mirror mode may hand the writes over in more batches
        count += 1
        env, whole, path, modes = kept_runs(run, count)[-1]
        in_env, in_file = json.loads(env.decode()), json.loads(whole.decode())
        assert modes == ("600", "700") and in_file["truncated"] is False
        assert in_env["changes"] == in_file["changes"][: len(in_env["changes"])]
        assert in_env["truncated"] == (len(in_env["changes"]) < len(in_file["changes"]))
        assert len(env) < 128 * 1024
        seen += [c["path"] for c in in_file["changes"]]
        cut.append(in_env["truncated"])
        assert wait_removed(os.path.dirname(path))
    assert sorted(seen) == [str(run.tree / name) for name in names]
    assert any(cut)  # 330 KB of changes: unless mirror mode cut them into many small batches


def test_a_name_that_is_not_utf8_is_escaped_in_the_batch(tmp_path, started):
    run = start(started, tmp_path, "inotify", KEEP)
    name = os.path.join(os.fsencode(run.tree), b"caf\xe9-\xff.txt")
    with open(name, "w") as file:
        file.write("x")
    [(env, whole, _, _)] = kept_runs(run, 1)
    for text in (env, whole):
        [change] = json.loads(text.decode("utf-8"))["changes"]  # strict: valid UTF-8
        assert os.fsencode(change["path"]) == name
        assert b"\\udce9-\\udcff.txt" in text


def batch_of(paths):
    batch = Batch()
    for path in paths:
        batch[path] = Change(Action.CREATED, path, None, False, (7,), Kind.WRITE)
    return batch


@pytest.mark.parametrize(
    "name", ["plain", "\u20ac" * 60, "caf\udce9"], ids=["ascii", "three-byte", "not-utf8"]
)
def test_the_batch_is_cut_to_the_bytes_it_may_take(name):
    batch = batch_of(["/t/%d-%s" % (n, name) for n in range(5)])
    whole = batch_json(batch).encode()
    everything = json.loads(whole)["changes"]
    assert json.loads(batch_json(batch, len(whole)))["truncated"] is False
    for limit in range(len(whole) - 1, 0, -7):
        text = batch_json(batch, limit).encode()
        cut = json.loads(text)
        assert cut["truncated"] is True
        kept = len(cut["changes"])
        assert cut["changes"] == everything[:kept]
        assert len(text) <= limit or kept == 0
        # as many as fit: one more would not (all of them would say "truncated": false)
        grown = len(text) + len(json_text(everything[kept]).encode()) + (2 if kept else 0)
        assert grown > limit or kept == len(everything) - 1


# Runs with the stack limit given (which sets the kernel's total for an exec's strings) an exec
# of "true" whose DIRWAKE_BATCH holds as many bytes as batch_limit allows, and one with more.
EXEC_LIMIT = """import errno, json, os, resource, subprocess, sys
from dirwake_watch._run import batch_limit
stack, filler, over = json.loads(sys.argv[1])
if stack:
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, (stack, hard))
argv, env = ["true"], {"PATH": os.environ["PATH"], "FILLER": "f" * filler}
def runs(size):
    batch = "\u20ac" * (size // 3) + "b" * (size % 3)  # three bytes a character, as names
    try:
        subprocess.run(argv, env=dict(env, DIRWAKE_BATCH=batch))
    except OSError as exc:
        assert exc.errno == errno.E2BIG, exc
        return False
    return True
limit = batch_limit(argv, env)
print(json.dumps([limit, runs(limit), runs(limit + over)]))
"""


@pytest.mark.parametrize(
    "stack, filler, over",
    [
        (None, 0, 1),  # one string's limit binds, to the byte
        (512 * 1024, 60_000, 4096 + 64),  # the total binds: what is left of it, headroom kept
    ],
)
def test_the_batch_limit_is_what_an_exec_takes(stack, filler, over):
    done = subprocess.run(
        [sys.executable, "-c", EXEC_LIMIT, json.dumps([stack, filler, over])],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    limit, fits, more_fits = json.loads(done.stdout)
    assert (fits, more_fits) == (True, False), limit


def test_the_supervisor_is_looked_for_in_each_of_the_package_places(tmp_path, monkeypatch):
    assert os.access(_run._SUPERVISOR, os.X_OK)
    # An editable install: the modules in the source tree, the built programs elsewhere.
    sources, built = tmp_path / "sources", tmp_path / "built"
    sources.mkdir()
    built.mkdir()
    (built / "_supervise").write_bytes(b"")
    monkeypatch.setattr(dirwake_watch, "__path__", [str(sources), str(built)])
    assert _run._installed("_supervise") == str(built / "_supervise")


def write(content, mode=0o644):
    def make(path):
        path.write_bytes(content)
        path.chmod(mode)

    return make


def link(target):
    return lambda path: path.symlink_to(target)


def fifo(path):
    os.mkfifo(path)


def nothing(path):
    pass


def replaced(make):
    """Whatever was at the path, removed, then make."""

    def again(path):
        if path.is_symlink() or path.exists():
            path.unlink()
        make(path)

    return again


@pytest.mark.parametrize(
    "before, after, learned",
    [
        (write(b"built"), write(b"built"), True),
        (write(b"built"), write(b"built!"), False),
        (write(b"built"), write(b"built", 0o755), False),  # the mode is part of it
        (write(b"built"), replaced(fifo), False),  # read without waiting on the FIFO
        (fifo, replaced(fifo), True),
        (link("a"), replaced(link("a")), True),
        (link("a"), replaced(link("b")), False),
        (nothing, nothing, True),  # still gone
        (nothing, write(b""), False),
        (write(b"x" * (3 << 20)), write(b"x" * (3 << 20)), True),  # read in chunks
    ],
)
def test_a_path_is_learned_when_the_run_it_set_off_leaves_it_as_it_was(
    tmp_path, before, after, learned
):
    path = tmp_path / "out"
    before(path)
    (tmp_path / "target").write_text("t")
    notes = []
    own = _run.Learned(notes.append, verbose=True)
    own.before_start([str(path)])
    after(path)
    batch = batch_of([str(path)])
    assert list(own.sift(batch, {str(path)})) == ([] if learned else [str(path)])
    assert (str(path) in own.paths) == learned
    assert bool(notes) == learned


def test_a_link_is_not_followed(tmp_path):
    (tmp_path / "target").write_text("one")
    (tmp_path / "out").symlink_to(tmp_path / "target")
    before = _run.fingerprint(str(tmp_path / "out"))
    (tmp_path / "target").write_text("two")
    assert _run.fingerprint(str(tmp_path / "out")) == before == ("link", str(tmp_path / "target"))


def test_only_doubtful_paths_with_a_print_are_learned_and_a_change_between_runs_forgets(tmp_path):
    paths = [str(tmp_path / name) for name in ("printed", "unprinted", "certain")]
    for path in paths:
        write(b"same")(pathlib.Path(path))
    own = _run.Learned(lambda _: None, verbose=False)
    own.before_start([paths[0], paths[2]])
    kept = own.sift(batch_of(paths), set(paths[:2]))
    assert list(kept) == paths[1:] and list(own.paths) == paths[:1]
    write(b"other")(pathlib.Path(paths[0]))  # learned: left out whatever it holds now
    assert list(own.sift(batch_of(paths[:1]), set(paths[:1]))) == []
    own.forget(paths[:1])
    assert list(own.sift(batch_of(paths[:1]), set(paths[:1]))) == paths[:1]


class Running(_run.Command):
    """A command that runs for as long as the test needs."""

    running = True

    def __init__(self):
        super().__init__(["true"])
        self.sessions = [1]

    def reap(self):
        return None


def test_a_batch_gathered_while_the_command_runs_waits_for_its_end_without_spinning():
    timeouts = []

    def read(timeout):
        timeouts.append(timeout)
        return [Event(Kind.WRITE, 0, "/t/a")] if len(timeouts) == 1 else []

    gatherer = Gatherer(0.0, 0.0)  # due as soon as it holds anything
    loop = _run.RunLoop(read, lambda timeout: None, Running(), gatherer, False, pids=True)
    for _ in range(3):
        loop.step(lambda: False)
    # had it read with the batch's time-out (0), it would turn round without waiting
    assert gatherer.gathering and timeouts[1:] == [0.25, 0.25]

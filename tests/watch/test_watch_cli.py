"""python -m dirwake_watch end to end, on real temporary trees under the mirroring device."""

import json
import os
import pty
import queue
import re
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from dirwake_watch import Event, Kind
from dirwake_watch.__main__ import EPILOG, format_line, json_line
from dirwake_watch._mounts import file_system_type
from watch_mirror import BACKENDS, backend_or_skip, env_for


class Cli:
    """The command line running in mirror mode (it re-runs itself there, as without the
    device), with its output lines arriving on queues."""

    def __init__(self, *args, backend="fanotify"):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "dirwake_watch", "--json"] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env_for(backend),
        )
        self.out = self._lines(self.process.stdout)
        self.err = self._lines(self.process.stderr)
        self.deadline = time.monotonic() + 60
        # the simulated device's own line (why its records carry pid 0, where it watches with
        # inotify) is not the command's
        self.notes = []
        while not self.notes or not self.notes[-1].startswith("watching "):
            note = self.line(self.err)
            if not note.startswith("libdirwake_simdev:"):
                self.notes.append(note)

    @staticmethod
    def _lines(stream):
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in stream], daemon=True).start()
        return lines

    def line(self, lines):
        try:
            return lines.get(timeout=max(0.0, self.deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError("dirwake_watch printed nothing in time") from None

    def events_until(self, done):
        events = []
        while not events or not done(events[-1]):
            events.append(json.loads(self.line(self.out)))
        return events

    def stop(self):
        # Ctrl-C, pressed again while the command has not ended: under user-mode emulation
        # (the arm64 stage) a signal sent to the process can land on the simulated device's
        # thread, which blocks every signal, and stay pending there; a real kernel hands it to
        # a thread that takes it.
        deadline = time.monotonic() + 30
        while True:
            self.process.send_signal(signal.SIGINT)
            try:
                return self.process.wait(timeout=min(5.0, max(0.0, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                if time.monotonic() >= deadline:
                    raise

    def kill(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def cli():
    started = []

    def start(*args, **options):
        started.append(Cli(*args, **options))
        return started[-1]

    yield start
    for c in started:
        c.kill()


def test_says_it_runs_under_the_simulated_device_in_one_line(cli, tmp_path):
    c = cli(str(tmp_path))
    assert len(c.notes) == 2 and "simulated device" in c.notes[0] and "mirror mode" in c.notes[0]
    assert c.notes[1].startswith("watching %s" % tmp_path)
    assert c.stop() == 0


def test_recursive_watch_sees_a_file_made_at_once_in_a_new_tree(cli, tmp_path):
    c = cli("--recursive", str(tmp_path))
    deep = tmp_path / "a" / "b" / "c"
    os.makedirs(str(deep))
    (deep / "f.txt").write_text("made at once")
    target = str(deep / "f.txt")
    events = c.events_until(lambda e: e["path"] == target)
    assert "MKDIR" in events[0]["kinds"] and events[0]["path"] == str(tmp_path / "a")
    assert events[0]["is_dir"]
    assert {str(tmp_path / "a" / "b"), str(deep)} <= {e["path"] for e in events}
    assert c.stop() == 0


def test_rename_across_two_watched_directories_is_one_event(cli, tmp_path):
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    (one / "x").write_text("moving")
    c = cli("--kinds", "rename,unlink,write", str(one), str(two))
    os.rename(str(one / "x"), str(two / "y"))
    events = c.events_until(lambda e: "RENAME" in e["kinds"])
    assert events[-1]["path"] == str(two / "y") and events[-1]["prev_path"] == str(one / "x")
    assert events == events[-1:]  # nothing else came first: no removal, no new file
    assert c.stop() == 0


def test_kinds_and_exclude_reach_the_watch(cli, tmp_path):
    c = cli("--kinds", "mkdir", "--exclude", "skip*", str(tmp_path))
    (tmp_path / "file").write_text("not a directory")
    os.mkdir(str(tmp_path / "skipped"))
    os.mkdir(str(tmp_path / "kept"))
    [event] = c.events_until(lambda e: True)
    assert (event["kinds"], event["path"]) == (["MKDIR", "DIR"], str(tmp_path / "kept"))
    assert c.stop() == 0


def test_state_reports_what_changed_while_stopped_then_live_events(cli, tmp_path):
    watched, state = tmp_path / "watched", str(tmp_path / "watched.state")
    watched.mkdir()
    (watched / "old").write_text("x")
    assert cli("--recursive", "--state", state, str(watched)).stop() == 0
    os.rename(str(watched / "old"), str(watched / "new"))
    c = cli("--recursive", "--state", state, str(watched))
    (watched / "live").write_text("y")
    events = c.events_until(lambda e: e["path"] == str(watched / "live"))
    assert events[0] == dict(
        events[0],
        kinds=["RENAME"],
        path=str(watched / "new"),
        prev_path=str(watched / "old"),
        synthetic=True,
        pid=0,
    )
    assert not events[-1]["synthetic"]
    assert c.stop() == 0


def test_a_damaged_state_file_stops_the_command(tmp_path):
    state = tmp_path / "state"
    state.write_bytes(b"not a state")
    (tmp_path / "tree").mkdir()
    done = subprocess.run(
        [sys.executable, "-m", "dirwake_watch", "--state", str(state), str(tmp_path / "tree")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1 and "is not a dirwake_watch state file" in done.stderr
    assert state.read_bytes() == b"not a state"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--kinds", "writes", "."], "unknown event kind 'writes'"),
        (["/nonexistent/dir"], "no such file or directory: /nonexistent/dir"),
        ([], "the following arguments are required: DIR"),
        (["--kinds", "overflow", "."], "DIR and OVERFLOW are not kinds to watch"),
        (["--kinds", "write,dir", "."], "DIR and OVERFLOW are not kinds to watch"),
        (["--exclude", "", "."], "empty exclude pattern"),
        (["/srv/bad\nname"], "no such file or directory: /srv/bad\\nname"),
        (["--frobnicate", "."], "unrecognized arguments: --frobnicate"),
        (["--no-ignore", "*.swp", "."], "--no-ignore *.swp: not one of the default ignores"),
        (["--no-ignore", ".git", "--exclude", "*.o", "."], "and --exclude leaves none"),
        (["--no-ignore", ".git", "--no-default-ignores", "."], "--no-default-ignores leaves"),
        (["--run", "", "."], "--run: the command is empty"),
    ],
)
def test_bad_arguments(args, message):
    done = subprocess.run(
        [sys.executable, "-m", "dirwake_watch"] + args,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    # one line, not the usage text: what is wrong, and where to read more
    [line] = done.stderr.splitlines()
    assert line.startswith("python -m dirwake_watch: ") and line.endswith("; try --help")
    assert done.returncode == 2 and message in line and done.stdout == ""


def test_line_forms():
    when = time.mktime((2026, 1, 2, 3, 4, 5, 0, 0, -1)) + 0.25
    rename = Event(Kind.RENAME, 42, "/srv/new", "/srv/old")
    assert (
        format_line(rename, when) == "03:04:05.250  RENAME           pid 42      /srv/new"
        "  \u2190 /srv/old"
    )
    assert format_line(rename, when, "<-").endswith("/srv/new  <- /srv/old")
    assert format_line(Event(Kind.OVERFLOW, 0, ""), when).startswith("03:04:05.250  OVERFLOW")
    # with a kept state the changes the overflow hid follow it: nothing for the user to rescan
    assert format_line(Event(Kind.OVERFLOW, 0, ""), when).endswith("rescan what you track")
    assert format_line(Event(Kind.OVERFLOW, 0, ""), when, kept=True).endswith(
        "the changes they stood for follow"
    )
    assert json.loads(json_line(Event(Kind.MKDIR | Kind.DIR, 7, "/srv/d"), when)) == {
        "time": when,
        "kinds": ["MKDIR", "DIR"],
        "pid": 7,
        "path": "/srv/d",
        "prev_path": None,
        "is_dir": True,
        "overflow": False,
        "synthetic": False,
        "flags": 0,
    }


def test_help_names_every_json_key():
    keys = json.loads(json_line(Event(Kind.OPEN, 7, "/srv/f"), 0.0, who={}))
    assert [k for k in keys if not re.search(r"\b%s\b" % k, EPILOG)] == []


def writes(tmp_path, name, wait_first):
    """sh writing the file name in tmp_path; with wait_first it then waits for its stdin to
    close."""
    return subprocess.Popen(
        ["sh", "-c", 'echo x > "$1"' + ("; read line" if wait_first else ""), "sh", name],
        cwd=str(tmp_path),
        stdin=subprocess.PIPE,
    )


@pytest.mark.parametrize("backend", BACKENDS)
def test_who_names_a_process_as_it_was_when_its_record_was_read(cli, tmp_path, backend):
    backend_or_skip(backend, tmp_path)
    c = cli("--who", str(tmp_path), backend=backend)
    pids = backend == "fanotify"
    # an exited process's name cannot be read, and without pids none can
    assert ("--who: events carry no process ids here" in c.notes[-2]) is not pids, c.notes
    alive = writes(tmp_path, "alive", wait_first=True)  # alive until its lines are printed
    lines = c.events_until(lambda e: e["path"].endswith("/alive"))
    (tmp_path / "mark").write_text("after every change of sh's")
    lines += c.events_until(lambda e: e["path"].endswith("/mark"))
    alive.stdin.close()
    alive.wait()
    # the command is stopped while sh writes, ends and is waited for
    c.process.send_signal(signal.SIGSTOP)
    os.waitpid(c.process.pid, os.WUNTRACED)
    writes(tmp_path, "ended", wait_first=False).wait()
    c.process.send_signal(signal.SIGCONT)
    lines += c.events_until(lambda e: e["path"].endswith("/ended"))
    who = {(e["path"].rsplit("/", 1)[1], e["who"]) for e in lines if "/mark" not in e["path"]}
    assert who == (
        {("alive", "sh"), ("ended", "(exited)")} if pids else {("alive", None), ("ended", None)}
    )
    assert c.stop() == 0


@pytest.mark.parametrize(
    "pid, names, shown",
    [
        (42, {42: "cp"}, ("cp", "cp")),
        (42, {42: None}, ("(exited)", "(exited)")),  # ended before its record was read
        (0, {}, ("?", None)),  # no pid
    ],
)
def test_who_in_a_line(pid, names, shown):
    event = Event(Kind.WRITE, pid, "/srv/f")
    assert format_line(event, 0.0, who=names).endswith("%-15s /srv/f" % shown[0])
    assert json.loads(json_line(event, 0.0, who=names))["who"] == shown[1]
    assert "who" not in json.loads(json_line(event, 0.0))


def test_version_and_help():
    def run(*args):
        return subprocess.run(
            [sys.executable, "-m", "dirwake_watch"] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    version = run("--version")
    assert version.returncode == 0 and re.fullmatch(
        r"python -m dirwake_watch \(dirwake \d+\.\d+\.\d+\)\n", version.stdout
    )
    help_ = run("--help")
    assert help_.returncode == 0
    text = " ".join(help_.stdout.split())
    # every key a JSON line can have (--who's too) is named where the help tells of them
    told = re.findall(r"\w+", text.split("JSON object with the keys", 1)[1].split(". ", 1)[0])
    assert set(json.loads(json_line(Event(Kind.WRITE, 1, "/f"), 0.0, who={}))) <= set(told)
    assert "--no-recursive" in text
    assert "after each batch of changes in the directories' whole trees" in text
    for column in ("TIME", "KINDS", "pid PID", "PATH"):
        assert "\n  %s " % column in help_.stdout
    examples = help_.stdout.split("examples:\n")[1].splitlines()
    assert len(examples) == 2 and all(e.startswith("  python -m dirwake_watch ") for e in examples)


NAMES = [
    # (the name's bytes, as a text line shows it)
    (b"new\nline", "new\\nline"),
    (b"tab\there", "tab\\there"),
    (b"not-utf8-\xff\xfe", "not-utf8-\\xff\\xfe"),
    (b"back\\slash", "back\\\\slash"),
    ("caf\u00e9".encode(), "caf\u00e9"),
]


@pytest.mark.parametrize("name, shown", NAMES)
def test_a_name_stays_on_one_line_and_json_gives_it_back(name, shown):
    when = time.time()
    event = Event(Kind.RENAME, 1, "/srv/" + os.fsdecode(name), "/srv/" + os.fsdecode(name))
    line = format_line(event, when, "<-")
    assert line.endswith("/srv/%s  <- /srv/%s" % (shown, shown)) and "\n" not in line
    line.encode("utf-8")  # nothing a strict UTF-8 output refuses
    text = json_line(event, when)
    text.encode("utf-8")
    assert "\n" not in text
    assert os.fsencode(json.loads(text)["path"]) == b"/srv/" + name


def test_names_that_break_lines_or_encodings_reach_a_strict_output(tmp_path):
    # A directory moved in is scanned, and the scan reports whatever names are in it; the
    # module itself drops names that are not UTF-8, so they come only that way.
    watched, outside = tmp_path / "watched", os.fsencode(str(tmp_path / "outside"))
    watched.mkdir()
    os.mkdir(outside)
    for name, _ in NAMES:
        open(os.path.join(outside, name), "w").close()
    env = dict(os.environ, PYTHONIOENCODING="ascii:strict")
    env.pop("LD_PRELOAD", None)
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "dirwake_watch",
            "--recursive",
            "--kinds",
            "rename,write",
            str(watched),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
    )
    try:
        lines = Cli._lines(process.stdout)
        errors = Cli._lines(process.stderr)
        while not errors.get(timeout=60).startswith(b"watching "):
            pass
        os.rename(outside, os.fsencode(str(watched / "a")))
        seen = []
        while len(seen) < len(NAMES):
            line = lines.get(timeout=60).decode("ascii")
            if "WRITE" in line:  # what the scan found there, marked as such
                name, _, note = line.rstrip("\n").split("/a/", 1)[1].rpartition("  ")
                assert note == "(found by a scan)"
                seen.append(name)
        assert sorted(seen) == sorted(
            shown.encode("ascii", "backslashreplace").decode() for _, shown in NAMES
        )
    finally:
        process.send_signal(signal.SIGINT)
        assert process.wait(60) == 0


def test_says_so_when_a_watched_directory_is_removed_and_ends_when_none_is_left(cli, tmp_path):
    one, two = tmp_path / "one", tmp_path / "two"
    one.mkdir()
    two.mkdir()
    c = cli(str(one), str(two))
    for gone in (one, two):
        os.rmdir(str(gone))
        [event] = c.events_until(lambda e: e["path"] == str(gone))
        assert (event["kinds"], event["is_dir"]) == (["RMDIR", "DIR"], True)
        assert c.line(c.err) == "%s: %s was removed: no longer watched\n" % (
            "python -m dirwake_watch",
            gone,
        )
    assert c.line(c.err) == "python -m dirwake_watch: nothing left to watch\n"
    assert c.process.wait(timeout=60) == 0


@pytest.mark.parametrize(
    "args, swap_seen",
    [
        ([], False),  # the default ignores
        (["--no-default-ignores"], True),
        (["--exclude", "*.log"], True),  # patterns of one's own replace them
    ],
)
def test_default_ignores_on_the_command_line(cli, tmp_path, args, swap_seen):
    c = cli(*(args + [str(tmp_path)]))
    (tmp_path / ".notes.swp").write_text("swap")
    (tmp_path / "notes").write_text("text")
    events = c.events_until(lambda e: e["path"] == str(tmp_path / "notes"))
    assert (str(tmp_path / ".notes.swp") in {e["path"] for e in events}) == swap_seen
    assert c.stop() == 0


def start_up_lines(args, env=None):
    """The command's standard error up to its "watching" line (or its end), then its status
    after Ctrl-C."""
    process = subprocess.Popen(
        [sys.executable, "-m", "dirwake_watch"] + [str(a) for a in args],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        lines = []
        for line in process.stderr:
            lines.append(line.rstrip("\n"))
            if line.startswith("watching "):
                break
        process.send_signal(signal.SIGINT)
        return lines, process.wait(timeout=60)
    finally:
        process.kill()
        process.wait()


def terminal_start_up(args):
    """What the command writes to standard error, a terminal, up to its "watching" line."""
    try:
        control, terminal = pty.openpty()
    except OSError as exc:  # a root without /dev/pts mounted, as the proofs' clean roots
        pytest.skip("no pseudo-terminal here: %s" % exc)
    process = subprocess.Popen(
        [sys.executable, "-m", "dirwake_watch"] + [str(a) for a in args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=terminal,
    )
    os.close(terminal)
    try:
        written = b""
        deadline = time.monotonic() + 60
        while b"watching " not in written:
            ready, _, _ = select.select([control], [], [], max(0.0, deadline - time.monotonic()))
            assert ready, "dirwake_watch printed nothing in time"
            written += os.read(control, 4096)
        return written.decode()
    finally:
        process.kill()
        process.wait()
        os.close(control)


def test_a_long_start_up_shows_its_progress_on_a_terminal_alone(tmp_path):
    for n in range(1100):
        os.makedirs(tmp_path / ("d%d" % (n // 100)) / str(n))
    shown = "python -m dirwake_watch: 1000 directories watched so far"
    before = terminal_start_up(["--recursive", tmp_path]).partition("watching ")[0]
    assert before.startswith("\r" + shown)
    assert before.endswith("\r" + " " * len(shown) + "\r")  # gone when ready
    lines, _ = start_up_lines(["--recursive", tmp_path])
    assert len(lines) == 1 and lines[0].startswith("watching ")


KERNEL_MADE_NOTE = (
    "python -m dirwake_watch: %s is on a %s file system, whose files the kernel makes as they "
    "are read: their changes give no events"
)


@pytest.mark.parametrize(
    "path, kind",
    [("/proc", "proc"), ("/proc/sys/kernel", "proc"), ("/sys", "sysfs"), (None, None)],
    ids=["proc", "proc-below", "sysfs", "tmp"],
)
def test_a_file_system_the_kernel_makes_is_said_to_give_no_events(tmp_path, path, kind):
    if kind is not None:
        # statfs, through stat(1), tells what is mounted there, apart from mountinfo
        mounted = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
        if mounted.stdout.strip() != kind:
            pytest.skip("no %s file system is mounted at %s here" % (kind, path))
    # under the simulated device the tests run with: any directory can be watched
    lines, status = start_up_lines([path or tmp_path])
    notes = [line for line in lines if "file system" in line]
    assert notes == ([KERNEL_MADE_NOTE % (path, kind)] if kind else []), lines
    assert lines[-1].startswith("watching ") and status == 0


MOUNTINFO = """\
22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw
26 22 0:24 / /proc rw,relatime shared:5 - proc proc rw
27 22 0:25 / /sys rw,relatime shared:6 - sysfs sysfs rw
30 27 0:7 / /sys/kernel/debug rw,relatime shared:9 - debugfs debugfs rw
40 22 0:40 / /mnt/a\\040b rw - cgroup2 cgroup2 rw
41 22 0:41 / /srv rw - tmpfs tmpfs rw
42 41 0:42 / /srv rw - tracefs tracefs rw
a line that is not a mount
"""


@pytest.mark.parametrize(
    "path, kind",
    [
        ("/", "ext4"),
        ("/proc/1/fd", "proc"),
        ("/sys/class", "sysfs"),
        ("/sys/kernel/debug/x", "debugfs"),  # the longest mount point above the path
        ("/sysfoo", "ext4"),  # a name that begins like a mount point is not under it
        ("/mnt/a b/c", "cgroup2"),  # a space, escaped by the kernel
        ("/srv/x", "tracefs"),  # the later of two mounts on one point
    ],
)
def test_the_file_system_of_a_path_is_read_from_mountinfo(tmp_path, path, kind):
    (tmp_path / "mountinfo").write_text(MOUNTINFO)
    assert file_system_type(path, str(tmp_path / "mountinfo")) == kind
    assert file_system_type(path, str(tmp_path / "missing")) is None


# A Ctrl-C at each step of the start-up, before the command's own handler is set: the program
# sends itself SIGINT from the step, so that it comes there and nowhere else.
INTERRUPT_AT = """\
import importlib, os, runpy, signal, sys
# as from a terminal: a shell without job control starts the suite's background jobs with
# SIGINT ignored, and Python keeps that
signal.signal(signal.SIGINT, signal.default_int_handler)
owner, _, name = sys.argv.pop(1).rpartition(":")
owner = importlib.import_module(owner)
*parents, name = name.split(".")
for parent in parents:
    owner = getattr(owner, parent)
step = getattr(owner, name)
def interrupted(*args, **kwargs):
    os.kill(os.getpid(), signal.SIGINT)
    return step(*args, **kwargs)
setattr(owner, name, interrupted)
runpy.run_module("dirwake_watch", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize(
    "step, args",
    [
        ("argparse:ArgumentParser.parse_args", []),
        ("dirwake_watch._watcher:Watcher.add", ["--recursive"]),
        ("dirwake_watch._state:Keeper.start", ["--state", "{tmp}/state"]),
        ("dirwake_watch._run:Command.__init__", ["--run", "true"]),
        ("os:execv", ["--no-simulate-here"]),  # on its way to run itself under the device
    ],
    ids=["arguments", "watches", "state", "run", "simulating"],
)
def test_ctrl_c_during_start_up_ends_quietly(tmp_path, step, args):
    tree = tmp_path / "tree"
    tree.mkdir()
    env = None
    if args == ["--no-simulate-here"]:
        args, env = [], env_for("inotify")  # without the device: it runs itself under it
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPT_AT, step]
        + [a.format(tmp=tmp_path) for a in args]
        + [str(tree)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        timeout=60,
    )
    assert "Traceback" not in done.stderr and "KeyboardInterrupt" not in done.stderr, done.stderr
    assert done.returncode == 128 + signal.SIGINT and done.stdout == ""
    assert "watching " not in done.stderr


def test_the_command_line_watches_a_file(cli, tmp_path):
    path = tmp_path / "f"
    path.write_text("0")
    (tmp_path / "g").write_text("0")
    c = cli("--kinds", "write", str(path))
    (tmp_path / "g").write_text("x")
    path.write_text("x")
    [event] = c.events_until(lambda e: True)
    assert (event["kinds"], event["path"]) == (["WRITE"], str(path))
    assert c.stop() == 0

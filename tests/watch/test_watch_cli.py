"""python -m dirwake_watch end to end, on real temporary trees under the mirroring device."""

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from dirwake_watch import Event, Kind
from dirwake_watch.__main__ import format_line, json_line


class Cli:
    """The command line running in mirror mode (it re-runs itself there, as without the
    device), with its output lines arriving on queues."""

    def __init__(self, *args):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        self.process = subprocess.Popen(
            [sys.executable, "-m", "dirwake_watch", "--json"] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.out = self._lines(self.process.stdout)
        self.err = self._lines(self.process.stderr)
        self.deadline = time.monotonic() + 60
        # the simulated device's own line (why its records carry pid 0, where it watches with
        # inotify) is not the command's
        self.notes = []
        while len(self.notes) < 2:
            note = self.line(self.err)
            if not note.startswith("libdirwake_simdev:"):
                self.notes.append(note)
        assert self.notes[1].startswith("watching "), self.notes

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

    def start(*args):
        started.append(Cli(*args))
        return started[-1]

    yield start
    for c in started:
        c.kill()


def test_says_it_runs_under_the_simulated_device_in_one_line(cli, tmp_path):
    c = cli(str(tmp_path))
    assert "simulated device" in c.notes[0] and "mirror mode" in c.notes[0]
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
    ],
)
def test_bad_arguments(args, message):
    done = subprocess.run(
        [sys.executable, "-m", "dirwake_watch"] + args,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert done.returncode == 2 and message in done.stderr and done.stdout == ""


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
    }


def test_who_names_the_process_that_made_each_change(cli, tmp_path):
    c = cli("--who", str(tmp_path))
    (tmp_path / "f").write_text("by this process")
    [event] = c.events_until(lambda e: True)
    with open("/proc/self/comm") as f:
        me = f.read().strip()
    # as root mirror mode gives pids; elsewhere there is no one to name
    assert event["who"] == (me if event["pid"] == os.getpid() else None), event
    assert c.stop() == 0


@pytest.mark.parametrize("who", [True, False])
def test_who_in_a_text_line(who):
    line = format_line(Event(Kind.WRITE, os.getpid() if who else 0, "/srv/f"), 0.0, who=True)
    with open("/proc/self/comm") as f:
        me = f.read().strip()
    assert line.endswith(("%-15s /srv/f" % (me if who else "?")))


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

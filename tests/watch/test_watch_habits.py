"""What a user of other file watchers expects: --run watching whole trees, the default ignores
(and keeping one of them out), kept states that follow the patterns, the package's version."""

import importlib.metadata
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import dirwake_watch
from dirwake_watch import DEFAULT_EXCLUDE, Kind, Watcher, _version
from dirwake_watch._filter import Exclude
from watch_mirror import BACKENDS, backend_or_skip, env_for
from watch_tree import tree


class Lines:
    """A child's output lines, on a queue, each waited for with one deadline."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        self.deadline = time.monotonic() + 60
        threading.Thread(target=lambda: [self.queue.put(x) for x in stream], daemon=True).start()

    def next(self):
        try:
            return self.queue.get(timeout=max(0.0, self.deadline - time.monotonic()))
        except queue.Empty:
            raise AssertionError("the command printed nothing in time") from None

    def until(self, done):
        lines = [self.next()]
        while not done(lines[-1]):
            lines.append(self.next())
        return lines


@pytest.fixture
def command(tmp_path):
    """python -m dirwake_watch in mirror mode with a backend, started once its watches are
    made (its "watching" line)."""
    started = []

    def start(backend, *args):
        backend_or_skip(backend, tmp_path)
        process = subprocess.Popen(
            [sys.executable, "-m", "dirwake_watch"] + [str(a) for a in args],
            env=dict(env_for(backend), TMPDIR=str(tmp_path)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        started.append(process)
        process.out, process.err = Lines(process.stdout), Lines(process.stderr)
        process.err.until(lambda line: line.startswith("watching "))
        return process

    yield start
    for process in started:
        process.kill()
        process.wait()


def stop(process):
    process.send_signal(signal.SIGINT)
    return process.wait(timeout=60)


# A change below the top of the tree, then one at its top, which every watch sees: the
# first batch (or the events up to the top's) tells whether the one below was seen.
@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "options, below_seen",
    [
        (["--run"], True),  # --run watches the whole tree unless told otherwise
        (["--run", "--no-recursive"], False),
        (["--run", "-r"], True),
        ([], False),  # the plain command line keeps -r
        (["-r"], True),
    ],
    ids=["run", "run-no-recursive", "run-r", "plain", "plain-r"],
)
def test_run_watches_whole_trees_and_the_plain_command_line_keeps_r(
    tmp_path, command, backend, options, below_seen
):
    src = tmp_path / "src"
    tree(str(src), "pkg/")
    log = tmp_path / "log"
    below, top = src / "pkg" / "sub.py", src / "top.py"
    if options[:1] == ["--run"]:
        script = tmp_path / "log.sh"
        script.write_text('echo "$DIRWAKE_BATCH" >> %s\n' % log)
        args = ["--run", "sh %s" % script] + options[1:]
    else:
        args = ["--json"] + options
    process = command(backend, *(args + [src]))
    below.write_text("edited")
    top.write_text("edited")
    if options[:1] == ["--run"]:
        while not log.exists() or not log.read_text().endswith("\n"):  # the first run's line
            assert process.poll() is None and time.monotonic() < process.out.deadline
            time.sleep(0.01)
        seen = [c["path"] for c in json.loads(log.read_text().splitlines()[0])["changes"]]
    else:
        lines = process.out.until(lambda line: json.loads(line)["path"] == str(top))
        seen = [json.loads(line)["path"] for line in lines]
    assert (str(below) in seen) == below_seen, seen
    assert str(top) in seen or below_seen
    stop(process)


# What each set of options leaves out of a recursive watch of a tree that holds a git
# checkout's HEAD, a swap file and a package of node_modules.
NOISE = {".git/HEAD": "git", ".notes.swp": "swap", "node_modules/pkg/index.js": "node"}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    "options, seen",
    [
        ([], set()),  # the default ignores
        (["--no-default-ignores"], {"git", "swap", "node"}),
        (["--exclude", "*.log"], {"git", "swap", "node"}),  # patterns of one's own replace them
        (["--no-ignore", ".git"], {"git"}),  # one default kept out, the others kept
        (["--no-ignore", ".git", "--no-ignore", "*.sw?"], {"git", "swap"}),
    ],
    ids=["defaults", "none", "own", "no-ignore-git", "no-ignore-two"],
)
def test_default_ignores_and_keeping_one_out_on_the_command_line(
    tmp_path, command, backend, options, seen
):
    watched = tmp_path / "tree"
    tree(str(watched), ".git/", "node_modules/pkg/")
    process = command(backend, "--json", "--recursive", *(options + [watched]))
    for name in NOISE:
        (watched / name).write_text("noise")
    (watched / "notes").write_text("text")
    lines = process.out.until(lambda line: json.loads(line)["path"] == str(watched / "notes"))
    paths = {json.loads(line)["path"] for line in lines}
    assert {NOISE[n] for n in NOISE if str(watched / n) in paths} == seen, paths
    assert stop(process) == 0


# Paths each of watchfiles' default ignores leaves out, and paths near them that stay.
LEFT_OUT = [
    "__pycache__/m.cpython-311.pyc",
    "a/.git/HEAD",
    ".hg/store",
    ".svn/entries",
    ".tox/py311/bin/python",
    ".venv/lib/site.py",
    "venv/bin/python",
    ".nox/tests",
    ".idea/workspace.xml",
    "web/node_modules/x/index.js",
    ".mypy_cache/3.11/m.json",
    ".pytest_cache/v/cache",
    ".hypothesis/examples/ab",
    ".ruff_cache/0.4/x",
    "m.pyc",
    "m.pyo",
    "m.pyd",
    "src/m.py.___jb_tmp___",
    "src/m.py.___jb_old___",
    ".m.py.swp",
    ".m.py.swo",
    ".m.py.swx",
    "m.py~",
    "src/.#m.py",
    "4913",
    "sub/.DS_Store",
    "flycheck_m.py",
]
KEPT = [
    "src/m.py",
    ".gitignore",
    ".github/workflows/ci.yml",
    "venvs/x",
    "my.venv.txt",
    "m.pyx",
    "m.swift",
    "notes.txt",
    "node_modules.md",
    "a.DS_Store.bak",
    "x.___jb_.txt",
]


@pytest.mark.parametrize("path", LEFT_OUT)
def test_the_default_ignores_leave_out_what_watchfiles_does(path):
    assert Exclude(DEFAULT_EXCLUDE).match(path)


@pytest.mark.parametrize("path", KEPT)
def test_the_default_ignores_keep_what_is_near_them(path):
    assert not Exclude(DEFAULT_EXCLUDE).match(path)


def test_the_default_ignores_are_at_least_watchfiles_default_filter():
    watchfiles = pytest.importorskip("watchfiles")
    default = watchfiles.DefaultFilter()
    for name in default.ignore_dirs:
        assert Exclude(DEFAULT_EXCLUDE).match("a/%s/b" % name), name
    ours = Exclude(DEFAULT_EXCLUDE)
    for path in LEFT_OUT + KEPT:
        if not default(watchfiles.Change.modified, "/srv/" + path):
            assert ours.match(path), path


# A state kept under some patterns, and a watcher started on it under others: only what is in
# sight under the new patterns is compared, so nothing is reported that did not change.
NO_GIT = [p for p in DEFAULT_EXCLUDE if p != ".git"]


@pytest.mark.parametrize(
    "before, after, change, reported",
    [
        ([], None, None, []),  # kept with everything; now .git and node_modules are hidden
        ([], NO_GIT, None, []),
        # kept with the defaults; .git now in sight: its entries are found, as a scan finds them
        (None, NO_GIT, None, [".git", ".git/HEAD"]),
        (None, None, None, []),
        ([], None, "src", ["src", "src/m.py"]),  # a removal is no hidden path
        ([], ["src/*.py"], None, []),  # anchored patterns
        ([], ["lib/*.d"], None, []),  # ... and the listings below what they hide
        ([], ["lib/*.d"], "lib", ["lib"]),
    ],
    ids=[
        "all-then-defaults",
        "all-then-git",
        "defaults-then-git",
        "defaults",
        "removed",
        "anchored",
        "anchored-below",
        "anchored-removed",
    ],
)
def test_a_state_kept_under_other_patterns_reports_no_change_that_was_not_made(
    simdev, tmp_path, state, before, after, change, reported
):
    root = str(tmp_path / "tree")
    tree(root, ".git/HEAD", "node_modules/pkg/index.js", "src/m.py", "lib/x.d/sub/f")
    with Watcher(root, recursive=True, state=state, exclude=before):
        pass
    if change is not None:
        shutil.rmtree(os.path.join(root, change))
    with Watcher(root, kinds=Kind.ALL, recursive=True, state=state, exclude=after) as w:
        events = w.read(0)
    assert sorted(os.path.relpath(e.path, root) for e in events) == reported, events
    assert all(e.synthetic for e in events)


def test_version_is_the_distributions():
    assert dirwake_watch.__version__ == importlib.metadata.version("dirwake")
    shown = subprocess.run(
        [sys.executable, "-m", "dirwake_watch", "--version"],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    ).stdout
    assert shown == "python -m dirwake_watch (dirwake %s)\n" % dirwake_watch.__version__


PYPROJECT = """[build-system]
requires = ["scikit-build-core>=0.9"]
version = "9.9.9"

[project]
name = "dirwake"
keywords = ["a [list]", "version = \\"8.8.8\\""]
version = "1.2.3"  # the release

[tool.other]
version = "7.7.7"
"""


@pytest.mark.parametrize(
    "text, found",
    [
        (PYPROJECT, "1.2.3"),
        (PYPROJECT.replace('version = "1.2.3"  # the release\n', ""), None),
        ("not toml at all\n\x00\xff", None),
        (None, None),  # no pyproject.toml: not a checkout
    ],
    ids=["checkout", "no-version", "garbage", "none"],
)
def test_an_uninstalled_tree_takes_its_checkouts_version(tmp_path, monkeypatch, text, found):
    package = tmp_path / "python" / "dirwake_watch"
    package.mkdir(parents=True)
    if text is not None:
        (tmp_path / "pyproject.toml").write_text(text, encoding="utf-8", errors="surrogateescape")
    assert _version.checkout_version(str(package)) == found

    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", not_installed)
    monkeypatch.setattr(_version, "__file__", str(package / "_version.py"))
    assert _version.version() == (found or _version.UNKNOWN)
    assert re.fullmatch(r"[0-9][0-9.]*(\+\w+)?", _version.version())

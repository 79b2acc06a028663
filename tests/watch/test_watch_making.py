"""Every way of making, emptying, filling or replacing a file is seen with the default kinds,
by each front end (Watcher, batches, the command line, --run), on both mirror backends; in a
batch a file that was not there before is CREATED, one that was is MODIFIED."""

import json
import os
import shlex
import subprocess
import sys

import pytest

from test_watch_cli import Cli
from test_watch_run import Run, start, started  # noqa: F401 (a fixture)
from watch_mirror import BACKENDS, backend_or_skip, run

PY = shlex.quote(sys.executable)

# (target, what is there before the watch starts, the change, the target's action in a batch)
WAYS = [
    ("touched", "", "touch touched", "created"),
    ("touched-old", "echo x > touched-old", "touch touched-old", "attributes"),
    ("colon", "", ": > colon", "created"),
    ("colon-old", "echo x > colon-old", ": > colon-old", "modified"),
    ("cut", "echo x > cut", "truncate -s 0 cut", "modified"),
    ("opened", "", PY + " -c \"open('opened', 'w').close()\"", "created"),
    (
        "opened-old",
        "echo x > opened-old",
        PY + " -c \"open('opened-old', 'w').close()\"",
        "modified",
    ),
    ("echoed", "", "echo x > echoed", "created"),
    ("copied", "echo x > ../outside/src", "cp ../outside/src copied", "created"),
    ("linked", "echo x > link-src", "ln link-src linked", "created"),
    ("moved-in", "echo x > ../outside/moved-in", "mv ../outside/moved-in moved-in", "created"),
    ("saved", "echo old > saved", "echo new > saved.tmp && mv saved.tmp saved", "modified"),
    (
        "unpacked",
        "mkdir ../outside/pack && echo x > ../outside/pack/unpacked"
        " && tar cf ../outside/pack.tar -C ../outside/pack unpacked",
        "tar xf ../outside/pack.tar",
        "created",
    ),
    ("made/sub/f", "", "mkdir -p made/sub && echo x > made/sub/f", "created"),
]
SCRIPT = " && ".join(change for _, _, change, _ in WAYS)


def expected(recursive=True):
    """Each way's target and its action in a batch; a watch of the top directory alone sees
    the directory mkdir -p made there."""
    return {target if recursive else target.split("/")[0]: action for target, _, _, action in WAYS}


def make_tree(tmp_path):
    """The watched tree with what the ways change there already."""
    tree, outside = tmp_path / "tree", tmp_path / "outside"
    tree.mkdir(exist_ok=True)
    outside.mkdir()
    for _, before, _, _ in WAYS:
        if before:
            subprocess.run(["sh", "-c", before], cwd=tree, check=True)
    return tree


def paths_in(tree, recursive=True):
    return {str(tree / target): target for target in expected(recursive)}


# Watcher and batches in one child: both watch before the ways run, and sync after.
CHILD = """
import subprocess
from dirwake_watch import Watcher
tree, script, recursive = sys.argv[1], sys.argv[2], sys.argv[3] == "True"
with Watcher(tree, recursive=recursive) as events, Watcher(tree, recursive=recursive) as batched:
    subprocess.run(["sh", "-c", script], cwd=tree, check=True)
    events.sync(timeout=30)
    batched.sync(timeout=30)
    seen = sorted({event.path for event in events.read(0)})
    batch = next(iter(batched.batches(0, 0)))
    report([seen, {path: change.action.value for path, change in batch.items()}])
"""


@pytest.mark.parametrize("recursive", [False, True])
@pytest.mark.parametrize("backend", BACKENDS)
def test_watcher_and_batches_see_every_way_of_making_a_file(tmp_path, backend, recursive):
    backend_or_skip(backend, tmp_path)
    tree = make_tree(tmp_path)
    seen, batch = run(CHILD, tree, SCRIPT, recursive, backend=backend)
    targets = paths_in(tree, recursive)
    assert sorted(set(targets) - set(seen)) == []
    assert {targets[p]: batch.get(p) for p in targets} == expected(recursive)
    # the atomic save's temporary name is folded away
    assert str(tree / "saved.tmp") not in batch


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_command_line_prints_every_way_of_making_a_file(tmp_path, backend, monkeypatch):
    backend_or_skip(backend, tmp_path)
    tree = make_tree(tmp_path)
    if backend == "inotify":
        monkeypatch.setenv("DIRWAKE_SIMDEV_MIRROR_BACKEND", "inotify")
    cli = Cli("--recursive", str(tree))
    try:
        subprocess.run(["sh", "-c", SCRIPT], cwd=tree, check=True)
        missing = set(paths_in(tree))
        events = cli.events_until(lambda event: missing.discard(event["path"]) or not missing)
    finally:
        cli.kill()
    opens = [e for e in events if e["kinds"] == ["OPEN"] and e["path"] == str(tree / "colon")]
    assert opens and opens[0]["flags"] & os.O_CREAT


# Logs each batch's JSON on a line of its own.
LOG = 'echo "$DIRWAKE_BATCH" >> {log}\n'


@pytest.mark.parametrize("backend", BACKENDS)
def test_run_sees_every_way_of_making_a_file(tmp_path, backend, started):  # noqa: F811
    backend_or_skip(backend, tmp_path)
    # One batch holds all the ways (a debounce longer than they take on a busy machine): so
    # an atomic save is not split, and without pids the changes are not taken for the
    # command's own, as those made while it runs would be.
    make_tree(tmp_path)
    run_ = start(started, tmp_path, backend, LOG, "--recursive", "--debounce", "5000")
    subprocess.run(["sh", "-c", SCRIPT], cwd=run_.tree, check=True)
    targets = paths_in(run_.tree)
    actions, lines = {}, []
    while set(targets) - set(actions):
        more = run_.lines(len(lines) + 1)
        assert len(more) > len(lines), "no batch in time: %s" % actions
        for line in more[len(lines) :]:
            for change in json.loads(line)["changes"]:
                actions.setdefault(change["path"], change["action"])
        lines = more
    assert {targets[p]: actions.get(p) for p in targets} == expected()
    assert run_.interrupt() == 0

"""docs/dirwake_watch.md stays true: every public name has its entry, every example runs."""

import os
import re
import subprocess
import sys

import dirwake_watch
from dirwake_watch import Event, Kind, Watcher

DOC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                   "docs", "dirwake_watch.md")

# Runs each example in a new directory holding "data", under the mirroring device.
RUNNER = r"""
import os, sys, tempfile, traceback
blocks = sys.stdin.read().split("\0")
for n, block in enumerate(blocks):
    where = tempfile.mkdtemp()
    os.mkdir(os.path.join(where, "data"))
    os.chdir(where)
    try:
        exec(compile(block, "example %d" % (n + 1), "exec"), {"__name__": "__main__"})
    except BaseException:
        print("example %d failed:\n%s" % (n + 1, block), file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
"""


def text():
    with open(DOC, encoding="utf-8") as f:
        return f.read()


def test_every_public_name_has_an_entry():
    doc = text()
    headings = set(re.findall(r"^#+ `([\w.]+)`", doc, re.M))
    methods = {"Watcher." + name for name in vars(Watcher) if not name.startswith("_")}
    assert set(dirwake_watch.__all__) | methods | {"Kind.names", "Kind.parse"} <= headings
    for name in list(Event._fields) + ["is_dir", "overflow"]:
        assert "`%s`" % name in doc
    for name in Kind.__members__:
        assert "`%s`" % name in doc


def test_every_example_runs():
    blocks = re.findall(r"^```python\n(.*?)^```", text(), re.M | re.S)
    assert len(blocks) > 10
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        [sys.executable, "-m", "dirwake_simdev", "run", "--mirror", "--", sys.executable, "-c",
         RUNNER], input="\0".join(blocks), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr

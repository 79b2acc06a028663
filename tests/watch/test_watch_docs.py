"""docs/dirwake_watch.md and the README stay true: every public name has its entry, every example
runs."""

import ast
import inspect
import os
import re
import subprocess
import sys

import pytest
from watch_mirror import env_for

import dirwake_watch
from dirwake_watch import Event, Kind, Watcher

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "dirwake_watch.md")
README = os.path.join(ROOT, "README.md")

# Runs each example in a new directory holding the directories named on the command line
# (the reference's "data"; none for the README's, which make what they use), under the
# mirroring device.
RUNNER = r"""
import os, sys, tempfile, traceback
blocks = sys.stdin.read().split("\0")
for n, block in enumerate(blocks):
    where = tempfile.mkdtemp()
    for name in sys.argv[1:]:
        os.mkdir(os.path.join(where, name))
    os.chdir(where)
    try:
        exec(compile(block, "example %d" % (n + 1), "exec"), {"__name__": "__main__"})
    except BaseException:
        print("example %d failed:\n%s" % (n + 1, block), file=sys.stderr)
        traceback.print_exc()
        sys.exit(1)
"""


def text(path=DOC):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_every_public_name_has_an_entry():
    doc = text()
    headings = set(re.findall(r"^#+ `([\w.]+)`", doc, re.M))
    methods = {"Watcher." + name for name in vars(Watcher) if not name.startswith("_")}
    assert set(dirwake_watch.__all__) | methods | {"Kind.names", "Kind.parse"} <= headings
    for name in list(Event._fields) + ["is_dir", "overflow", "synthetic", "flags", "with_flags"]:
        assert "`%s`" % name in doc
    for name in Kind.__members__:
        assert "`%s`" % name in doc


@pytest.mark.parametrize(
    "doc, made, backend, at_least",
    [
        (DOC, ["data"], "fanotify", 11),
        (README, [], "fanotify", 4),  # as on a fresh clone: nothing made beforehand
        (README, [], "inotify", 4),
    ],
    ids=["reference", "readme-fanotify", "readme-inotify"],
)
def test_every_example_runs(doc, made, backend, at_least):
    blocks = re.findall(r"^```python\n(.*?)^```", text(doc), re.M | re.S)
    assert len(blocks) >= at_least
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            "-c",
            RUNNER,
        ]
        + made,
        input="\0".join(blocks),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env_for(backend),
        timeout=300,
    )
    assert done.returncode == 0, done.stderr


def documented_signatures():
    """Each entry's signature as its first line gives it, ``name(parameters)``, by heading."""
    found = {}
    for heading, call in re.findall(r"^#+ `([\w.]+)`\n\n`([\w.]+\(.*?\))`", text(), re.M | re.S):
        name, parameters = call.replace("\n", " ")[:-1].split("(", 1)
        assert heading.endswith(name.split(".")[-1]), heading
        found[heading] = ast.parse("def f(%s): pass" % parameters).body[0].args
    return found


def documented_parameters(args, options):
    """A documented signature as (name, kind, default) rows; ``**options`` stands for the
    Watcher's keyword options, as its own entry gives them."""
    P = inspect.Parameter

    def value(node):
        if node is None:
            return P.empty
        return eval(compile(ast.Expression(node), "doc", "eval"), {"Kind": Kind})

    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    rows = [(a.arg, P.POSITIONAL_OR_KEYWORD, value(d)) for a, d in zip(args.args, defaults)]
    if args.vararg is not None:
        rows.append((args.vararg.arg, P.VAR_POSITIONAL, P.empty))
    rows += [(a.arg, P.KEYWORD_ONLY, value(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg is not None:
        rows += options
    return rows


def code_parameters(heading):
    owner, _, name = heading.rpartition(".")
    target = getattr(getattr(dirwake_watch, owner), name) if owner else getattr(dirwake_watch, name)
    parameters = list(inspect.signature(target).parameters.values())
    if inspect.isfunction(target) and owner:
        del parameters[0]  # self
    return [(p.name, p.kind, p.default) for p in parameters]


def test_every_documented_signature_is_the_code_s():
    """help() and the reference give one set of parameters and defaults, the asynchronous
    helpers' options the Watcher's own."""
    signatures = documented_signatures()
    options = [
        row
        for row in documented_parameters(signatures["Watcher"], [])
        if row[1] is inspect.Parameter.KEYWORD_ONLY
    ]
    functions = {
        name for name in dirwake_watch.__all__ if inspect.isfunction(getattr(dirwake_watch, name))
    }
    methods = {
        "Watcher." + name
        for name, value in vars(Watcher).items()
        if not name.startswith("_") and inspect.isfunction(value)
    }
    assert functions | methods | {"Watcher", "Kind.names", "Kind.parse"} <= set(signatures)
    for heading, args in signatures.items():
        assert code_parameters(heading) == documented_parameters(args, options), heading

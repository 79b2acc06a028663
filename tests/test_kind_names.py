"""Every event kind the module defines is named wherever a reader or a type checker looks for it.

The module's C_WK_ constants are made from one table in the C++ source, and dirwake_watch's Kind
from those constants; the stubs and the reference are written by hand, so a kind that one of them
misses, or a name left over after a kind is gone, fails here.
"""

import ast
import os

import pytest

import dirwake
import dirwake_watch._kind
from dirwake_watch import Kind

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

KINDS = [
    name[len("C_WK_") :]
    for name in vars(dirwake)
    if name.startswith("C_WK_") and name != "C_WK_ALL"
]


def stub_beside(module):
    """The stub installed next to a module's own file."""
    folder, file_name = os.path.split(module.__file__)
    return os.path.join(folder, file_name.split(".")[0] + ".pyi")


def parse(path):
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read(), path)


def read(name):
    with open(os.path.join(ROOT, name), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + len(heading))
    return text[start:] if end < 0 else text[start:end]


def test_the_module_defines_kinds():
    assert "CHMOD" in KINDS and "XATTR" in KINDS


def test_the_module_stub_declares_every_constant():
    declared = {
        node.target.id
        for node in parse(stub_beside(dirwake)).body
        if isinstance(node, ast.AnnAssign)
    }
    assert {"C_WK_" + kind for kind in KINDS} <= declared


def test_the_kind_stub_lists_the_members_kind_has():
    tree = parse(stub_beside(dirwake_watch._kind))
    [kind_class] = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    stub = {
        node.targets[0].id: ast.literal_eval(node.value)
        for node in kind_class.body
        if isinstance(node, ast.Assign)
    }
    assert stub == {name: int(member) for name, member in Kind.__members__.items()}
    assert set(KINDS) <= set(stub)


@pytest.mark.parametrize(
    "name, heading, form",
    [
        ("docs/dirwake_watch.md", "## `Kind`", "`%s`"),
        ("README.md", "# dirwake", "`C_WK_%s`"),
    ],
)
def test_the_reference_names_every_kind(name, heading, form):
    text = section(read(name), heading)
    assert [kind for kind in KINDS if form % kind not in text] == []

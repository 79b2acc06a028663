"""Fixtures shared by the tests of dirwake_watch."""

import pytest


@pytest.fixture
def state(tmp_path):
    """Where a watcher keeps its tree's state, beside the tree."""
    return str(tmp_path / "tree.state")

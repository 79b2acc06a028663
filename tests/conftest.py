"""Fixtures shared by the project's tests."""

import gc
import os
import sys

import pytest

try:
    import dirwake_simdev
except ImportError:  # running from a checkout without the package installed
    sys.path.insert(
        0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")
    )
    import dirwake_simdev


def _fail_unless_loaded():
    if not dirwake_simdev.loaded():
        pytest.fail(
            "this test needs the simulated /dev/dirwake preloaded; run the tests as "
            "`python -m dirwake_simdev run -- python -m pytest ...`",
            pytrace=False,
        )


@pytest.fixture
def simdev():
    """The simulated /dev/dirwake's control module, reset before and after the test.

    The test fails (it is never skipped) when the process does not run under the device.
    """
    _fail_unless_loaded()
    # Earlier tests' garbage closes its descriptors now, not in the middle of this test.
    gc.collect()
    dirwake_simdev.reset()
    yield dirwake_simdev
    dirwake_simdev.reset()


@pytest.fixture(scope="module")
def simdev_loaded():
    """The device's control module, for property tests: each example resets the device itself,
    since hypothesis runs every example inside one call of the test."""
    _fail_unless_loaded()
    yield dirwake_simdev
    dirwake_simdev.reset()


@pytest.fixture
def watcher(simdev):
    """An open dirwake watcher on the simulated device, with its own opening cleared from the
    log, closed after the test."""
    import dirwake

    w = dirwake.CyDirwake()
    simdev.clear_log()
    yield w
    w.__del__()

"""A pytest plugin for watchdog's own tests: their helper makes its emitters from the module
globals Emitter and InotifyFullEmitter of tests/utils.py, which this points at dirwake's
(DIRWAKE_PROOF=watchdog leaves watchdog's own, for the baseline run)."""

import os
import sys


def pytest_configure(config):
    if os.environ.get("DIRWAKE_PROOF") == "watchdog":
        return
    # The same module object that tests/conftest.py imports as .utils (the sdist's tests/ is a
    # package, so pytest imports it from the sdist's root).
    sys.path.insert(0, str(config.rootpath))
    import tests.utils as utils

    from dirwake_watch.watchdog import DirwakeEmitter, DirwakeFullEmitter

    utils.Emitter = DirwakeEmitter
    utils.InotifyFullEmitter = DirwakeFullEmitter

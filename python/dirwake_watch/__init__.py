"""Watch directories for changes through dirwake, the way a Python program wants to.

from dirwake_watch import Watcher, Kind

with Watcher("/srv/data", kinds=Kind.WRITE | Kind.RENAME, recursive=True) as watcher:
    for event in watcher:
        print(event.kind, event.pid, event.path, event.prev_path)
"""

from typing import TYPE_CHECKING

from ._batch import Action, Batch, Change, fold
from ._event import Event
from ._filter import DEFAULT_EXCLUDE
from ._kind import Kind
from ._process import Process, process
from ._watcher import DEVICE, Watcher, awatch, awatch_batches

if TYPE_CHECKING:
    #: The version of dirwake this package was installed with (its distribution's metadata).
    __version__: str
else:

    def __getattr__(name):
        # Looked up on first use: reading the metadata would cost every import a fifth more.
        if name != "__version__":
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        from ._version import version

        globals()["__version__"] = found = version()
        return found


__all__ = [
    "Action",
    "Batch",
    "Change",
    "DEFAULT_EXCLUDE",
    "DEVICE",
    "Event",
    "Kind",
    "Process",
    "Watcher",
    "awatch",
    "awatch_batches",
    "fold",
    "process",
]

"""Watch directories for changes through dirwake, the way a Python program wants to.

from dirwake_watch import Watcher, Kind

with Watcher("/srv/data", kinds=Kind.WRITE | Kind.RENAME, recursive=True) as watcher:
    for event in watcher:
        print(event.kind, event.pid, event.path, event.prev_path)
"""

from ._batch import Action, Batch, Change, fold
from ._event import Event
from ._filter import DEFAULT_EXCLUDE
from ._kind import Kind
from ._process import Process, process
from ._watcher import DEVICE, Watcher, awatch, awatch_batches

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

from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from ._process import PidFilter

class Reader:
    def __init__(
        self,
        fd: int,
        error_type: type,
        ignore_open_close: bool,
        suffixes: Sequence[str],
        event_type: type,
        kind_type: Callable[[int], Any],
        overflow_event: Any,
        encoding: str,
        errors: str,
        watches: Dict[str, Any],
        roots: Dict[str, Any],
        patterns: Sequence[str],
        device: str,
        bits: Tuple[int, int, int],
        pids: Optional[PidFilter] = ...,
        flagged_type: Optional[Callable[[int], type]] = ...,
    ) -> None: ...
    def read(
        self,
        append: Callable[[Any], object],
        route: Optional[Callable[[Any, int], object]] = ...,
        resync: Optional[Callable[[], object]] = ...,
        marked: Optional[Set[str]] = ...,
        unchanging: int = ...,
        kinds: int = ...,
        follow: Optional[Callable[[Any, int], object]] = ...,
        names: Optional[Dict[int, Optional[str]]] = ...,
    ) -> Optional[OSError]: ...
    def close(self) -> None: ...

class Globs:
    def __init__(self, patterns: Sequence[str]) -> None: ...
    def match(self, relative: str) -> bool: ...

def fold_events(
    state: Any,
    events: List[Any],
    rules: Tuple[int, int, int, int, type, type, int],
    start: int,
) -> int: ...
def untrack(items: List[Any], type: type) -> None: ...

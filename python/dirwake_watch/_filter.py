"""Glob patterns that leave paths out."""

import fnmatch
import re
from typing import Callable, Iterable, List, Optional, Sequence, Tuple

_ANY_DEPTH = "**"

try:
    from ._native import Globs as _NativeGlobs
except ImportError:  # built without the package's native part: matched here
    _NativeGlobs = None  # type: ignore[assignment,misc]

#: What is left out where no exclude patterns are given: at least what watchfiles' default
#: filter leaves out, each a name at any depth with all it holds. Version control's
#: directories; Python's byte code, environments and tools' caches; JavaScript's packages;
#: editors' swap, backup, lock and safe-write files and IDE settings; the Finder's.
DEFAULT_EXCLUDE = (
    ".git",
    ".hg",
    ".svn",
    "__pycache__",
    "*.pyc",
    "*.pyo",
    "*.pyd",
    ".venv",
    "venv",
    ".tox",
    ".nox",
    ".mypy_cache",
    ".pytest_cache",
    ".hypothesis",
    ".ruff_cache",
    "node_modules",
    "*.sw?",
    "*~",
    ".#*",
    "4913",
    "*.___jb_???___",
    "flycheck_*",
    ".idea",
    ".DS_Store",
)
# One path component's test; None stands for "**", any number of components.
Segment = Optional[Callable[[str], object]]


def _segment(text: str) -> Segment:
    if text == _ANY_DEPTH:
        return None
    return re.compile(fnmatch.translate(text)).match


def _pattern(text: str) -> Tuple[Segment, ...]:
    """A pattern as its segments. Without a slash it names a component at any depth, and
    everything under it (``*.swp`` is ``**/*.swp/**``); with one it is anchored at the watched
    directory, and a trailing ``/`` or ``/**`` takes the directory itself and all it holds."""
    if not isinstance(text, str):
        raise TypeError("an exclude pattern must be a str, not %s" % type(text).__name__)
    if not text.strip("/"):
        raise ValueError("empty exclude pattern %r" % text)
    if "/" not in text:
        parts = [_ANY_DEPTH, text, _ANY_DEPTH]
    else:
        parts = [p for p in text.strip("/").split("/") if p]
        if text.endswith("/"):
            parts.append(_ANY_DEPTH)
    return tuple(_segment(p) for p in parts)


def _matches(segments: Sequence[Segment], parts: Sequence[str]) -> bool:
    if not segments:
        return not parts
    first, rest = segments[0], segments[1:]
    if first is None:
        return any(_matches(rest, parts[i:]) for i in range(len(parts) + 1))
    return bool(parts) and bool(first(parts[0])) and _matches(rest, parts[1:])


class Exclude:
    """A compiled list of glob patterns, tested against paths relative to a watched directory."""

    __slots__ = ("patterns", "_compiled", "_native")

    def __init__(self, patterns: Iterable[str]) -> None:
        if isinstance(patterns, (str, bytes)):
            raise TypeError(
                "exclude takes a list of glob patterns, not a %s: write [%r]"
                % (type(patterns).__name__, patterns)
            )
        self.patterns: List[str] = list(patterns)
        self._compiled = [_pattern(p) for p in self.patterns]
        self._native = _native_globs(self.patterns)

    def __bool__(self) -> bool:
        return bool(self._compiled)

    def match(self, relative: str) -> bool:
        """Whether the relative path (components joined by ``/``) is left out."""
        native = self._native
        if native is not None:
            return native.match(relative)
        parts = relative.split("/")
        return any(_matches(c, parts) for c in self._compiled)


def _native_globs(patterns: List[str]) -> Optional["_NativeGlobs"]:
    """The same patterns matched natively, when they can be (no character classes)."""
    if _NativeGlobs is None or not patterns:
        return None
    try:
        return _NativeGlobs(patterns)
    except ValueError:
        return None

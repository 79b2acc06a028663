# Types of the extension module, for type checkers; checked against the module by stubtest.
import struct as struct
from os.path import basename as basename, dirname as dirname
from select import select as select
from typing import (
    Any,
    Callable,
    Dict,
    Iterable,
    List,
    NoReturn,
    Optional,
    Protocol,
    Tuple,
    TypeVar,
    Union,
)

from typing_extensions import disjoint_base

_T = TypeVar("_T")
_Path = Union[bytes, bytearray]

class _EventSink(Protocol):
    def append(self, __event: CyFsNotifyEevent) -> object: ...

__author__: str
__email__: str
__pyx_capi__: Dict[str, object]

C_WK_ALL: int
C_WK_CHMOD: int
C_WK_CHOWN: int
C_WK_MKDIR: int
C_WK_RMDIR: int
C_WK_UNLINK: int
C_WK_SYMLINK: int
C_WK_LINK: int
C_WK_RENAME: int
C_WK_OPEN: int
C_WK_CLOSE: int
C_WK_READ: int
C_WK_WRITE: int
C_WK_TRUNCATE: int
C_WK_CHTIME: int
C_WK_XATTR: int
C_WKET_MASK: int
C_WKET_FILE: int
C_WKET_FILES: int
C_WKE_NOP: int
C_SZP_DIRWAKE_DEVICE: bytes
C_WKE_DEFAULT_MASK: int
C_WKET_DIR: int
C_WKET_OVERFLOW: int

def packobj(obj_type: Callable[..., _T], kwds: Any) -> _T: ...

@disjoint_base
class CyFsNotifyEevent:
    __dict__: Dict[str, Any]
    def __init__(
        self,
        wid: int = ...,
        mask: int = ...,
        prev_path: Optional[bytes] = ...,
        dir_path: Optional[bytes] = ...,
        file_name: Optional[bytes] = ...,
    ) -> None: ...
    @property
    def wid(self) -> int: ...
    @wid.setter
    def wid(self, value: int) -> None: ...
    @property
    def mask(self) -> int: ...
    @mask.setter
    def mask(self, value: int) -> None: ...
    @property
    def prev_path(self) -> Optional[bytes]: ...
    @prev_path.setter
    def prev_path(self, value: Optional[bytes]) -> None: ...
    @property
    def dir_path(self) -> Optional[bytes]: ...
    @dir_path.setter
    def dir_path(self, value: Optional[bytes]) -> None: ...
    @property
    def file_name(self) -> Optional[bytes]: ...
    @file_name.setter
    def file_name(self, value: Optional[bytes]) -> None: ...
    def __reduce__(self) -> Tuple[Callable[..., Any], Tuple[type, Dict[str, Any]]]: ...

class CyDirwakeEvent:
    wkSize: int
    wkMask: int
    wkPath: List[str]
    wkPid: int
    def __init__(self, size: int, mask: int, path: List[str], pid: int) -> None: ...

class CyDirwakeError(RuntimeError): ...

class CyDirwake:
    wk_fd: int
    _ignore_files: Any
    # Never defined by the module: add_watch reads it when called without a true mask.
    watch_mask: int
    @classmethod
    def test_dirwake(cls, path: _Path) -> bytes: ...
    def __init__(self, many: object = ..., exclude_file_pats: Iterable[str] = ...) -> None: ...
    def __del__(self) -> None: ...
    @property
    def exclude_file_pats(self) -> Any: ...
    @exclude_file_pats.setter
    def exclude_file_pats(self, val: Any) -> None: ...
    def check_watch(self, dir_path: _Path) -> None: ...
    def add_watch(self, dir_path: _Path, mask: Optional[int] = ...) -> None: ...
    def rm_watch(self, dir_path: _Path) -> None: ...
    def reset(self) -> None: ...
    def destroy_path_filter(self) -> None: ...
    def add_path_filter(self, dir_path: _Path) -> None: ...
    def remove_path_filter(self, dir_path: _Path) -> None: ...
    def recv_fs_dirwake_events(
        self,
        events_buf: _EventSink,
        timeout: Optional[float] = ...,
        ignore_open_close: object = ...,
    ) -> None: ...
    def get_dirwake_events(self, timeout: Optional[float] = ...) -> List[CyDirwakeEvent]: ...
    # Raises TypeError: a watcher owns its descriptor, so it is neither copied nor pickled.
    def __getstate__(self) -> NoReturn: ...

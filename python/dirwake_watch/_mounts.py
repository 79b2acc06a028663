"""The file system a path is on, as /proc/self/mountinfo tells it: to say so where it is one
whose files the kernel makes as they are read, which gives no events for their changes."""

import os
import re
from typing import Optional

MOUNTINFO = "/proc/self/mountinfo"

#: File systems whose files the kernel makes as they are read (process and kernel state,
#: control groups, debugging and security interfaces): what they show changes without any
#: event; only a process's own writes to them are seen.
KERNEL_MADE = frozenset(
    {
        "binfmt_misc",
        "bpf",
        "cgroup",
        "cgroup2",
        "configfs",
        "debugfs",
        "devpts",
        "efivarfs",
        "fusectl",
        "nsfs",
        "proc",
        "pstore",
        "securityfs",
        "selinuxfs",
        "sysfs",
        "tracefs",
    }
)

# mountinfo writes a space, tab, newline and backslash of a path as three octal digits.
_ESCAPE = re.compile(rb"\\([0-7]{3})")


def _unescape(field: bytes) -> bytes:
    return _ESCAPE.sub(lambda found: bytes([int(found.group(1), 8) & 0xFF]), field)


def _under(path: bytes, point: bytes) -> bool:
    return point == b"/" or path == point or path.startswith(point + b"/")


def file_system_type(path: str, mountinfo: str = MOUNTINFO) -> Optional[str]:
    """The type of the file system that path (its links resolved) is on: that of the mount
    with the longest mount point above it, the latest of those on one point; None where
    mountinfo cannot be read."""
    target = os.fsencode(os.path.realpath(path))
    try:
        with open(mountinfo, "rb") as file:
            lines = file.read().splitlines()
    except OSError:
        return None
    longest, found = -1, None
    for line in lines:
        # ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS
        fields = line.split(b" ")
        try:
            point = _unescape(fields[4])
            kind = fields[fields.index(b"-", 6) + 1]
        except (IndexError, ValueError):
            continue
        if len(point) >= longest and _under(target, point):
            longest, found = len(point), kind
    return None if found is None else os.fsdecode(found)


def kernel_made(path: str) -> Optional[str]:
    """The type of path's file system where it is one of KERNEL_MADE, else None."""
    kind = file_system_type(path)
    return kind if kind in KERNEL_MADE else None

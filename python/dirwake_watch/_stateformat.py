"""The state file's format: the bytes of kept trees, and back, with nothing of the file
taken on trust.

A file is a header and one body. The header is the magic, then little-endian the format
version (u32), the body's length (u64) and its CRC-32 (u32). The body is the trees one after
another, each in columns, so that reading one costs a few calls into C per column rather than
some per entry: a head (_ROOT), the root's path, each directory's counts of plain entries and
of links (u32 pairs), the names (each directory's path, then its plain entries' names, then
its links', all joined by NUL), the plain entries' records (56 bytes each), the links' record
lengths (u32 each) and the links' records (56 bytes and the target). Paths and names are kept
as file-system bytes, so that what os.fsdecode made of them comes back exactly.
"""

import operator
import os
import posixpath
import struct
import sys
import zlib
from itertools import chain, compress, repeat
from typing import Dict, List, Tuple

# One entry's status: mode, inode, device, link count, owner, group, size, mtime and ctime
# in ns (see _state.record); a link's target follows it.
RECORD = struct.Struct("<IQQIIIqqq")
RECORD_SIZE = RECORD.size
Listing = Dict[str, bytes]
Tree = Dict[str, Listing]
Roots = Dict[str, Tuple[bool, Tree]]

MAGIC = b"dirwake_watch state\n\0"
VERSION = 2
_PREFIX = struct.Struct("<%dsI" % len(MAGIC))  # magic, format version: alike in every version
_HEADER = struct.Struct("<%dsIQI" % len(MAGIC))  # ... then the body's length and checksum
# recursive, root path length, directories, names length, plain entries, links, links' bytes
_ROOT = struct.Struct("<7I")
_U32 = 4

# The high nibble of a record's second byte is the mode's file type; 0xA0 is a link's.
_TYPE_BYTE = operator.itemgetter(1)
_TYPE_NIBBLE = bytes(b & 0xF0 for b in range(256))
_LINK = b"\xa0"
_YES = b"\x01"
_IS_LINK = bytes(int(b & 0xF0 == 0xA0) for b in range(256))  # type byte -> 1 for a link
_FLIP = bytes((1, 0)) + bytes(254)
_NOT_NAMES = ("", ".", "..")


class StateFileError(ValueError):
    """A state file that cannot be used: damaged, not a state file, or for other trees."""


class _Damage(Exception):
    """What is wrong inside a body whose checksum matched."""


# -- writing --------------------------------------------------------------------------------


def encode(roots: Roots) -> bytes:
    """The whole file for roots: root -> (recursive, tree). Raises ValueError for what the
    file could not give back as it is (a name that is not a file name, a short record)."""
    try:
        body = b"".join(
            [_encode_root(root, recursive, tree) for root, (recursive, tree) in roots.items()]
        )
    except _Damage as exc:
        raise ValueError("the state cannot be kept: %s" % exc) from None
    return _HEADER.pack(MAGIC, VERSION, len(body), zlib.crc32(body)) + body


def _encode_root(root: str, recursive: bool, tree: Tree) -> bytes:
    plain, links, is_link = _split_records(tree)
    counts: List[int] = []
    names: List[str] = []
    at = 0
    for directory, listing in tree.items():
        names.append(directory)
        end = at + len(listing)
        link_count = is_link.count(_YES, at, end)
        if link_count:
            names.extend(compress(listing, is_link[at:end].translate(_FLIP)))
            names.extend(compress(listing, is_link[at:end]))
        else:
            names.extend(listing)
        counts += (len(listing) - link_count, link_count)
        at = end
    text = "\0".join(names)
    _check_names(text, len(names), tree)
    _check_root(root, recursive, tree)
    root_bytes = _to_bytes(root)
    names_bytes = _to_bytes(text)
    return b"".join(
        [
            _ROOT.pack(
                int(recursive),
                len(root_bytes),
                len(tree),
                len(names_bytes),
                len(plain) // RECORD_SIZE,
                len(links),
                sum(map(len, links)),
            ),
            root_bytes,
            struct.pack("<%dI" % len(counts), *counts),
            names_bytes,
            plain,
            struct.pack("<%dI" % len(links), *map(len, links)),
            b"".join(links),
        ]
    )


def _split_records(tree: Tree) -> Tuple[bytes, List[bytes], bytes]:
    """The records of the plain entries of tree, joined, and those of its links, each in the
    order of the directories and their entries; and a byte for each entry, 1 for a link.
    Told apart by their types, taken in C."""
    records = list(chain.from_iterable(map(dict.values, tree.values())))
    if records and min(map(len, records)) < RECORD_SIZE:
        raise _Damage("an entry has a record of fewer than %d bytes" % RECORD_SIZE)
    is_link = bytes(map(_TYPE_BYTE, records)).translate(_IS_LINK)
    plain = list(compress(records, is_link.translate(_FLIP)))
    joined = b"".join(plain)
    if len(joined) != RECORD_SIZE * len(plain):  # none is shorter: one is longer
        raise _Damage("an entry that is not a link has a target")
    return joined, list(compress(records, is_link)), is_link


def _to_bytes(text: str) -> bytes:
    """text, names joined by NUL, as the file system has them; only what os.fsdecode can
    give back."""
    try:
        raw = text.encode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())
    except UnicodeEncodeError as exc:
        raise _Damage(
            "%s is not a file name (%s)" % (_shown(_name_at(text, exc.start)), exc.reason)
        )
    if _to_text(raw) != text:
        unfaithful = next(name for name in text.split("\0") if _to_text(os.fsencode(name)) != name)
        raise _Damage("%s is not a name as the file system would give it back" % _shown(unfaithful))
    return raw


def _name_at(text: str, at: int) -> str:
    return text[text.rfind("\0", 0, at) + 1 :].partition("\0")[0]


# -- reading --------------------------------------------------------------------------------


def decode(data: bytes, path: str) -> Roots:
    """The trees of a state file's contents: root -> (recursive, tree). Raises
    StateFileError naming path for anything but a whole, well-formed file of this version."""
    if len(data) < _PREFIX.size or not data.startswith(MAGIC):
        raise StateFileError("%s is not a dirwake_watch state file" % path)
    version = _PREFIX.unpack_from(data)[1]
    if version != VERSION:
        raise StateFileError(
            "%s is a state file of format version %d, not %d: remove it to "
            "start afresh" % (path, version, VERSION)
        )
    if len(data) < _HEADER.size:
        raise StateFileError(
            "%s is damaged: its header is cut short; remove it to start afresh" % path
        )
    _, _, length, checksum = _HEADER.unpack_from(data)
    body = data[_HEADER.size :]
    if len(body) != length or zlib.crc32(body) != checksum:
        raise StateFileError(
            "%s is damaged (cut short or overwritten): its checksum does not "
            "match; remove it to start afresh" % path
        )
    try:
        return _decode_body(body)
    except _Damage as exc:
        raise StateFileError("%s is damaged: %s; remove it to start afresh" % (path, exc)) from None


def _decode_body(body: bytes) -> Roots:
    roots: Roots = {}
    at = 0
    while at < len(body):
        root, recursive, tree, at = _decode_root(body, at)
        if root in roots:
            raise _Damage("the tree of %s is kept twice" % _shown(root))
        roots[root] = recursive, tree
    return roots


class _Reader:
    """Takes columns off a body, each checked against what is left before it is read."""

    __slots__ = ("data", "at")

    def __init__(self, data: bytes, at: int) -> None:
        self.data, self.at = data, at

    def need(self, size: int, what: str) -> None:
        """Refuses what is said to be size bytes if fewer are left."""
        if size > len(self.data) - self.at:
            raise _Damage(
                "the file ends within %s (%d bytes wanted, %d left)"
                % (what, size, len(self.data) - self.at)
            )

    def take(self, size: int, what: str) -> int:
        """The offset of the next size bytes, which are then taken."""
        self.need(size, what)
        self.at += size
        return self.at - size

    def u32s(self, count: int, what: str) -> Tuple[int, ...]:
        at = self.take(count * _U32, what)
        return struct.unpack_from("<%dI" % count, self.data, at)

    def fixed(self, count: int, what: str) -> Tuple[bytes, ...]:
        """The next count whole records of entries that are not links."""
        at = self.take(count * RECORD_SIZE, what)
        return _cut("%ds" % RECORD_SIZE * count, self.data, at)

    def varied(self, sizes: Tuple[int, ...], what: str) -> Tuple[bytes, ...]:
        """The next records, of sizes (read from the file: their format is made only once
        the bytes they add up to are known to be there)."""
        at = self.take(sum(sizes), what)
        return _cut("".join(map("{}s".format, sizes)), self.data, at)


def _cut(sizes: str, data: bytes, at: int) -> Tuple[bytes, ...]:
    return struct.Struct("<" + sizes).unpack_from(data, at)


def _decode_root(body: bytes, at: int) -> Tuple[str, bool, Tree, int]:
    read = _Reader(body, at)
    head = _ROOT.unpack_from(body, read.take(_ROOT.size, "a tree's head"))
    recursive, root_size, directories, names_size, plain_count, link_count, link_size = head
    # Every name and record has bytes of its own in the columns: with their sizes checked
    # first, no count can make more of them than the file holds.
    read.need(
        root_size
        + 2 * _U32 * directories
        + names_size
        + RECORD_SIZE * plain_count
        + _U32 * link_count
        + link_size,
        "a tree's columns",
    )
    if recursive > 1:
        raise _Damage("a tree's recursion is %d, not 0 or 1" % recursive)
    at = read.take(root_size, "a root's path")
    root = _to_text(body[at : at + root_size])
    shown = _shown(root)
    counts = read.u32s(2 * directories, "the directories' counts of %s" % shown)
    plain_counts, link_counts = counts[0::2], counts[1::2]
    if sum(plain_counts) != plain_count or sum(link_counts) != link_count:
        raise _Damage("the directories of %s do not hold the entries it counts" % shown)
    text = _decode_names(read, names_size, directories + plain_count + link_count, shown)
    names = text.split("\0") if names_size else []
    plain, links = _decode_records(read, plain_count, link_count, link_size, shown)
    tree = _listings(names, plain_counts, link_counts, plain, links, root)
    _check_names(text, len(names), tree)
    _check_root(root, bool(recursive), tree)
    return root, bool(recursive), tree, read.at


def _decode_names(read: _Reader, size: int, count: int, shown: str) -> str:
    """The names column, count names joined by NUL, as text."""
    at = read.take(size, "the names of %s" % shown)
    text = _to_text(read.data[at : at + size])
    found = text.count("\0") + 1 if size else 0
    if found != count:
        raise _Damage("%s has %d names for %d directories and entries" % (shown, found, count))
    return text


def _decode_records(
    read: _Reader, plain_count: int, link_count: int, link_size: int, shown: str
) -> Tuple[Tuple[bytes, ...], Tuple[bytes, ...]]:
    """The plain entries' records and the links', each of its kind."""
    start = read.at
    plain = read.fixed(plain_count, "the entries of %s" % shown)
    if _has_link(read.data, start, read.at):
        raise _Damage("an entry of %s is a link kept without its target" % shown)
    sizes = read.u32s(link_count, "the links' lengths of %s" % shown)
    if sum(sizes) != link_size or (sizes and min(sizes) < RECORD_SIZE):
        raise _Damage("the links' lengths of %s do not add up" % shown)
    links = read.varied(sizes, "the links of %s" % shown)
    if bytes(map(_TYPE_BYTE, links)).translate(_TYPE_NIBBLE).count(_LINK) != len(links):
        raise _Damage("an entry of %s kept with a target is not a link" % shown)
    return plain, links


def _listings(
    names: List[str],
    plain_counts: Tuple[int, ...],
    link_counts: Tuple[int, ...],
    plain: Tuple[bytes, ...],
    links: Tuple[bytes, ...],
    root: str,
) -> Tree:
    tree: Tree = {}
    at = p = q = 0
    for m, k in zip(plain_counts, link_counts):
        records = plain[p : p + m] + links[q : q + k] if k else plain[p : p + m]
        listing = tree[names[at]] = dict(zip(names[at + 1 : at + 1 + m + k], records))
        if len(listing) != m + k:
            raise _Damage("a name is kept twice in %s" % _shown(names[at]))
        at += 1 + m + k
        p += m
        q += k
    if len(tree) != len(plain_counts):
        raise _Damage("a directory of %s is kept twice" % _shown(root))
    return tree


def _has_link(data: bytes, start: int, end: int) -> bool:
    """Whether one of the whole records from start to end of data is a link's."""
    return _LINK in data[start + 1 : end : RECORD_SIZE].translate(_TYPE_NIBBLE)


def _shown(text: str) -> str:
    """text for a message: quoted, escaped, and cut if long (it may be anything)."""
    return repr(text) if len(text) <= 80 else repr(text[:80]) + "..."


def _to_text(raw: bytes) -> str:
    """raw as os.fsdecode gives it: any bytes are a name, and come back as they were."""
    return raw.decode(sys.getfilesystemencoding(), sys.getfilesystemencodeerrors())


# -- what both sides check ------------------------------------------------------------------


def _check_root(root: str, recursive: bool, tree: Tree) -> None:
    """A root is an absolute, normalized path; its directories are below it, and only a
    recursive tree has any but the root. (Its paths hold no NUL: see _check_names.)"""
    if not root.startswith("/") or "\0" in root or posixpath.normpath(root) != root:
        raise _Damage("the root %s is not an absolute, normalized path" % _shown(root))
    below = [directory for directory in tree if directory != root]
    if below and not recursive:
        raise _Damage(
            "the tree of %s is not recursive but holds %s" % (_shown(root), _shown(below[0]))
        )
    prefix = root if root.endswith("/") else root + "/"
    if not _all_below(below, prefix):
        stray = next((d for d in below if not _is_below(d, prefix)), below[0])
        raise _Damage("%s is not a directory below %s" % (_shown(stray), _shown(root)))


def _is_below(directory: str, prefix: str) -> bool:
    return directory.startswith(prefix) and not any(
        part in _NOT_NAMES for part in directory[len(prefix) :].split("/")
    )


def _all_below(directories: List[str], prefix: str) -> bool:
    """Whether _is_below holds for each of directories, found in C: with every prefix cut
    to a '/', the paths joined make one path, of which no part may be empty, . or .."""
    if not all(map(str.startswith, directories, repeat(prefix))):
        return False
    joined = ("\0" + "\0".join(directories)).replace("\0" + prefix, "/") + "/"
    return "//" not in joined and "/./" not in joined and "/../" not in joined


def _check_names(text: str, count: int, tree: Tree) -> None:
    """text, count names joined by NUL (each directory's path, then its entries' names), has
    no empty name, none that is . or .., and no '/' but the directories' own: checked on the
    whole text at once, a directory's path being the only name that starts with '/'."""
    if text.count("\0") != max(count - 1, 0):
        raise _Damage("a name holds a NUL")
    if text.startswith("\0") or text.endswith("\0") or "\0\0" in text:
        raise _Damage("an entry's name is empty")
    if "\0.\0" in text or "\0..\0" in text or text.endswith(("\0.", "\0..")):
        raise _Damage("an entry is named . or ..")
    if text.count("/") != "".join(tree).count("/"):
        raise _Damage("an entry's name holds a '/'")

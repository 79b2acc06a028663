# The members of Kind as type checkers see them; at run time they come from the module's
# constants (_kind.py), and a test holds this list to those.
from ._kindbase import KindBase

class Kind(KindBase):
    CHMOD = 0x0001
    CHOWN = 0x0002
    MKDIR = 0x0004
    RMDIR = 0x0008
    UNLINK = 0x0010
    SYMLINK = 0x0020
    LINK = 0x0040
    RENAME = 0x0080
    OPEN = 0x0100
    CLOSE = 0x0200
    READ = 0x0400
    WRITE = 0x0800
    TRUNCATE = 0x1000
    CHTIME = 0x2000
    XATTR = 0x4000
    DIR = 0x40000000
    OVERFLOW = 0x80000000
    ALL = 0x7FFF
    DEFAULT = 0x79FF

# The members of Kind as type checkers see them; at run time they come from the module's
# constants (_kind.py), and a test holds this list to those.
from ._kindbase import KindBase

class Kind(KindBase):
    CHMOD = 0x0001  # mode (permission bits) changed
    CHOWN = 0x0002  # owner or group changed
    MKDIR = 0x0004  # directory created
    RMDIR = 0x0008  # directory removed
    UNLINK = 0x0010  # file removed
    SYMLINK = 0x0020  # symbolic link created
    LINK = 0x0040  # hard link created
    RENAME = 0x0080  # moved to a new name
    OPEN = 0x0100  # file opened
    CLOSE = 0x0200  # file closed
    READ = 0x0400  # file read
    WRITE = 0x0800  # file written
    TRUNCATE = 0x1000  # file truncated
    CHTIME = 0x2000  # time stamps changed
    XATTR = 0x4000  # extended attributes changed
    DIR = 0x40000000  # the path is a directory
    OVERFLOW = 0x80000000  # events were lost
    ALL = 0x7FFF  # every kind
    DEFAULT = 0x08FF  # what is watched unless told

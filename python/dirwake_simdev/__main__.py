"""python -m dirwake_simdev run [--mirror] -- COMMAND [ARGS...]
        run COMMAND with the simulated device; with --mirror, the device watches the
        directories COMMAND asks it to and reports their real changes (DIRWAKE_SIMDEV_MIRROR=1),
        with fanotify where it may (root), else inotify; DIRWAKE_SIMDEV_MIRROR_BACKEND=inotify
        chooses inotify
python -m dirwake_simdev libpath
        print the preload library's path
"""

import os
import sys

from . import MIRROR_ENV, library_path

USAGE = __doc__


def preload_value(lib, existing):
    """LD_PRELOAD with lib first and what was there kept after it."""
    # The loader splits LD_PRELOAD on both and knows no escape.
    if any(c in lib for c in " :"):
        raise ValueError(
            "the library path %r holds a space or a colon, which LD_PRELOAD "
            "can't carry; install or copy it elsewhere" % lib
        )
    kept = [p for p in existing.replace(" ", ":").split(":") if p and p != lib]
    return ":".join([lib] + kept)


def run(command, mirror=False):
    lib = library_path()
    if not os.path.isfile(lib):
        raise FileNotFoundError(
            "no simulated device library at %s (set DIRWAKE_SIMDEV_LIB to a build of it)" % lib
        )
    env = dict(os.environ, LD_PRELOAD=preload_value(lib, os.environ.get("LD_PRELOAD", "")))
    if mirror:
        env[MIRROR_ENV] = "1"
    os.execvpe(command[0], command, env)


def main(argv):
    if argv[:1] == ["libpath"] and len(argv) == 1:
        print(library_path())
        return 0
    if argv[:1] == ["run"]:
        mirror = argv[1:2] == ["--mirror"]
        command = argv[1 + mirror :]
        command = command[1:] if command[:1] == ["--"] else command
        if command:
            try:
                run(command, mirror)
            except (OSError, ValueError) as e:
                print("dirwake_simdev: %s" % e, file=sys.stderr)
                return 127 if isinstance(e, FileNotFoundError) else 126
    if argv[:1] in (["-h"], ["--help"]):
        print(USAGE, end="")
        return 0
    print(USAGE, end="", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

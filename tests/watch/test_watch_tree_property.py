"""Whatever the order of creations and renames in a recursive watch's tree, every entry that
exists is reported at least once under its current name: a property test against the real
tree, under the mirroring device (which reports the real changes).

The test runs this file as a child under `python -m dirwake_simdev run --mirror`.
DIRWAKE_PROPERTY_EXAMPLES sets the number of examples.
"""

import os
import subprocess
import sys
import tempfile

EXAMPLES = int(os.environ.get("DIRWAKE_PROPERTY_EXAMPLES", "100"))
NAMES = ["a", "b"]
SYNC = ".sync-"


def test_every_entry_is_reported_under_its_current_name():
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            os.path.abspath(__file__),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "examples: %d" % (EXAMPLES + 1) in done.stdout


class Model:
    """The entries the events told of, relative to the root, renames applied."""

    def __init__(self, root):
        self.root = root
        self.known = set()

    def _relative(self, path):
        if path is None or not path.startswith(self.root + "/"):
            return None
        return path[len(self.root) + 1 :]

    def _drop(self, name):
        self.known = {k for k in self.known if k != name and not k.startswith(name + "/")}

    def apply(self, event):
        from dirwake_watch import Kind

        name, prev = self._relative(event.path), self._relative(event.prev_path)
        if event.overflow:
            raise AssertionError("an overflow: the property does not apply")
        if name is None:
            return
        if event.kind & (Kind.RMDIR | Kind.UNLINK):
            self._drop(name)
            return
        if event.kind & Kind.RENAME and prev is not None:
            moved = {k for k in self.known if k == prev or k.startswith(prev + "/")}
            self._drop(prev)
            self.known |= {name + k[len(prev) :] for k in moved}
        self.known.add(name)


def existing(root):
    found = set()
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(top, name), root)
            if not name.startswith(SYNC):
                found.add(path)
    return found


def run_steps(steps):
    from dirwake_watch import Watcher

    with tempfile.TemporaryDirectory() as root:
        model = Model(root)
        with Watcher(root, recursive=True) as w:
            syncs = 0

            def sync():
                nonlocal syncs
                syncs += 1
                mark = os.path.join(root, SYNC + str(syncs))
                with open(mark, "w") as f:
                    f.write("x")
                for event in w.events(timeout=30):
                    model.apply(event)
                    if event.path == mark:
                        return
                raise AssertionError("the sync mark was not reported")

            for step in steps:
                do(root, step, sync)
            sync()
            missing = existing(root) - model.known
            assert not missing, "never reported: %s (steps %r)" % (sorted(missing), steps)


def do(root, step, sync):
    what = step[0]
    try:
        if what == "mkdir":
            os.makedirs(os.path.join(root, step[1]), exist_ok=True)
        elif what == "write":
            directory = os.path.join(root, step[1])
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, step[2]), "w") as f:
                f.write("x")
        elif what == "rename":
            src, dst = os.path.join(root, step[1]), os.path.join(root, step[2])
            if (
                os.path.isdir(src)
                and not os.path.exists(dst)
                and not (dst + "/").startswith(src + "/")
            ):
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                os.rename(src, dst)
        else:
            sync()
    except (FileExistsError, NotADirectoryError, FileNotFoundError):
        pass  # a step that does not fit the tree as it is: nothing happens


def main():
    from hypothesis import HealthCheck, example, given, settings, strategies as st

    path = st.lists(st.sampled_from(NAMES), min_size=1, max_size=3).map("/".join)
    # Reads are rarer than changes: what the tree must survive is many changes between two
    # reads, each read made when the changes before it are all done.
    changes = st.one_of(
        st.tuples(st.just("mkdir"), path),
        st.tuples(st.just("write"), path, st.sampled_from(["f", "g"])),
        st.tuples(st.just("rename"), path, path),
    )
    step = st.one_of(changes, changes, changes, st.tuples(st.just("read")))
    count = [0]

    @settings(
        max_examples=EXAMPLES, deadline=None, database=None, suppress_health_check=list(HealthCheck)
    )
    @given(st.lists(step, max_size=12))
    # mkdir a, read; mkdir -p a/b/c; echo > a/b/c/f; mv a b: all before the next read
    @example([("mkdir", "a"), ("read",), ("write", "a/b/c", "f"), ("rename", "a", "b")])
    def check(steps):
        count[0] += 1
        run_steps(steps)

    check()
    print("examples: %d" % min(count[0], EXAMPLES + 1))


if __name__ == "__main__":
    main()

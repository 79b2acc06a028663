"""python -m dirwake_simdev: run a command under the device, tell where the library is."""

import os
import subprocess
import sys

import pytest

import dirwake_simdev
from dirwake_simdev.__main__ import preload_value

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(dirwake_simdev.__file__)))


def cli_env(**changes):
    """This environment without the preload, so that only the command under test adds it."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [PACKAGE_ROOT, env.get("PYTHONPATH")]))
    env.update(changes)
    return {k: v for k, v in env.items() if v is not None}


def cli(*args, env=None):
    return subprocess.run(
        [sys.executable, "-m", "dirwake_simdev"] + list(args),
        env=env or cli_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


CHILD = """
import os, sys, dirwake_simdev as s
fd = os.open("/dev/dirwake", os.O_RDWR)
s.queue_block(b"hi")
print(s.loaded(), os.read(fd, 8).decode(), os.environ["LD_PRELOAD"])
sys.exit(3)
"""


def test_run_gives_the_command_the_device_and_keeps_its_exit_code():
    out = cli("run", "--", sys.executable, "-c", CHILD)
    assert out.returncode == 3, out.stderr
    assert out.stdout.split() == [b"True", b"hi", dirwake_simdev.library_path().encode()]


def test_run_puts_the_device_before_an_existing_preload():
    out = cli("run", "--", sys.executable, "-c", CHILD, env=cli_env(LD_PRELOAD="libm.so.6"))
    assert out.returncode == 3, out.stderr
    assert out.stdout.split()[2] == (dirwake_simdev.library_path() + ":libm.so.6").encode()


@pytest.mark.parametrize(
    "existing, expected",
    [
        ("", "/lib/sim.so"),
        ("a.so", "/lib/sim.so:a.so"),
        ("a.so b.so:c.so", "/lib/sim.so:a.so:b.so:c.so"),
        ("a.so:/lib/sim.so", "/lib/sim.so:a.so"),
    ],
)
def test_preload_value(existing, expected):
    assert preload_value("/lib/sim.so", existing) == expected


def test_a_library_path_ld_preload_cannot_carry_is_refused():
    with pytest.raises(ValueError):
        preload_value("/my libs/sim.so", "")


def installed_library():
    """The one library in the package's places: beside its modules, or in an editable install
    where the build put it."""
    [library] = [
        path
        for path in (
            os.path.join(os.path.abspath(place), "libdirwake_simdev.so")
            for place in dirwake_simdev.__path__
        )
        if os.path.exists(path)
    ]
    return library


def test_libpath_prints_the_library_beside_the_package_or_the_override(tmp_path):
    beside = installed_library()
    out = cli("libpath", env=cli_env(DIRWAKE_SIMDEV_LIB=None))
    assert (out.returncode, out.stdout.decode()) == (0, beside + "\n")
    override = str(tmp_path / "lib.so")
    out = cli("libpath", env=cli_env(DIRWAKE_SIMDEV_LIB=override))
    assert (out.returncode, out.stdout.decode()) == (0, override + "\n")


def test_the_library_is_looked_for_in_each_of_the_package_places(tmp_path, monkeypatch):
    # An editable install: the modules in the source tree, the built library elsewhere.
    sources, built = tmp_path / "sources", tmp_path / "built"
    sources.mkdir()
    built.mkdir()
    (built / "libdirwake_simdev.so").write_bytes(b"")
    monkeypatch.delenv(dirwake_simdev.LIBRARY_ENV, raising=False)
    monkeypatch.setattr(dirwake_simdev, "__path__", [str(sources), str(built)])
    assert dirwake_simdev.library_path() == str(built / "libdirwake_simdev.so")


def test_the_library_in_this_process_is_the_one_libpath_names(simdev):
    # Installed from a wheel, that is the copy the wheel put beside the package.
    with open("/proc/self/maps") as maps:
        mapped = {
            line.split()[-1] for line in maps if line.rstrip().endswith("/libdirwake_simdev.so")
        }
    assert mapped == {os.path.realpath(cli("libpath").stdout.decode().rstrip("\n"))}


@pytest.mark.parametrize(
    "args, code",
    [
        ((), 2),
        (("run",), 2),
        (("run", "--"), 2),
        (("frobnicate",), 2),
        (("run", "--", "/nonexistent/command"), 127),
    ],
)
def test_misuse_gets_usage_or_the_shells_exit_codes(args, code):
    out = cli(*args)
    assert out.returncode == code
    assert out.stderr


def test_run_without_the_library_says_where_it_looked(tmp_path):
    missing = str(tmp_path / "none.so")
    out = cli("run", "--", "true", env=cli_env(DIRWAKE_SIMDEV_LIB=missing))
    assert out.returncode == 127 and missing.encode() in out.stderr

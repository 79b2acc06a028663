"""Children that run under the simulated device in mirror mode, on real trees: with fanotify,
whose events carry pids (as root), or with inotify, whose events carry none."""

import json
import os
import subprocess
import sys

import pytest

import dirwake_simdev

BACKENDS = ["fanotify", "inotify"]


def env_for(backend):
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", dirwake_simdev.MIRROR_ENV, dirwake_simdev.MIRROR_BACKEND_ENV)
    }
    if backend == "inotify":
        env[dirwake_simdev.MIRROR_BACKEND_ENV] = "inotify"
    return env


def run(body, *args, backend="fanotify", timeout=60):
    """Runs body (Python, with report(value) to hand back JSON) under mirror mode; returns
    what it reported."""
    prelude = "import json, os, sys\ndef report(value): print(json.dumps(value), flush=True)\n"
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "dirwake_simdev",
            "run",
            "--mirror",
            "--",
            sys.executable,
            "-c",
            prelude + body,
        ]
        + [str(a) for a in args],
        env=env_for(backend),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        timeout=timeout,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


_probed = {}


def backend_or_skip(backend, tmp_path):
    """Skips where mirror mode cannot use the backend asked for (fanotify needs root)."""
    if backend not in _probed:
        _probed[backend] = run(
            "from dirwake_watch import Watcher\nimport dirwake_simdev\n"
            "with Watcher(sys.argv[1]):\n"
            "    report(dirwake_simdev.mirror_backend())\n",
            tmp_path,
            backend=backend,
        )
    if _probed[backend] != backend:
        pytest.skip(
            "mirror mode cannot watch with %s here (it chose %s)" % (backend, _probed[backend])
        )

"""The package's version: that of the installed distribution, or of the checkout it runs from."""

import os
import re
from importlib import metadata
from typing import Optional

DISTRIBUTION = "dirwake"
# Where neither is found (the package copied out of its tree): a version that sorts before
# every release, as PEP 440 reads it.
UNKNOWN = "0+unknown"
_SECTION = re.compile(r"\[\s*([^\]\s]+)\s*\]\s*(#.*)?")
_VERSION = re.compile(r'version\s*=\s*"([^"]+)"\s*(#.*)?')


def checkout_version(package_dir: str) -> Optional[str]:
    """The version the checkout's pyproject.toml gives its project, where package_dir is
    python/dirwake_watch of a checkout; None elsewhere."""
    path = os.path.join(package_dir, os.pardir, os.pardir, "pyproject.toml")
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read(1 << 16)
    except (OSError, ValueError):
        return None
    section = None
    for line in text.splitlines():
        header = _SECTION.fullmatch(line)
        if header is not None:
            section = header.group(1)
            continue
        found = _VERSION.fullmatch(line) if section == "project" else None
        if found is not None:
            return found.group(1)
    return None


def version() -> str:
    """The installed distribution's version; for a tree that is not installed, its
    checkout's."""
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return checkout_version(os.path.dirname(os.path.abspath(__file__))) or UNKNOWN

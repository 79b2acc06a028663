"""Real temporary trees for the tests that watch them, made from a list of names."""

import os


def tree(root, *paths):
    """Makes directories (ending in /), files (ten bytes each) and links (name -> target) under
    root, with the directories above each."""
    for path in paths:
        name, _, target = path.partition(" -> ")
        full = os.path.join(root, name)
        os.makedirs(os.path.dirname(full.rstrip("/")), exist_ok=True)
        if target:
            os.symlink(target, full)
        elif name.endswith("/"):
            os.makedirs(full, exist_ok=True)
        else:
            with open(full, "w") as f:
                f.write("0123456789")

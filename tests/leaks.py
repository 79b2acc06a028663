"""Leak checks in the style of CPython's regrtest -R: run an operation in a loop, let a few runs
warm up caches and free lists, then count what each further run leaves behind.

A run is CALLS calls of the operation. Counted after each run, with the cycle collector run
first: the interpreter's total reference count (debug interpreters only), its allocated memory
blocks and this process's open descriptors. As regrtest judges them, references leak when every
counted run grew them and descriptors when any run changed their number. Memory blocks leak when
every counted run grew them by half a block per call or more: the interpreter's own caches grow
in bursts of up to about a block per call for a couple of hundred calls, long after warm-up,
which eight runs outlast; a leaked object is a leaked reference already.
"""

import collections
import gc
import os
import sys

WARMUP = 4
RUNS = 8
CALLS = 50

Deltas = collections.namedtuple("Deltas", "refs blocks fds")
Deltas.__doc__ = (
    "What each counted run added: three tuples of RUNS numbers (refs are None "
    "without a debug interpreter)."
)

HAVE_REFCOUNT = hasattr(sys, "gettotalrefcount")


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def _counts():
    gc.collect()
    refs = sys.gettotalrefcount() if HAVE_REFCOUNT else 0
    return refs, sys.getallocatedblocks(), _open_descriptors()


def measure(operation, warmup=WARMUP, runs=RUNS, calls=CALLS):
    """Deltas of `operation` (called with no arguments)."""
    # Filled in place with ints from a pool made beforehand, as regrtest does, so that keeping
    # the figures adds no reference or block.
    refs, blocks, fds = [0] * runs, [0] * runs, [0] * runs
    pool = {v: v for v in range(-1000, 1000)}
    # Bound before the first count, so that binding them later adds no reference.
    i = delta = k = after = 0
    figures = refs
    before = _counts()
    for run in range(warmup + runs):
        for _ in range(calls):
            operation()
        after = _counts()
        if run >= warmup:
            i = run - warmup
            for figures, k in ((refs, 0), (blocks, 1), (fds, 2)):
                delta = after[k] - before[k]
                figures[i] = pool.get(delta, delta)
        before = after
    return Deltas(tuple(refs) if HAVE_REFCOUNT else None, tuple(blocks), tuple(fds))


def leaked(deltas, calls=CALLS):
    """The leaks `deltas` show, as text; empty when there is none."""
    found = []
    if deltas.refs is not None and all(v >= 1 for v in deltas.refs):
        found.append("references grew by %s" % list(deltas.refs))
    if all(2 * v >= calls for v in deltas.blocks):
        found.append("memory blocks grew by %s" % list(deltas.blocks))
    if any(deltas.fds):
        found.append("open descriptors changed by %s" % list(deltas.fds))
    return "; ".join(found)


def per_call(values, calls=CALLS):
    """The mean growth per call of a delta tuple."""
    return None if values is None else sum(values) / (len(values) * calls)

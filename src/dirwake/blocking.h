// Device operations that may block run without the interpreter lock, so that other threads go on
// meanwhile (one of them may be what unblocks it).
#pragma once

#include <Python.h>

#include <cerrno>

namespace dirwake {

// Runs `operation` (a device operation: no Python inside, an int result) without the
// interpreter lock. One interrupted by a signal (-EINTR) is retried once the signal handlers
// have run, as CPython's own I/O does (PEP 475); a handler's exception ends it: false with that
// exception set. Otherwise true with the operation's result in *result.
template <typename Operation>
bool run_blocking(Operation&& operation, int* result) noexcept {
    for (;;) {
        int ret;
        Py_BEGIN_ALLOW_THREADS
        ret = operation();
        Py_END_ALLOW_THREADS
        if (ret != -EINTR) {
            *result = ret;
            return true;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

}  // namespace dirwake

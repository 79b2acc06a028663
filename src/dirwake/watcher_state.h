// What a watcher holds that its attributes cannot show. wk_fd is an ordinary attribute that
// anyone may change, so it cannot tell whether the watcher still holds what it shows: the
// descriptor a watcher opened, and the number it closed, are recorded here. So are the records
// a reader took from the device but could not hand over, for the next call of either reader. A weak
// reference drops a watcher's record when the watcher goes, closing what it still held open
// (a subclass that overrides __del__ never runs the finaliser, for one).
#pragma once

#include <Python.h>

#include <cstddef>

#include "kept_runs.h"

namespace dirwake {

// Records `fd` as the descriptor `watcher` holds open. The one it held until then (another
// thread's __init__ may have opened it meanwhile) is no longer its own: *replaced is that
// number, for the caller to let go of, or -1. False with an exception set.
bool record_owned(PyObject* watcher, int fd, int* replaced) noexcept;
// Lets go of the number record_owned replaced: closed now, or by the last call still using it.
void let_go_of_replaced(PyObject* watcher, int fd) noexcept;
// Closes a descriptor, without the interpreter lock.
void close_descriptor(int fd) noexcept;
// Whether `watcher` holds `fd` open.
bool owns(PyObject* watcher, int fd) noexcept;
// Closes the descriptor `watcher` holds, if any, and remembers its number as closed.
void close_owned(PyObject* watcher) noexcept;
// Whether `fd` is the number `watcher` closed, no longer its own: using it would reach
// whatever file has the number now.
bool closed_by_watcher(PyObject* watcher, int fd) noexcept;
// The descriptor number wk_fd shows as an object: -1 for anything but an int in range.
int shown_descriptor(PyObject* fd_value) noexcept;
// closed_by_watcher for wk_fd as an object: false for anything but an int.
bool shows_closed_descriptor(PyObject* watcher, PyObject* fd_value) noexcept;

// Held, under the interpreter lock, by a call for as long as it uses the watcher's descriptor
// `fd` without the lock. A close meanwhile (another thread's __init__ or __del__) shows the
// watcher closed at once, but the number is let go only when the last such call is done: until
// then no other file can take it, and a request on its way cannot reach one. A number the
// watcher does not hold is not held.
class DescriptorUse {
public:
    DescriptorUse(PyObject* watcher, int fd) noexcept;
    ~DescriptorUse();
    DescriptorUse(const DescriptorUse&) = delete;
    DescriptorUse& operator=(const DescriptorUse&) = delete;

private:
    PyObject* watcher_ = nullptr;  // borrowed: the call holds the watcher
};

// What is kept for `watcher`, handed over (nothing: no runs).
Kept take_kept(PyObject* watcher) noexcept;
// Keeps `kept` for the next reader call on `watcher`, ahead of any kept meanwhile (another
// thread's call took its records from the device later). Leaves the exception being raised as
// it is.
void keep_ahead(PyObject* watcher, Kept&& kept) noexcept;

}  // namespace dirwake

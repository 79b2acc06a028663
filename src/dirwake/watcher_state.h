// What a watcher holds that its attributes cannot show. wk_fd is an ordinary attribute that
// anyone may change, so it cannot tell whether the watcher still holds what it shows: the
// descriptor a watcher opened, and the number it closed, are recorded here. So are the events
// get_dirwake_events took from the device but could not hand over, for its next call. A weak
// reference drops a watcher's record when the watcher goes, closing what it still held open
// (a subclass that overrides __del__ never runs the finaliser, for one).
#pragma once

#include <Python.h>

#include "pyref.h"

namespace dirwake {

// Records `fd` as the descriptor `watcher` holds open. False with an exception set.
bool record_owned(PyObject* watcher, int fd) noexcept;
// Whether `watcher` holds `fd` open.
bool owns(PyObject* watcher, int fd) noexcept;
// Closes the descriptor `watcher` holds, if any, and remembers its number as closed.
void close_owned(PyObject* watcher) noexcept;
// Whether `fd` is the number `watcher` closed, no longer its own: using it would reach
// whatever file has the number now.
bool closed_by_watcher(PyObject* watcher, int fd) noexcept;
// The same for wk_fd as an object: false for anything but an int.
bool shows_closed_descriptor(PyObject* watcher, PyObject* fd_value) noexcept;

// The events kept for `watcher`, handed over (an empty handle when there are none).
Ref take_kept_events(PyObject* watcher) noexcept;
// Keeps `events`, a list, for the next get_dirwake_events of `watcher`, after any kept
// meanwhile. An empty list is not kept. Leaves the exception being raised as it is.
void keep_events(PyObject* watcher, PyObject* events) noexcept;

}  // namespace dirwake

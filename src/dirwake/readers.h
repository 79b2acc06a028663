// The two event readers of CyDirwake, recv_fs_dirwake_events and get_dirwake_events, on the
// read cycle of read_cycle.h, waiting with the module's select.
#pragma once

#include <Python.h>

namespace dirwake {

// recv_fs_dirwake_events(self, events_buf, timeout, ignore_open_close), arguments bound.
PyObject* recv_fs_dirwake_events(PyObject* const* args) noexcept;
// get_dirwake_events(self, timeout), arguments bound.
PyObject* get_dirwake_events(PyObject* const* args) noexcept;

// Remembers os.path's dirname and basename as bound at import: while the module's globals
// still hold them, the event reader computes their results itself.
void remember_standard_functions(PyObject* dirname, PyObject* basename) noexcept;

}  // namespace dirwake

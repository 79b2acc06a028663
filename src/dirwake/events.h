// The module's event objects: CyFsNotifyEevent, the record the watcher hands out for each
// kernel event, the methods of the plain CyDirwakeEvent class and packobj, the function that
// CyFsNotifyEevent's pickled form calls to rebuild an instance.
#pragma once

#include <Python.h>

#include <cstdint>

#include "nativefunc.h"

namespace dirwake {

// Readies the CyFsNotifyEevent type; 0 on success, -1 with an exception set. Safe to repeat.
int ready_fs_event_type() noexcept;

// The CyFsNotifyEevent type (borrowed; static, valid once ready_fs_event_type succeeded).
PyTypeObject* fs_event_type() noexcept;

// A new CyFsNotifyEevent as CyFsNotifyEevent() followed by storing the five fields would give,
// made without argument parsing, for the event reader. The three paths are borrowed references,
// each an exact bytes or None (not checked). New reference, or nullptr with an exception set.
PyObject* new_fs_event(uint32_t wid, uint32_t mask, PyObject* prev_path, PyObject* dir_path,
                       PyObject* file_name) noexcept;

// CyDirwakeEvent's __init__(self, size, mask, path, pid), __repr__(self) and __str__(self).
// Remembers CyDirwakeEvent as made at import (strong references, kept for the process).
void remember_plain_event_class(PyObject* cls) noexcept;

// Whether cls is CyDirwakeEvent unchanged since import: then making an instance of it runs no
// code but the module's.
bool is_pristine_plain_class(PyObject* cls) noexcept;

// cls(size, mask, path, pid). While cls is CyDirwakeEvent unchanged since import, the instance
// is built directly, as its __init__ would fill it. New reference, or nullptr with an exception.
PyObject* new_plain_event(PyObject* cls, PyObject* size, PyObject* mask, PyObject* path,
                          PyObject* pid) noexcept;

extern const FunctionSpec kPlainEventInit;
extern const FunctionSpec kPlainEventRepr;
extern const FunctionSpec kPlainEventStr;

// packobj(obj_type, kwds): obj_type(**kwds) on a copy of kwds. METH_FASTCALL | METH_KEYWORDS,
// for PyCFunction_NewEx with the module's name.
extern PyMethodDef kPackObjMethod;

}  // namespace dirwake

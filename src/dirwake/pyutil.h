// Shared helpers for the Python-facing files: integer conversions with the module's error texts,
// module-global look-ups and raising the module's exception.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "pyref.h"

namespace dirwake {

// Interned attribute and global names, made once at import.
struct Names {
    PyObject* module_name;
    PyObject* wk_fd;
    PyObject* ignore_files;
    PyObject* watch_mask;
    PyObject* append;
    PyObject* encode;
    PyObject* endswith;
    PyObject* select;
    PyObject* dirname;
    PyObject* basename;
    PyObject* C_WKET_DIR;
    PyObject* C_WKET_OVERFLOW;
    PyObject* CyDirwakeError;
    PyObject* CyDirwakeEvent;
    PyObject* packobj;
    PyObject* wkSize;
    PyObject* wkMask;
    PyObject* wkPath;
    PyObject* wkPid;
};
extern Names names;
int init_names() noexcept;

// The module's namespace (borrowed; lives as long as the process once the module is imported).
PyObject* module_globals() noexcept;

// Looks `name` up in the module's namespace, then in the builtins, as a global name in the
// module's own code would be; NameError when it is in neither. New reference.
Ref lookup_global(PyObject* name) noexcept;

// Calls the module's CyDirwakeError, as it is bound at this moment, with `message` and raises
// the result. Always returns nullptr.
PyObject* raise_dirwake_error(PyObject* message) noexcept;

// format % (values...), as Python's % formats a str.
Ref percent_format(const char* format, std::initializer_list<PyObject*> values) noexcept;
// format.format(values...), as Python's str.format.
Ref brace_format(const char* format, std::initializer_list<PyObject*> values) noexcept;

// Conversions of Python integers; `overflow_message` is the OverflowError text for a value
// outside 32 signed bits.
constexpr char kInt32Overflow[] = "value too large to convert to int32_t";
bool as_int32(PyObject* obj, int32_t* out, const char* overflow_message = kInt32Overflow) noexcept;
bool as_uint32(PyObject* obj, uint32_t* out) noexcept;

// The watcher's wk_fd as a signed 32-bit descriptor, as the device operations take it.
bool watcher_fd(PyObject* self, int32_t* fd) noexcept;

}  // namespace dirwake

// The module's own function type: native code that binds to instances like a Python function
// (a descriptor), shows __name__, __qualname__, __module__, __doc__ and __defaults__, binds its
// arguments with CPython's standard TypeError texts and tells inspect.signature its parameters.
#pragma once

#include <Python.h>

#include "pyref.h"

namespace dirwake {

// Every parameter is positional-or-keyword; the implementation gets them all bound, in order.
constexpr int kMaxParams = 5;
using NativeImpl = PyObject* (*)(PyObject* const* args) noexcept;

struct Signature {
    const char* name;           // shown in argument errors
    const char* const* params;  // parameter names, nparams of them
    int nparams;
};

// Binds positional arguments and keyword names (vectorcall convention) to `out`, filling
// missing trailing parameters from `defaults` (a tuple or nullptr). Returns false with the
// standard TypeError set. `out` holds borrowed references.
bool bind_arguments(const Signature& sig, PyObject* defaults, PyObject* const* args, size_t nargs,
                    PyObject* kwnames, PyObject** out) noexcept;

struct FunctionSpec {
    Signature sig;
    const char* doc;  // nullptr for none
    NativeImpl impl;
};

// A new function object for a method of the class `class_name`, whose __qualname__ is the class
// name, a point and the name; `defaults` is a tuple or nullptr (borrowed).
Ref new_function(const FunctionSpec& spec, const char* class_name, PyObject* module_name,
                 PyObject* defaults) noexcept;

int ready_function_type() noexcept;

}  // namespace dirwake

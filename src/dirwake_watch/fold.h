// The batches' fold loop, natively (fold.cpp).
#pragma once

#include <Python.h>

namespace dirwake_watch {

// Adds fold_events to the module; -1 with an exception set on failure.
int add_fold_functions(PyObject* module) noexcept;

}  // namespace dirwake_watch

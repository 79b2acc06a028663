/*
 * Shared helpers for the module's Python-facing code: interned names, lookup of module globals,
 * raising the module's error, text formatting and checked integer conversion. init_names has to
 * succeed first, since lookups such as those in raise_dirwake_error and watcher_fd use the shared
 * names table. Failures are reported the CPython way, as an empty Ref, false, -1 or nullptr with
 * an exception set. Both integer conversions go through long_long_value and then apply their own
 * range.
 */
#include "pyutil.h"

namespace dirwake {

// Filled by init_names; the references are held for the whole process and not released.
Names names;

int init_names() noexcept {
    struct Entry {
        PyObject** slot;
        const char* text;
    };
    const Entry entries[] = {
        {&names.module_name, "dirwake"},
        {&names.wk_fd, "wk_fd"},
        {&names.ignore_files, "_ignore_files"},
        {&names.watch_mask, "watch_mask"},
        {&names.append, "append"},
        {&names.encode, "encode"},
        {&names.endswith, "endswith"},
        {&names.select, "select"},
        {&names.dirname, "dirname"},
        {&names.basename, "basename"},
        {&names.C_WKET_DIR, "C_WKET_DIR"},
        {&names.C_WKET_OVERFLOW, "C_WKET_OVERFLOW"},
        {&names.CyDirwakeError, "CyDirwakeError"},
        {&names.CyDirwakeEvent, "CyDirwakeEvent"},
        {&names.packobj, "packobj"},
        {&names.wkSize, "wkSize"},
        {&names.wkMask, "wkMask"},
        {&names.wkPath, "wkPath"},
        {&names.wkPid, "wkPid"},
    };
    // Only empty slots are filled, so a second call does not leak references, and a call after a
    // failure carries on where the earlier one stopped.
    for (const Entry& entry : entries) {
        if (*entry.slot == nullptr) {
            *entry.slot = PyUnicode_InternFromString(entry.text);
            if (*entry.slot == nullptr) {
                return -1;
            }
        }
    }
    return 0;
}

// Follows Python's own order for a global name: the module's dict, then builtins, then NameError.
// An error raised by the lookup itself, for instance in a key comparison, is passed on and not
// replaced by NameError.
Ref lookup_global(PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(module_globals(), name);
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    // The dict lends its value and may change later, so the caller gets a reference of its own. A
    // null value gives an empty Ref.
    return Ref::new_reference(value);
}

// The result is nullptr on each path, so a caller can return it directly. The class is looked up
// at the time of the call, so rebinding CyDirwakeError in the module's globals changes what is
// raised.
PyObject* raise_dirwake_error(PyObject* message) noexcept {
    Ref error_class = lookup_global(names.CyDirwakeError);
    if (!error_class) {
        return nullptr;
    }
    Ref error = Ref::steal(PyObject_CallOneArg(error_class.get(), message));
    if (!error) {
        return nullptr;
    }
    // Calling whatever the name is bound to may give any object, and only an exception instance
    // can be raised.
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    // The type comes from the instance made, which need not be of the class that was called.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

namespace {

Ref tuple_of(std::initializer_list<PyObject*> values) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple) {
        return Ref();
    }
    Py_ssize_t i = 0;
    for (PyObject* value : values) {
        // PyTuple_SET_ITEM steals a reference while the values are borrowed, hence the increment.
        // None of the values may be null.
        Py_INCREF(value);
        PyTuple_SET_ITEM(tuple.get(), i++, value);
    }
    return tuple;
}

}  // namespace

// The values go in as a tuple even when there is just one, so a value that is itself a tuple fills
// a single placeholder instead of being spread over several.
Ref percent_format(const char* format, std::initializer_list<PyObject*> values) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(format));
    Ref args = tuple_of(values);
    return text && args ? Ref::steal(PyUnicode_Format(text.get(), args.get())) : Ref();
}

Ref brace_format(const char* format, std::initializer_list<PyObject*> values) noexcept {
    Ref text = Ref::steal(PyUnicode_FromString(format));
    Ref method = text ? Ref::steal(PyObject_GetAttrString(text.get(), "format")) : Ref();
    Ref args = tuple_of(values);
    return method && args ? Ref::steal(PyObject_Call(method.get(), args.get(), nullptr)) : Ref();
}

namespace {

// An int for `obj`: itself when it is one, else what its __index__ gives.
Ref integer_value(PyObject* obj) noexcept {
    // Subclasses of int, bool among them, pass through unchanged.
    if (PyLong_Check(obj)) {
        return Ref::new_reference(obj);
    }
    if (Py_TYPE(obj)->tp_as_number == nullptr || Py_TYPE(obj)->tp_as_number->nb_index == nullptr) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return Ref();
    }
    return Ref::steal(PyNumber_Index(obj));
}

}  // namespace

namespace {

// The integer value of obj as a long long, with PyLong_AsLongLongAndOverflow's overflow flag.
bool long_long_value(PyObject* obj, long long* v, int* overflow) noexcept {
    Ref value = integer_value(obj);
    if (!value) {
        return false;
    }
    *v = PyLong_AsLongLongAndOverflow(value.get(), overflow);
    // -1 is also a legitimate value, so only a pending exception means failure. An integer beyond
    // long long still returns true, with v at -1 and the sign of the excess in overflow; callers
    // must look at overflow before trusting v.
    return !(*v == -1 && PyErr_Occurred());
}

}  // namespace

bool as_int32(PyObject* obj, int32_t* out, const char* overflow_message) noexcept {
    long long v = 0;
    int overflow = 0;
    if (!long_long_value(obj, &v, &overflow)) {
        return false;
    }
    // 2147483648 fits a long long and is stopped by the range test; 2**70 does not, and is stopped
    // by the flag. `out` is written only on success.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, overflow_message);
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool as_uint32(PyObject* obj, uint32_t* out) noexcept {
    long long v = 0;
    int overflow = 0;
    if (!long_long_value(obj, &v, &overflow)) {
        return false;
    }
    // v counts only when overflow is 0: for 2**70 it is -1, and testing it alone would report a
    // huge positive number as negative.
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
        return false;
    }
    // 4294967295 is the largest value accepted; 4294967296 fails the comparison and 2**70 the
    // flag.
    if (overflow > 0 || v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint32_t");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

bool watcher_fd(PyObject* self, int32_t* fd) noexcept {
    // The descriptor is read from the attribute at each call, which can run Python code if a class
    // overrides the lookup. A missing attribute, a non-integer or a value outside int32 gives
    // false with the exception set.
    Ref value = Ref::steal(PyObject_GetAttr(self, names.wk_fd));
    return value && as_int32(value.get(), fd);
}

}  // namespace dirwake

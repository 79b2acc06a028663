#include "nativefunc.h"

#include <cstddef>

namespace dirwake {

namespace {

// With 5 parameters and 1 default (nmin 4, nmax 5), 6 given reads "at most 5 positional arguments
// (6 given)" and 2 given reads "at least 4". Without defaults the two limits meet and the word
// becomes "exactly".
void raise_argument_count(const Signature& sig, int nmin, int nmax, Py_ssize_t given) noexcept {
    const char* more_or_less = given < nmin ? "at least" : "at most";
    Py_ssize_t expected = given < nmin ? nmin : nmax;
    if (nmin == nmax) {
        more_or_less = "exactly";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, more_or_less, expected, expected == 1 ? "" : "s", given);
}

// Compares text rather than identity, so a keyword need not be interned. The key must already be
// known to be a str; -1 means no such parameter, with no exception set.
int parameter_index(const Signature& sig, PyObject* key) noexcept {
    for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
            return i;
        }
    }
    return -1;
}

bool bind_keywords(const Signature& sig, PyObject* const* values, PyObject* kwnames, size_t nargs,
                   PyObject** out) noexcept {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
            return false;
        }
        int idx = parameter_index(sig, key);
        if (idx < 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        // A filled slot means the parameter came by position or by an earlier keyword. This test
        // works only because defaults have not been filled in yet.
        if (out[idx] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         sig.name, key);
            return false;
        }
        // In the vectorcall layout keyword values follow the positional ones: with nargs 2, the
        // value of the first keyword is values[2].
        out[idx] = values[nargs + static_cast<size_t>(k)];
    }
    return true;
}

}  // namespace

// Works in three passes whose order matters: positionals, then keywords, then defaults for what is
// still empty. `out` needs room for sig.nparams entries, and its pointers last only as long as the
// caller's arguments and the defaults tuple do.
bool bind_arguments(const Signature& sig, PyObject* defaults, PyObject* const* args, size_t nargs,
                    PyObject* kwnames, PyObject** out) noexcept {
    const int nmax = sig.nparams;
    const int ndefaults = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
    const int nmin = nmax - ndefaults;
    if (nargs > static_cast<size_t>(nmax)) {
        raise_argument_count(sig, nmin, nmax, static_cast<Py_ssize_t>(nargs));
        return false;
    }
    // A null slot marks a parameter not yet given; the keyword and default passes both rely on it.
    for (int i = 0; i < nmax; ++i) {
        out[i] = static_cast<size_t>(i) < nargs ? args[i] : nullptr;
    }
    if (kwnames != nullptr && !bind_keywords(sig, args, kwnames, nargs, out)) {
        return false;
    }
    for (int i = 0; i < nmax; ++i) {
        if (out[i] != nullptr) {
            continue;
        }
        // The count reported is the index of the first empty required parameter, not the number of
        // arguments passed: if parameter 0 is missing and parameter 1 came by keyword, the text
        // says 0 given.
        if (i < nmin) {
            raise_argument_count(sig, nmin, nmax, i);
            return false;
        }
        // Defaults belong to the last parameters: with 5 parameters and 2 defaults nmin is 3, so
        // parameter 4 takes defaults item 1.
        out[i] = PyTuple_GET_ITEM(defaults, i - nmin);
    }
    return true;
}

namespace {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned: a plain pointer to the FunctionSpec given to new_function.
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;  // tuple or nullptr
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

NativeFunction* as_function(PyObject* self) noexcept {
    return reinterpret_cast<NativeFunction*>(self);
}

// Each call of the function object ends up here, tp_call included, since PyVectorcall_Call
// forwards to the vectorcall field.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) noexcept {
    NativeFunction* func = as_function(self);
    const Signature& sig = func->spec->sig;
    // nargsf may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit besides the count, so it must
    // not be used as a number directly.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    // With each parameter given by position the caller's array already has the order impl expects,
    // so it is passed on without copying.
    if (kwnames == nullptr && nargs == static_cast<size_t>(sig.nparams)) {
        return func->spec->impl(args);
    }
    // Sized for kMaxParams, so a spec with more parameters than that would write past the end.
    PyObject* bound[kMaxParams];
    if (!bind_arguments(sig, func->defaults, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return func->spec->impl(bound);
}

// Like a Python function: reached through an instance it becomes a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    // Reached through the class there is no instance to bind, and the function itself is returned.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Reports just the fields that could take part in a reference cycle; the name strings refer to no
// other objects. What is visited here must match what function_clear drops.
int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    NativeFunction* func = as_function(self);
    Py_VISIT(func->defaults);
    Py_VISIT(func->doc);
    return 0;
}

// Can run on a function that is still reachable, which is why the getters accept a null doc or
// defaults. Py_CLEAR empties the field before the decref, so code run by that decref does not meet
// a dangling pointer.
int function_clear(PyObject* self) noexcept {
    NativeFunction* func = as_function(self);
    Py_CLEAR(func->defaults);
    Py_CLEAR(func->doc);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    NativeFunction* func = as_function(self);
    // Untracking comes first, so that a collection started by one of the decrefs below does not
    // traverse a half-emptied object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_XDECREF(func->name);
    Py_XDECREF(func->qualname);
    Py_XDECREF(func->module);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Gives the getters a new reference and turns an empty field into None.
PyObject* new_or_none(PyObject* obj) noexcept {
    PyObject* result = obj ? obj : Py_None;
    Py_INCREF(result);
    return result;
}

PyObject* get_name(PyObject* self, void*) noexcept { return new_or_none(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->module);
}
PyObject* get_doc(PyObject* self, void*) noexcept { return new_or_none(as_function(self)->doc); }
PyObject* get_defaults(PyObject* self, void*) noexcept {
    return new_or_none(as_function(self)->defaults);
}

// Calls parameter_class(name, kind), adding default= only when there is one; leaving it out is how
// inspect.Parameter marks a required parameter. On failure the result is empty with the exception
// set.
Ref new_parameter(PyObject* parameter_class, PyObject* kind, const char* name,
                  PyObject* default_value) noexcept {
    Ref args = Ref::steal(Py_BuildValue("(sO)", name, kind));
    if (!args) {
        return Ref();
    }
    Ref kwargs;
    if (default_value != nullptr) {
        kwargs = Ref::steal(Py_BuildValue("{sO}", "default", default_value));
        if (!kwargs) {
            return Ref();
        }
    }
    return Ref::steal(PyObject_Call(parameter_class, args.get(), kwargs.get()));
}

// What inspect.signature shows: every parameter positional-or-keyword, defaults at the end.
PyObject* get_signature(PyObject* self, void*) noexcept {
    // The signature is built anew at each access, so inspect is imported only when somebody asks
    // for it.
    NativeFunction* func = as_function(self);
    const Signature& sig = func->spec->sig;
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    Ref parameter_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_class) {
        return nullptr;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
    Ref params = Ref::steal(PyList_New(0));
    if (!kind || !params) {
        return nullptr;
    }
    const int ndefaults = func->defaults ? static_cast<int>(PyTuple_GET_SIZE(func->defaults)) : 0;
    // Without defaults this equals nparams, so the loop never indexes the null tuple. With 5
    // parameters and 1 default it is 4, and parameter 4 gets item 0.
    const int first_default = sig.nparams - ndefaults;
    for (int i = 0; i < sig.nparams; ++i) {
        PyObject* default_value =
            i >= first_default ? PyTuple_GET_ITEM(func->defaults, i - first_default) : nullptr;
        Ref param = new_parameter(parameter_class.get(), kind.get(), sig.params[i], default_value);
        if (!param || PyList_Append(params.get(), param.get()) < 0) {
            return nullptr;
        }
    }
    return PyObject_CallMethod(inspect.get(), "Signature", "O", params.get());
}

// Pickled by reference, as Python functions are.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    // A string returned from __reduce__ tells pickle to store a global name, here the dotted class
    // and method name looked up in the function's module. Unpickling then finds the existing
    // function instead of building one.
    return new_or_none(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int ready_function_type() noexcept {
    // A repeated call returns here, leaving the slots of a type already in use untouched.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    FunctionType.tp_name = "dirwake.native_function";
    FunctionType.tp_basicsize = sizeof(NativeFunction);
    // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call a method with the instance put in
    // front of the arguments, without making a bound method. That is valid only while
    // function_descr_get binds the same way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    return PyType_Ready(&FunctionType);
}

Ref new_function(const FunctionSpec& spec, const char* class_name, PyObject* module_name,
                 PyObject* defaults) noexcept {
    // The strings are made before the object, so a failure here leaves no partly filled function
    // to tear down.
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.sig.name));
    Ref qual = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, spec.sig.name));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::new_reference(Py_None);
    if (!name || !qual || !doc) {
        return Ref();
    }
    // The memory comes back with the fields below uninitialised; each must be set before the
    // object is tracked, because the collector may traverse it from then on.
    NativeFunction* func = PyObject_GC_New(NativeFunction, &FunctionType);
    if (func == nullptr) {
        return Ref();
    }
    func->vectorcall = function_vectorcall;
    func->spec = &spec;
    func->name = name.release();
    func->qualname = qual.release();
    Py_INCREF(module_name);
    func->module = module_name;
    func->doc = doc.release();
    Py_XINCREF(defaults);
    func->defaults = defaults;
    PyObject_GC_Track(func);
    return Ref::steal(reinterpret_cast<PyObject*>(func));
}

}  // namespace dirwake

// Owning handle for a new reference, and the rules the module keeps for references:
// - A new reference is a Ref from the call that makes it (Ref::steal), or from a borrowed one
//   that must be kept (Ref::new_reference), until it is handed on with release(): straight into
//   a call that steals it (PyList_SET_ITEM, PyTuple_SET_ITEM) or as a result to CPython. A
//   function returning a new reference returns PyObject* and says so; Refs are for what it holds.
// - A borrowed reference (an argument, PyDict_GetItem*, PyTuple_GET_ITEM, a Ref's get()) stays
//   a raw PyObject*, and only while its owner surely keeps it: before anything that can run
//   Python code (a call, a decref, an allocation, which may collect) while the owner can change
//   (a dict, a list, an attribute), take a Ref of it.
// - An owned reference stays raw only as a field of one of the module's objects (released in
//   its tp_clear or tp_dealloc), as a reference held for the whole process (set once, never
//   released), or as PyErr_Fetch's three when PyErr_Restore takes them back in the same
//   function.
// - No Ref lives in anything destroyed at exit: a static object's destructor runs after the
//   interpreter has finalised, so a process-wide table of Refs is never destroyed.
#pragma once

#include <Python.h>

namespace dirwake {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a reference the caller owns (the result of a call that returns a new one).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Adds a reference of its own to a borrowed object.
    static Ref new_reference(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference to CPython; the handle is empty afterwards.
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace dirwake

// The cyclic collector held off while a reader makes a block's events with nothing but its own
// code running between them. The events are all alive in what the reader hands back, so a
// collection in the middle finds nothing of them to free, and each one moves the block's young
// objects a generation on, to be traversed again by the older collections. Held off, the
// allocations' collection runs once, at the first allocation after the resume, as from 3.12 on
// the interpreter runs one only once the C call that asked for it has returned. Only the
// reader's own code is meant to run meanwhile: it resumes the collector as soon as a record
// has run other code.
#pragma once

#include <Python.h>

namespace dirwake {

namespace detail {

// gc.isenabled, gc.disable and gc.enable, looked up once and kept for the process.
inline PyObject* collector_function(int which) noexcept {
    static PyObject* functions[3] = {nullptr, nullptr, nullptr};
    if (functions[0] == nullptr) {
        PyObject* gc = PyImport_ImportModule("gc");
        const char* names[3] = {"isenabled", "disable", "enable"};
        for (int i = 0; gc != nullptr && i < 3; ++i) {
            functions[i] = PyObject_GetAttrString(gc, names[i]);
        }
        Py_XDECREF(gc);
    }
    return functions[which];
}

// Calls one of them, leaving the exception state as it was; its result's truth, or -1.
inline int call_collector(int which) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* function = collector_function(which);
    PyObject* result = function != nullptr ? PyObject_CallNoArgs(function) : nullptr;
    const int truth = result != nullptr ? PyObject_IsTrue(result) : -1;
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return truth;
}

// The C switch came with 3.10. Referenced weakly, a module built for 3.10 or later still loads
// under 3.9, where its version check warns at import; used there anyway, it takes gc's own.
#if PY_VERSION_HEX >= 0x030A0000
#pragma weak PyGC_Disable
#pragma weak PyGC_Enable
inline bool c_switch_present() noexcept {
    return &PyGC_Disable != nullptr && &PyGC_Enable != nullptr;
}
#endif

// Whether the collector was running (and is now held off).
inline bool hold_off_collector() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (c_switch_present()) {
        return PyGC_Disable() != 0;
    }
#endif
    return call_collector(0) == 1 && call_collector(1) >= 0;
}

inline void let_collector_run() noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    if (c_switch_present()) {
        PyGC_Enable();
        return;
    }
#endif
    call_collector(2);
}

}  // namespace detail

// Holds the collector off from construction until resume() or the end of the scope, when it
// was running and `hold` asks for it.
class CollectorPause {
public:
    explicit CollectorPause(bool hold = true) noexcept
        : paused_(hold && detail::hold_off_collector()) {}
    ~CollectorPause() { resume(); }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

    // Lets it run again now: other code is about to run.
    void resume() noexcept {
        if (paused_) {
            paused_ = false;
            detail::let_collector_run();
        }
    }

private:
    bool paused_;
};

}  // namespace dirwake

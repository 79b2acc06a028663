#include "watcher_state.h"

#include <new>
#include <unordered_map>

#include "device.h"

namespace dirwake {

namespace {

struct WatcherState {
    PyObject* weakref = nullptr;  // strong reference to the weak reference object
    int open_fd = -1;             // the descriptor the watcher holds, -1 for none
    int closed_fd = -1;           // the number it closed last, -1 for none
    PyObject* kept = nullptr;     // strong reference to a list of kept events, or null
};

std::unordered_map<PyObject*, WatcherState>& states() noexcept {
    static std::unordered_map<PyObject*, WatcherState> table;
    return table;
}

WatcherState* find_state(PyObject* watcher) noexcept {
    auto& table = states();
    auto it = table.find(watcher);
    return it == table.end() ? nullptr : &it->second;
}

void close_descriptor(int fd) noexcept {
    // Never retried on EINTR: Linux has released the number by then.
    Py_BEGIN_ALLOW_THREADS
    dirwake_close(fd);
    Py_END_ALLOW_THREADS
}

PyObject* on_watcher_gone(PyObject* key, PyObject* weakref) noexcept {
    PyObject* watcher = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
    auto& table = states();
    auto it = table.find(watcher);
    if (it == table.end() || it->second.weakref != weakref) {
        Py_RETURN_NONE;
    }
    const WatcherState state = it->second;
    table.erase(it);
    if (state.open_fd >= 0) {
        close_descriptor(state.open_fd);
    }
    Py_XDECREF(state.kept);
    Py_DECREF(state.weakref);
    Py_RETURN_NONE;
}

PyMethodDef on_watcher_gone_def = {"_close_on_collect", on_watcher_gone, METH_O, nullptr};

// The record of `watcher`, made with its weak reference when it has none. Null with an
// exception set.
WatcherState* state_of(PyObject* watcher) noexcept {
    if (WatcherState* state = find_state(watcher)) {
        return state;
    }
    Ref key = Ref::steal(PyLong_FromVoidPtr(watcher));
    Ref callback = key ? Ref::steal(PyCFunction_New(&on_watcher_gone_def, key.get())) : Ref();
    Ref weakref = callback ? Ref::steal(PyWeakref_NewRef(watcher, callback.get())) : Ref();
    if (!weakref) {
        return nullptr;
    }
    try {
        WatcherState& state = states()[watcher];
        state.weakref = weakref.release();  // now held by the table
        return &state;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace

bool record_owned(PyObject* watcher, int fd) noexcept {
    WatcherState* state = state_of(watcher);
    if (state == nullptr) {
        return false;
    }
    state->open_fd = fd;
    state->closed_fd = -1;
    return true;
}

bool owns(PyObject* watcher, int fd) noexcept {
    const WatcherState* state = find_state(watcher);
    return state != nullptr && state->open_fd >= 0 && state->open_fd == fd;
}

void close_owned(PyObject* watcher) noexcept {
    WatcherState* state = find_state(watcher);
    if (state == nullptr || state->open_fd < 0) {
        return;
    }
    const int fd = state->open_fd;
    state->open_fd = -1;
    state->closed_fd = fd;
    close_descriptor(fd);
}

bool closed_by_watcher(PyObject* watcher, int fd) noexcept {
    const WatcherState* state = find_state(watcher);
    return state != nullptr && state->closed_fd >= 0 && state->closed_fd == fd;
}

bool shows_closed_descriptor(PyObject* watcher, PyObject* fd_value) noexcept {
    if (!PyLong_Check(fd_value)) {
        return false;
    }
    int overflow = 0;
    const long fd = PyLong_AsLongAndOverflow(fd_value, &overflow);
    if (fd == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0 && fd >= 0 && fd <= INT32_MAX && closed_by_watcher(watcher, int(fd));
}

Ref take_kept_events(PyObject* watcher) noexcept {
    WatcherState* state = find_state(watcher);
    if (state == nullptr || state->kept == nullptr) {
        return Ref();
    }
    PyObject* kept = state->kept;
    state->kept = nullptr;
    return Ref::steal(kept);
}

void keep_events(PyObject* watcher, PyObject* events) noexcept {
    if (PyList_GET_SIZE(events) == 0) {
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    WatcherState* state = state_of(watcher);
    if (state != nullptr && state->kept != nullptr) {
        // Kept by another thread's call meanwhile: this call's events came first.
        PyObject* both = PySequence_Concat(events, state->kept);
        if (both != nullptr) {
            Py_SETREF(state->kept, both);
        }
    } else if (state != nullptr) {
        Py_INCREF(events);
        state->kept = events;
    }
    // Failing to keep them (no memory) must not replace the error the call ends with.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace dirwake

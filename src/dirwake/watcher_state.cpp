#include "watcher_state.h"

#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>

#include "device.h"
#include "pyref.h"

namespace dirwake {

namespace {

struct WatcherState {
    Ref weakref;         // the weak reference to the watcher, whose callback sees it go
    int open_fd = -1;    // the descriptor the watcher holds, -1 for none
    int closed_fd = -1;  // the number it closed last, -1 for none
    Kept kept;           // records taken from the device, not handed over
};

using StateTable = std::unordered_map<PyObject*, WatcherState>;

// Never destroyed: at exit its references would be released after the interpreter is gone.
StateTable& states() noexcept {
    alignas(StateTable) static unsigned char storage[sizeof(StateTable)];
    static StateTable* const table = new (storage) StateTable();
    return *table;
}

PyObject* on_watcher_gone(PyObject* key, PyObject* weakref) noexcept;
PyMethodDef on_watcher_gone_def = {"_close_on_collect", on_watcher_gone, METH_O, nullptr};

// A weak reference to `watcher` whose callback closes what it holds and forgets its record.
// Null with an exception set.
Ref watch_lifetime(PyObject* watcher) noexcept {
    Ref key = Ref::steal(PyLong_FromVoidPtr(watcher));
    Ref callback = key ? Ref::steal(PyCFunction_New(&on_watcher_gone_def, key.get())) : Ref();
    return callback ? Ref::steal(PyWeakref_NewRef(watcher, callback.get())) : Ref();
}

void forget(StateTable::iterator it) noexcept {
    const int open_fd = it->second.open_fd;
    // Released once the record is gone and the descriptor closed.
    const Ref weakref = std::move(it->second.weakref);
    states().erase(it);
    if (open_fd >= 0) {
        close_descriptor(open_fd);
    }
}

// The record of the watcher at this address. One whose weak reference no longer leads to it
// was left by a watcher freed here before (its callback could not follow it): forgotten.
WatcherState* find_state(PyObject* watcher) noexcept {
    auto& table = states();
    auto it = table.find(watcher);
    if (it == table.end()) {
        return nullptr;
    }
    if (reinterpret_cast<PyWeakReference*>(it->second.weakref.get())->wr_object != watcher) {
        forget(it);
        return nullptr;
    }
    return &it->second;
}

PyObject* on_watcher_gone(PyObject* key, PyObject* weakref) noexcept {
    PyObject* watcher = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
    auto& table = states();
    auto it = table.find(watcher);
    if (it == table.end() || it->second.weakref.get() != weakref) {
        Py_RETURN_NONE;
    }
    // Freed now, or collected with a reference cycle: the collector clears the weak references
    // to the objects of a cycle before it runs their finalisers, and one of those may still use
    // the watcher. It is closed then, and its record stays, with a new weak reference that
    // tells when it is freed (its memory is intact until then).
    if (Py_REFCNT(watcher) == 0) {
        forget(it);
        Py_RETURN_NONE;
    }
    WatcherState& state = it->second;
    const int open_fd = state.open_fd;
    if (open_fd >= 0) {
        state.open_fd = -1;
        state.closed_fd = open_fd;
    }
    if (Ref renewed = watch_lifetime(watcher)) {
        state.weakref = std::move(renewed);  // releases the one calling back
    } else {
        PyErr_Clear();  // without it, the record is forgotten at its next use
    }
    if (open_fd >= 0) {
        close_descriptor(open_fd);
    }
    Py_RETURN_NONE;
}

// The record of `watcher`, made with its weak reference when it has none. Null with an
// exception set.
WatcherState* state_of(PyObject* watcher) noexcept {
    if (WatcherState* state = find_state(watcher)) {
        return state;
    }
    Ref weakref = watch_lifetime(watcher);
    if (!weakref) {
        return nullptr;
    }
    try {
        WatcherState& state = states()[watcher];
        state.weakref = std::move(weakref);
        return &state;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

}  // namespace

void close_descriptor(int fd) noexcept {
    // Never retried on EINTR: Linux has released the number by then.
    Py_BEGIN_ALLOW_THREADS
    dirwake_close(fd);
    Py_END_ALLOW_THREADS
}

bool record_owned(PyObject* watcher, int fd, int* replaced) noexcept {
    WatcherState* state = state_of(watcher);
    if (state == nullptr) {
        return false;
    }
    // The replaced number, open until the caller closes it, is never this one.
    *replaced = state->open_fd;
    state->closed_fd = *replaced;
    state->open_fd = fd;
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

Kept take_kept(PyObject* watcher) noexcept {
    Kept taken;
    if (WatcherState* state = find_state(watcher)) {
        std::swap(taken, state->kept);
    }
    return taken;
}

void keep_ahead(PyObject* watcher, Kept&& kept) noexcept {
    if (kept.items.empty()) {
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (WatcherState* state = state_of(watcher)) {
        try {
            Kept& earlier = state->kept;
            if (!earlier.items.empty()) {
                // Both made events of their own: the next call makes them all again.
                kept.items.insert(kept.items.end(), std::make_move_iterator(earlier.items.begin()),
                                  std::make_move_iterator(earlier.items.end()));
                kept.events = Ref();
                kept.resume_item = kept.resume_offset = 0;
            }
            std::swap(earlier, kept);
        } catch (const std::bad_alloc&) {
            // Lost: nothing can hold them.
        }
    }
    // Failing to keep them must not replace the error the call ends with.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace dirwake

#include "watcher_state.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "device.h"
#include "pyref.h"

namespace dirwake {

namespace {

// Descriptors closed once the calls using them are done.
class ClosingNumbers {
public:
    ClosingNumbers() noexcept = default;
    ClosingNumbers(const ClosingNumbers&) = delete;
    ClosingNumbers& operator=(const ClosingNumbers&) = delete;
    ~ClosingNumbers() { std::free(numbers_); }

    bool empty() const noexcept { return count_ == 0; }

    // False when memory runs out.
    bool add(int fd) noexcept {
        if (count_ == capacity_) {
            const size_t capacity = capacity_ == 0 ? 4 : 2 * capacity_;
            void* grown = std::realloc(numbers_, capacity * sizeof(int));
            if (grown == nullptr) {
                return false;
            }
            numbers_ = static_cast<int*>(grown);
            capacity_ = capacity;
        }
        numbers_[count_++] = fd;
        return true;
    }

    void swap(ClosingNumbers& other) noexcept {
        std::swap(numbers_, other.numbers_);
        std::swap(count_, other.count_);
        std::swap(capacity_, other.capacity_);
    }

    // Closes them all, without the interpreter lock.
    void close_all() noexcept {
        for (size_t i = 0; i < count_; ++i) {
            close_descriptor(numbers_[i]);
        }
        count_ = 0;
    }

private:
    int* numbers_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

struct WatcherState {
    PyObject* watcher = nullptr;  // the key: the watcher's address
    Ref weakref;                  // the weak reference to the watcher, whose callback sees it go
    int open_fd = -1;             // the descriptor the watcher holds, -1 for none
    int closed_fd = -1;           // the number it closed last, -1 for none
    Kept kept;                    // records taken from the device, not handed over
    int users = 0;                // calls using open_fd without the interpreter lock
    ClosingNumbers closing;       // numbers it let go of while users > 0, still open
};

// The records, one for each watcher that ever opened a descriptor or kept records, while it
// exists: few, so they are searched in turn.
class StateTable {
public:
    WatcherState* find(PyObject* watcher) const noexcept {
        for (size_t i = 0; i < count_; ++i) {
            if (states_[i]->watcher == watcher) {
                return states_[i];
            }
        }
        return nullptr;
    }

    // A new record for `watcher`; null when memory runs out.
    WatcherState* add(PyObject* watcher) noexcept {
        if (count_ == capacity_ && !grow()) {
            return nullptr;
        }
        WatcherState* state = new (std::nothrow) WatcherState;
        if (state != nullptr) {
            state->watcher = watcher;
            states_[count_++] = state;
        }
        return state;
    }

    template <typename Visit>
    void each(Visit&& visit) const noexcept {
        for (size_t i = 0; i < count_; ++i) {
            visit(states_[i]);
        }
    }

    void remove(WatcherState* state) noexcept {
        for (size_t i = 0; i < count_; ++i) {
            if (states_[i] == state) {
                states_[i] = states_[--count_];
                delete state;
                return;
            }
        }
    }

private:
    bool grow() noexcept {
        const size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
        void* grown = std::realloc(states_, capacity * sizeof(WatcherState*));
        if (grown == nullptr) {
            return false;
        }
        states_ = static_cast<WatcherState**>(grown);
        capacity_ = capacity;
        return true;
    }

    WatcherState** states_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

StateTable& states() noexcept;

// A child forked while other threads were in calls has none of those threads: their calls
// will never end there, and the child's closes would wait for them for ever. (The forking
// thread holds the interpreter lock, so the table is not half-changed.)
void forget_calls_in_child() noexcept {
    states().each([](WatcherState* state) { state->users = 0; });
}

// Never destroyed: at exit its references would be released after the interpreter is gone.
StateTable& states() noexcept {
    alignas(StateTable) static unsigned char storage[sizeof(StateTable)];
    static StateTable* const table = [] {
        pthread_atfork(nullptr, nullptr, forget_calls_in_child);
        return new (storage) StateTable();
    }();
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

void forget(WatcherState* state) noexcept {
    const int open_fd = state->open_fd;
    // Released once the record is gone and the descriptors closed.
    const Ref weakref = std::move(state->weakref);
    ClosingNumbers closing;
    closing.swap(state->closing);
    states().remove(state);
    if (open_fd >= 0) {
        close_descriptor(open_fd);
    }
    closing.close_all();
}

// The record of the watcher at this address. One whose weak reference no longer leads to it
// was left by a watcher freed here before (its callback could not follow it): forgotten.
WatcherState* find_state(PyObject* watcher) noexcept {
    WatcherState* state = states().find(watcher);
    if (state != nullptr &&
        reinterpret_cast<PyWeakReference*>(state->weakref.get())->wr_object != watcher) {
        forget(state);
        return nullptr;
    }
    return state;
}

PyObject* on_watcher_gone(PyObject* key, PyObject* weakref) noexcept {
    PyObject* watcher = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
    WatcherState* state = states().find(watcher);
    if (state == nullptr || state->weakref.get() != weakref) {
        Py_RETURN_NONE;
    }
    // Freed now, or collected with a reference cycle: the collector clears the weak references
    // to the objects of a cycle before it runs their finalisers, and one of those may still use
    // the watcher. It is closed then, and its record stays, with a new weak reference that
    // tells when it is freed (its memory is intact until then).
    if (Py_REFCNT(watcher) == 0) {
        forget(state);
        Py_RETURN_NONE;
    }
    const int open_fd = state->open_fd;
    if (open_fd >= 0) {
        state->open_fd = -1;
        state->closed_fd = open_fd;
    }
    if (Ref renewed = watch_lifetime(watcher)) {
        state->weakref = std::move(renewed);  // releases the one calling back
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
    WatcherState* state = states().add(watcher);
    if (state == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    state->weakref = std::move(weakref);
    return state;
}

// Lets go of a number `state`'s watcher held: closed now, or by the last call still using it.
// Out of memory to remember it, it is closed now.
void let_go(WatcherState* state, int fd) noexcept {
    if (state->users > 0 && state->closing.add(fd)) {
        return;
    }
    close_descriptor(fd);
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
    // The replaced number, open until the caller lets go of it, is never this one.
    *replaced = state->open_fd;
    state->closed_fd = *replaced;
    state->open_fd = fd;
    return true;
}

void let_go_of_replaced(PyObject* watcher, int fd) noexcept {
    if (WatcherState* state = find_state(watcher)) {
        let_go(state, fd);
    } else {
        close_descriptor(fd);
    }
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
    let_go(state, fd);
}

DescriptorUse::DescriptorUse(PyObject* watcher, int fd) noexcept {
    WatcherState* state = find_state(watcher);
    if (state != nullptr && fd >= 0 && state->open_fd == fd) {
        ++state->users;
        watcher_ = watcher;
    }
}

DescriptorUse::~DescriptorUse() {
    if (watcher_ == nullptr) {
        return;
    }
    // The record lasts as long as the watcher, which the call holds.
    WatcherState* state = states().find(watcher_);
    if (state == nullptr || state->users == 0) {
        return;  // begun before a fork, in the thread that forked
    }
    if (--state->users > 0 || state->closing.empty()) {
        return;
    }
    // Closing lets other threads run, and they may hold and let go of numbers meanwhile.
    ClosingNumbers done;
    done.swap(state->closing);
    done.close_all();
}

bool closed_by_watcher(PyObject* watcher, int fd) noexcept {
    const WatcherState* state = find_state(watcher);
    return state != nullptr && state->closed_fd >= 0 && state->closed_fd == fd;
}

int shown_descriptor(PyObject* fd_value) noexcept {
    if (!PyLong_Check(fd_value)) {
        return -1;
    }
    int overflow = 0;
    const long fd = PyLong_AsLongAndOverflow(fd_value, &overflow);
    if (fd == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return overflow == 0 && fd >= 0 && fd <= INT32_MAX ? int(fd) : -1;
}

bool shows_closed_descriptor(PyObject* watcher, PyObject* fd_value) noexcept {
    return closed_by_watcher(watcher, shown_descriptor(fd_value));
}

Kept take_kept(PyObject* watcher) noexcept {
    Kept taken;
    if (WatcherState* state = find_state(watcher)) {
        std::swap(taken, state->kept);
    }
    return taken;
}

void keep_ahead(PyObject* watcher, Kept&& kept) noexcept {
    if (kept.runs.empty()) {
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (WatcherState* state = state_of(watcher)) {
        Kept& earlier = state->kept;
        if (!earlier.runs.empty()) {
            // Both made events of their own: the next call makes them all again.
            kept.runs.add(static_cast<KeptRuns&&>(earlier.runs));
            kept.events = Ref();
            kept.resume_run = kept.resume_offset = 0;
        }
        std::swap(earlier, kept);
    }
    // Failing to keep them (no memory) must not replace the error the call ends with.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace dirwake

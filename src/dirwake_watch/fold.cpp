// The fold's loop over a batch's events, natively: the same steps as the loop of
// dirwake_watch._batch (its model and fallback) for the events that only add to what is known
// of a path (writes, opens, closes, attribute changes). Every other event goes to the fold
// state's reshape(); an event this loop does not take (a form it does not know, a value that is
// no plain Event, a path no event showed yet while directories have moved or been made) stops
// it, so that the Python loop takes that event and odd input gets the same answer, or the same
// error, from both.
#include "fold.h"

#include <cstdint>

#include "pyref.h"

namespace dirwake_watch {

using dirwake::Ref;

namespace {

// What the Python side gives with each call: its masks, and the origins its entries use.
struct Rules {
    uint64_t reshaping;  // kinds that change which paths there are, and the overflow mark
    uint64_t maybe_new;  // kinds a newly made file shows as
    PyObject* old;       // borrowed from the rules tuple
    PyObject* unknown;
    PyObject* plain;    // the type of the events this loop takes (Event, not a subclass)
    PyObject* flagged;  // the base of Event's subclasses for open flags, some of which it takes
    uint64_t made;      // the flag (O_CREAT) of an open that may have made its file
};

// The fold state's parts, borrowed from it for one call (kept alive by the Refs).
struct State {
    Ref live;     // dict: path -> (origin, start name, kind bits, pids)
    Ref vacated;  // dict: start names whose first holder left them
    Ref existed;  // container of paths known from before
    Ref moved;    // dict: directories moved in the batch, old name -> new name
    Ref made;     // dict: directories made in the batch
    Ref reshape;  // bound method reshape(bits, pid, path, prev)
};

// A plain int's value as kind bits; false (no exception left set) for what does not fit.
bool bits_of(PyObject* value, uint64_t* out) noexcept {
    if (!PyLong_Check(value)) {
        return false;
    }
    unsigned long long bits = PyLong_AsUnsignedLongLong(value);
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too wide: the Python loop takes it
        return false;
    }
    *out = bits;
    return true;
}

// Whether the loop takes events of a flagged type: those whose flags cannot say that the open
// made the file. The last type's answer is kept: a run of events shares a few types.
class FlaggedTypes {
public:
    // 1 taken, 0 left to Python, -1 on error.
    int takes(const Rules& rules, PyObject* type) noexcept {
        if (type == last_) {
            return taken_;
        }
        int taken = PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type),
                                     reinterpret_cast<PyTypeObject*>(rules.flagged));
        uint64_t flags = 0;
        if (taken) {
            Ref value = Ref::steal(PyObject_GetAttrString(type, "_flags"));
            if (!value) {
                return -1;
            }
            taken = bits_of(value.get(), &flags) && !(flags & rules.made);
        }
        if (taken >= 0) {
            last_ = type;
            taken_ = taken;
        }
        return taken;
    }

private:
    PyObject* last_ = nullptr;  // borrowed, alive with the call's events: compared, never used
    int taken_ = 0;
};

bool read_rules(PyObject* rules, Rules* out) noexcept {
    if (!PyTuple_Check(rules) || PyTuple_GET_SIZE(rules) != 7 ||
        !bits_of(PyTuple_GET_ITEM(rules, 0), &out->reshaping) ||
        !bits_of(PyTuple_GET_ITEM(rules, 1), &out->maybe_new) ||
        !PyType_Check(PyTuple_GET_ITEM(rules, 4)) || !PyType_Check(PyTuple_GET_ITEM(rules, 5)) ||
        !bits_of(PyTuple_GET_ITEM(rules, 6), &out->made)) {
        PyErr_SetString(
            PyExc_TypeError,
            "rules must be (reshaping bits, maybe-new bits, old origin, unknown origin, "
            "event type, flagged event type, made-by-open bit)");
        return false;
    }
    out->old = PyTuple_GET_ITEM(rules, 2);
    out->unknown = PyTuple_GET_ITEM(rules, 3);
    out->plain = PyTuple_GET_ITEM(rules, 4);
    out->flagged = PyTuple_GET_ITEM(rules, 5);
    return true;
}

bool read_state(PyObject* state, State* out) noexcept {
    out->live = Ref::steal(PyObject_GetAttrString(state, "live"));
    out->vacated = out->live ? Ref::steal(PyObject_GetAttrString(state, "vacated")) : Ref();
    out->existed = out->vacated ? Ref::steal(PyObject_GetAttrString(state, "existed")) : Ref();
    out->moved = out->existed ? Ref::steal(PyObject_GetAttrString(state, "moved")) : Ref();
    out->made = out->moved ? Ref::steal(PyObject_GetAttrString(state, "made_dirs")) : Ref();
    out->reshape = out->made ? Ref::steal(PyObject_GetAttrString(state, "reshape")) : Ref();
    if (!out->reshape) {
        return false;
    }
    if (!PyDict_CheckExact(out->live.get()) || !PyDict_CheckExact(out->vacated.get()) ||
        !PyDict_CheckExact(out->moved.get()) || !PyDict_CheckExact(out->made.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "the fold state's live, vacated, moved and made_dirs must be dicts");
        return false;
    }
    return true;
}

// (pid,), or () for pid 0; nullptr with an exception set.
PyObject* pids_of(PyObject* pid, bool known) noexcept {
    return known ? PyTuple_Pack(1, pid) : PyTuple_New(0);
}

// The entry for a path no event showed yet: (origin, path, bits, pids). -1 on error.
int add_entry(const State& state, const Rules& rules, PyObject* path, uint64_t bits, PyObject* pid,
              bool known_pid) noexcept {
    int vacated = PyDict_Contains(state.vacated.get(), path);
    if (vacated < 0) {
        return -1;
    }
    bool old = !vacated;
    if (old && (bits & rules.maybe_new)) {
        int existed = PySequence_Contains(state.existed.get(), path);
        if (existed < 0) {
            return -1;
        }
        old = existed;
    }
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(bits));
    Ref pids = value ? Ref::steal(pids_of(pid, known_pid)) : Ref();
    Ref entry = pids ? Ref::steal(PyTuple_Pack(4, old ? rules.old : rules.unknown, path,
                                               value.get(), pids.get()))
                     : Ref();
    return entry ? PyDict_SetItem(state.live.get(), path, entry.get()) : -1;
}

// Adds bits and pid to the entry at path when it lacks either. 1 done, 0 when the entry is in
// a form this loop does not take, -1 on error.
int note_entry(const State& state, PyObject* path, PyObject* entry, uint64_t bits, PyObject* pid,
               bool known_pid) noexcept {
    uint64_t had = 0;
    if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4 ||
        !bits_of(PyTuple_GET_ITEM(entry, 2), &had) || !PyTuple_Check(PyTuple_GET_ITEM(entry, 3))) {
        return 0;
    }
    PyObject* pids = PyTuple_GET_ITEM(entry, 3);
    bool add_pid = false;
    if (known_pid) {
        int has = PySequence_Contains(pids, pid);
        if (has < 0) {
            return -1;
        }
        add_pid = !has;
    }
    if (!(bits & ~had) && !add_pid) {
        return 1;
    }
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(had | bits));
    Ref more;
    if (value && add_pid) {
        Ref one = Ref::steal(PyTuple_Pack(1, pid));
        more = one ? Ref::steal(PySequence_Concat(pids, one.get())) : Ref();
    } else if (value) {
        more = Ref::new_reference(pids);
    }
    Ref noted = more ? Ref::steal(PyTuple_Pack(4, PyTuple_GET_ITEM(entry, 0),
                                               PyTuple_GET_ITEM(entry, 1), value.get(), more.get()))
                     : Ref();
    return noted && PyDict_SetItem(state.live.get(), path, noted.get()) == 0 ? 1 : -1;
}

// One event: 1 done, 0 when it is in a form this loop does not take, -1 on error.
int fold_event(const State& state, const Rules& rules, FlaggedTypes& flagged,
               PyObject* event) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(event));
    if (type != rules.plain) {
        // a synthetic event, an open that may have made its file, a plain tuple or anything
        // else: the Python loop's
        const int taken = flagged.takes(rules, type);
        if (taken <= 0) {
            return taken;
        }
    }
    if (PyTuple_GET_SIZE(event) != 4) {
        return 0;
    }
    uint64_t bits = 0;
    PyObject* pid = PyTuple_GET_ITEM(event, 1);
    if (!bits_of(PyTuple_GET_ITEM(event, 0), &bits) || !PyLong_CheckExact(pid)) {
        return 0;
    }
    int known_pid = PyObject_IsTrue(pid);
    if (known_pid < 0) {
        return -1;
    }
    PyObject* path = PyTuple_GET_ITEM(event, 2);
    if (bits & rules.reshaping) {
        Ref value = Ref::steal(PyLong_FromUnsignedLongLong(bits));
        Ref done =
            value ? Ref::steal(PyObject_CallFunctionObjArgs(state.reshape.get(), value.get(), pid,
                                                            path, PyTuple_GET_ITEM(event, 3),
                                                            nullptr))
                  : Ref();
        return done ? 1 : -1;
    }
    PyObject* found = PyDict_GetItemWithError(state.live.get(), path);
    if (!found) {
        if (PyErr_Occurred()) {
            return -1;
        }
        if (PyDict_GET_SIZE(state.moved.get()) > 0 || PyDict_GET_SIZE(state.made.get()) > 0) {
            return 0;  // the path may be an old name of one a moved directory holds now, or in
                       // a new directory
        }
        return add_entry(state, rules, path, bits, pid, known_pid) < 0 ? -1 : 1;
    }
    Ref entry = Ref::new_reference(found);  // the dict may change while pids are compared
    return note_entry(state, path, entry.get(), bits, pid, known_pid);
}

// fold_events(state, events, rules, start) -> the index of the first event from start on
// (a list's) that it left to Python, or the list's length.
PyObject* fold_events(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 4 || !PyList_Check(args[1]) || !PyLong_CheckExact(args[3])) {
        PyErr_SetString(PyExc_TypeError,
                        "fold_events takes (state, events: list, rules, start: int)");
        return nullptr;
    }
    Py_ssize_t at = PyLong_AsSsize_t(args[3]);
    if (at < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "start must be 0 or more");
        }
        return nullptr;
    }
    Rules rules{};
    State state;
    FlaggedTypes flagged;
    if (!read_rules(args[2], &rules) || !read_state(args[0], &state)) {
        return nullptr;
    }
    PyObject* events = args[1];
    for (; at < PyList_GET_SIZE(events); ++at) {
        Ref event = Ref::new_reference(PyList_GET_ITEM(events, at));
        int done = fold_event(state, rules, flagged, event.get());
        if (done < 0) {
            return nullptr;
        }
        if (done == 0) {
            break;
        }
    }
    return PyLong_FromSsize_t(at);
}

// untrack(items, type) -> None: the collector stops tracking each item of exactly that type, a
// tuple type whose values never lead back to it (a batch's changes: an Action, paths, a bool,
// pids, a Kind), so that its passes do not go over a batch's many changes again and again.
PyObject* untrack(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyList_Check(args[0]) || !PyType_Check(args[1]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[1]), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "untrack takes (items: list, a tuple type)");
        return nullptr;
    }
    PyObject* items = args[0];
    for (Py_ssize_t at = 0; at < PyList_GET_SIZE(items); ++at) {
        PyObject* item = PyList_GET_ITEM(items, at);
        if (reinterpret_cast<PyObject*>(Py_TYPE(item)) == args[1] && PyObject_GC_IsTracked(item)) {
            PyObject_GC_UnTrack(item);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef fold_methods[] = {
    {"fold_events", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fold_events)),
     METH_FASTCALL,
     "fold_events(state, events, rules, start)\n--\n\nFolds the events from start on into the "
     "fold state, up to the first it leaves to Python; returns that one's index, or the "
     "number of events."},
    {"untrack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(untrack)), METH_FASTCALL,
     "untrack(items, type)\n--\n\nStops the collector tracking each item of exactly the "
     "given tuple type, one whose values never lead back to it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_fold_functions(PyObject* module) noexcept {
    return PyModule_AddFunctions(module, fold_methods);
}

}  // namespace dirwake_watch

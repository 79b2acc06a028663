#include "pids.h"

#include <utility>

namespace dirwake_watch {

using dirwake::Ref;

int TreeAnswers::find(uint32_t pid) const noexcept {
    for (size_t i = 0; i < used_; ++i) {
        if (pids_[i] == pid) {
            return dropped_[i] ? 1 : 0;
        }
    }
    return -1;
}

void TreeAnswers::keep(uint32_t pid, bool dropped) noexcept {
    size_t at = used_;
    if (used_ < kSlots) {
        ++used_;
    } else {
        at = next_;
        next_ = (next_ + 1) % kSlots;
    }
    pids_[at] = pid;
    dropped_[at] = dropped;
}

namespace {

bool refuse_filter() noexcept {
    PyErr_SetString(PyExc_TypeError,
                    "pids must be a PidFilter (frozensets ignored and only or None, int tree)");
    return false;
}

Ref attribute(PyObject* filter, const char* name) noexcept {
    return Ref::steal(PyObject_GetAttrString(filter, name));
}

}  // namespace

bool PidRules::load(PyObject* filter) noexcept {
    Ref ignored = attribute(filter, "ignored");
    Ref only = ignored ? attribute(filter, "only") : Ref();
    Ref tree = only ? attribute(filter, "tree") : Ref();
    if (!tree) {
        return false;
    }
    if (!PyFrozenSet_CheckExact(ignored.get()) ||
        (only.get() != Py_None && !PyFrozenSet_CheckExact(only.get())) ||
        !PyLong_Check(tree.get())) {
        return refuse_filter();
    }
    const int by_tree = PyObject_IsTrue(tree.get());
    Ref drops = by_tree > 0 ? attribute(filter, "drops") : Ref();
    if (by_tree < 0 || (by_tree > 0 && !drops)) {
        return false;
    }
    ignored_ = std::move(ignored);
    only_ = only.get() == Py_None ? Ref() : std::move(only);
    drops_ = std::move(drops);
    return true;
}

// As PidFilter.drops: a record without a pid (0) stays; the sets are frozen, so their answers
// hold for good whichever process a pid names.
int PidRules::drops(uint32_t pid, PyObject* value, TreeAnswers& answers) const noexcept {
    if (pid == 0) {
        return 0;
    }
    const int ignored = PySet_Contains(ignored_.get(), value);
    if (ignored != 0) {
        return ignored;
    }
    if (only_) {
        const int listed = PySet_Contains(only_.get(), value);
        if (listed <= 0) {
            return listed < 0 ? -1 : 1;
        }
    }
    if (!drops_) {
        return 0;
    }
    const int known = answers.find(pid);
    if (known >= 0) {
        return known;
    }
    Ref answer = Ref::steal(PyObject_CallOneArg(drops_.get(), value));
    const int dropped = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (dropped >= 0) {
        answers.keep(pid, dropped != 0);
    }
    return dropped;
}

}  // namespace dirwake_watch

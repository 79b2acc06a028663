// A watcher's process filter (_process.PidFilter) for the native reader: the sets of pids it
// was given are consulted per record without Python; a pid that only this process's tree can
// tell (ignore_self="tree") is asked of PidFilter.drops once per read of the device.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "pyref.h"

namespace dirwake_watch {

// PidFilter.drops' answers for the tree, by pid, for one Reader.read call. Not kept longer: a
// process of the tree may end and its pid be taken by one outside it (or the other way round),
// which PidFilter tells from /proc and its cache; within one read the records were all queued
// before the read, as the pure-Python path's answers for one read are asked at its end.
class TreeAnswers {
public:
    // 1 dropped, 0 kept, -1 not known yet.
    int find(uint32_t pid) const noexcept;
    void keep(uint32_t pid, bool dropped) noexcept;

private:
    static constexpr size_t kSlots = 16;  // a block's records come from a few processes
    uint32_t pids_[kSlots] = {};
    bool dropped_[kSlots] = {};
    size_t used_ = 0;
    size_t next_ = 0;  // the slot a newcomer takes once all are used
};

class PidRules {
public:
    // From a PidFilter (its ignored and only sets, tree, drops); false with TypeError set for
    // anything else.
    bool load(PyObject* filter) noexcept;

    // Whether the filter leaves out the record of pid (value: the same pid as an int): 1, 0,
    // or -1 with an exception set (PidFilter.drops failed).
    int drops(uint32_t pid, PyObject* value, TreeAnswers& answers) const noexcept;

private:
    dirwake::Ref ignored_;  // frozenset
    dirwake::Ref only_;     // frozenset, or empty: every pid may stay
    dirwake::Ref drops_;    // PidFilter.drops, bound; empty without a tree
};

}  // namespace dirwake_watch

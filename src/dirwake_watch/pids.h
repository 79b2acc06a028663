// A watcher's process filter (_process.PidFilter) for the native reader: the sets of pids it
// was given are consulted per record without Python; a pid that only this process's tree can
// tell (ignore_self="tree") is asked of PidFilter.drops once per read of the device. And the
// command names of the records' processes, read from /proc when their block is read.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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

// ---------------------------------------------------------------------------------------------
// Who made a change: the command name of a record's process, as /proc tells it right after the
// read that brought the record, while a process that ends soon after (sh, cp, mv) is still
// there to be named. /proc/PID/stat is made up from the kernel's own tables and does not wait
// on the process (as /proc/PID/cmdline, which reads its memory, may); it is read without the
// interpreter lock all the same, with the block's read or, for a record that was not, on its
// own.

// The longest name kept: the kernel keeps 15 bytes; a kernel worker's name may be longer.
constexpr size_t kCommandNameMax = 64;

// What /proc/PID/stat said of a process. Plain data, made without the interpreter lock.
struct ProcessSeen {
    uint32_t pid = 0;
    bool alive = false;  // false: no /proc/PID/stat (ended, and waited for)
    bool noted = false;  // its name is in the call's names for this block
    uint8_t name_size = 0;
    uint64_t started = 0;  // clock ticks after boot: with the pid it names one process for good
    char name[kCommandNameMax];
};

// "PID (NAME) STATE PPID ... STARTTIME ...": the name, which may hold anything, parentheses
// and spaces included, and field 22, the start time. False for anything else.
bool parse_process_stat(const char* data, size_t size, ProcessSeen* seen) noexcept;

// /proc/PID/stat read and parsed; no Python, for use without the interpreter lock.
ProcessSeen read_process(uint32_t pid) noexcept;

// The processes of one block's records, each read once, in the release of the interpreter lock
// that read the block. A call's own: that release writes it.
class BlockProcesses {
public:
    // Reads the processes of the block's records (the first kSlots of them); no Python.
    void read_block(const char* block, size_t size) noexcept;
    // The entry for pid; one the block's reading did not reach (a record an earlier call
    // kept, more processes than slots) is read now, without the interpreter lock. Under it.
    ProcessSeen& find_or_read(uint32_t pid) noexcept;

private:
    ProcessSeen* find(uint32_t pid) noexcept;
    ProcessSeen& add(const ProcessSeen& seen) noexcept;

    static constexpr size_t kSlots = 32;  // a block's records come from a few processes
    ProcessSeen seen_[kSlots];
    size_t used_ = 0;
    size_t next_ = 0;  // the slot a newcomer takes once all are used
};

// The names as str, by pid, start time and name (an exec changes the name, not the other two),
// so that a long-lived writer's name is made once; bounded, one entry per pid modulo kEntries.
class ProcessNames {
public:
    // The process's name, or None when it had ended; borrowed; nullptr with an exception set.
    PyObject* name_of(const ProcessSeen& seen) noexcept;

private:
    struct Entry {
        uint32_t pid = 0;
        uint64_t started = 0;
        uint8_t name_size = 0;
        char name[kCommandNameMax];
        dirwake::Ref text;  // empty: a free entry
    };
    static constexpr size_t kEntries = 64;
    Entry entries_[kEntries];
};

// One Reader.read call's naming: names (a dict the caller gave) gets pid -> the name of each
// record's process, once per process and block.
class CallNames {
public:
    // names: None (no naming) or a dict; cache: the reader's ProcessNames, made on first use.
    // False with an exception set.
    bool start(PyObject* names, ProcessNames** cache) noexcept;
    // What the read of each block fills in; nullptr without naming.
    BlockProcesses* block() const noexcept { return processes_.get(); }
    // Notes the name of the record's process (value: its pid as an int); false with an
    // exception set.
    bool note(uint32_t pid, PyObject* value) noexcept;

private:
    PyObject* names_ = nullptr;  // borrowed from the call's arguments
    ProcessNames* cache_ = nullptr;
    std::unique_ptr<BlockProcesses> processes_;
    const ProcessSeen* last_ = nullptr;  // records come in runs from one process
};

}  // namespace dirwake_watch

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
// there to be named. /proc/PID/comm is the kernel's copy of the name and does not wait on the
// process (as /proc/PID/cmdline, which reads its memory, may); it is read without the
// interpreter lock all the same, with the block's read or, for a record that was not, on its
// own.

// The longest name kept: the kernel keeps 15 bytes; a kernel worker's name may be longer.
constexpr size_t kCommandNameMax = 64;

// What /proc said of a record's process. Plain data, made without the interpreter lock.
struct ProcessSeen {
    uint32_t pid = 0;
    bool alive = false;  // false: it had ended (or there is no such process)
    bool noted = false;  // its name is in the call's names for this block
    uint8_t name_size = 0;
    char name[kCommandNameMax];
};

// The processes whose names were read lately, each by a descriptor of its /proc/PID/comm held
// open: a descriptor stays with the process it was opened for, and reads fail (ESRCH) once
// that process has ended, whoever takes its pid next, as a pidfd tells. So a process is named
// by one pread, and a pid whose process ended is not taken for the next one to hold it. Plain
// C++, used without the interpreter lock by one call at a time (the watcher's lock); bounded
// by kOpen and an eighth of the descriptor limit; close-on-exec. A forked child reads its
// copies as they are: pread keeps no offset that the two processes would share.
class ProcessFiles {
public:
    ProcessFiles() noexcept;
    ~ProcessFiles();
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;

    ProcessSeen read(uint32_t pid) noexcept;
    // The reader is closed: every descriptor is closed, and none is kept from then on.
    void close_all() noexcept;

private:
    struct Open {
        uint32_t pid;
        int fd;
    };
    static constexpr size_t kOpen = 32;
    void close_at(size_t at) noexcept;
    void close_open() noexcept;

    Open open_[kOpen];
    size_t limit_;  // how many may be open
    size_t used_ = 0;
    size_t next_ = 0;  // the slot a newcomer takes once all are used
};

// The processes of one block's records, each read once, in the release of the interpreter lock
// that read the block. A call's own: that release writes it.
class BlockProcesses {
public:
    explicit BlockProcesses(ProcessFiles* files) noexcept : files_(files) {}
    // Reads the processes of the block's records (the first kSlots of them); no Python.
    void read_block(const char* block, size_t size) noexcept;
    // The entry for pid; one the block's reading did not reach (a record an earlier call
    // kept, more processes than slots) is read now, without the interpreter lock. Under it.
    ProcessSeen& find_or_read(uint32_t pid) noexcept;

private:
    ProcessSeen* find(uint32_t pid) noexcept;
    ProcessSeen& add(const ProcessSeen& seen) noexcept;

    static constexpr size_t kSlots = 32;  // a block's records come from a few processes
    ProcessFiles* files_;
    ProcessSeen seen_[kSlots];
    size_t used_ = 0;
    size_t next_ = 0;
};

// A reader's names: the descriptors, and the names as str by pid and name, bounded (one entry
// per pid modulo kEntries), so that a long-lived writer's name is made once.
class ProcessNames {
public:
    ProcessFiles files;

    // The process's name, or None when it had ended; borrowed; nullptr with an exception set.
    PyObject* name_of(const ProcessSeen& seen) noexcept;

private:
    struct Entry {
        uint32_t pid = 0;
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

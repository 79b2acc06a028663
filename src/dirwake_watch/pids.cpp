/*
 * Decides for each record whether its pid is filtered out, and puts the command names of the
 * records' processes into a dict. Filtering tries the two frozensets first and calls into Python
 * only for a tree answer not yet remembered. Naming passes from a block to reads of /proc through
 * held descriptors, then to cached str objects, then to the caller's dict. Reading the block first
 * fills the table that noting looks in; a pid missing there is read on the spot. The pid tables
 * are small arrays searched from the start, and once full they reuse their slots in rotation.
 */
#include "pids.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "device.h"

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

// Does not look for pid first: the caller must have had -1 from find, or the pid would take two
// slots. With 16 slots the 17th pid overwrites slot 0 and the 18th slot 1; a pid pushed out is
// asked about again.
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
    // Each attribute is fetched only if the one before was found, so an empty tree stands for a
    // failure of any of the three, with the exception already set.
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
    // The members change only once every check has passed, so a failed load leaves the earlier
    // rules whole.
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
    // Ignored wins over only: with ignored {5} and only {5, 7}, pids 5 and 9 give 1, while 7 goes
    // on to the tree, or gives 0 without one. An error, -1, leaves by the same return.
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
    // A failed call is not remembered, so the table holds real answers only.
    if (dropped >= 0) {
        answers.keep(pid, dropped != 0);
    }
    return dropped;
}

// ---------------------------------------------------------------------------------------------
// Who made a change.

namespace {

// The name a read of /proc/PID/comm gave (it ends in a newline), into seen.
void take_name(const char* data, ssize_t got, ProcessSeen* seen) noexcept {
    // got must not be negative, as the cast would make it huge. "sh\n" comes as 3 bytes and is
    // kept as 2; 65 bytes without a newline are cut to 64.
    size_t size = static_cast<size_t>(got);
    if (size > 0 && data[size - 1] == '\n') {
        --size;
    }
    seen->name_size = static_cast<uint8_t>(size < kCommandNameMax ? size : kCommandNameMax);
    std::memcpy(seen->name, data, seen->name_size);
    seen->alive = true;
}

ssize_t read_name(int fd, char* data) noexcept {
    ssize_t got;
    do {
        // Offset 0 makes a held descriptor give the current name each time; the extra byte is room
        // for the newline.
        got = ::pread(fd, data, kCommandNameMax + 1, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace

ProcessFiles::ProcessFiles() noexcept {
    rlimit files;
    const bool limited = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY;
    // A descriptor limit of 128 allows 16 and one of 1024 allows 32; below 8 the result is 0 and
    // no descriptor is held.
    limit_ =
        limited && files.rlim_cur / 8 < kOpen ? static_cast<size_t>(files.rlim_cur / 8) : kOpen;
}

ProcessFiles::~ProcessFiles() { close_open(); }

void ProcessFiles::close_open() noexcept {
    for (size_t i = 0; i < used_; ++i) {
        ::close(open_[i].fd);
    }
    used_ = next_ = 0;
}

void ProcessFiles::close_all() noexcept {
    close_open();
    limit_ = 0;
}

void ProcessFiles::close_at(size_t at) noexcept {
    ::close(open_[at].fd);
    // The last entry fills the gap, keeping the used slots contiguous. There is room again, so
    // newcomers are appended until the table is full and rotation restarts at slot 0.
    open_[at] = open_[--used_];
    next_ = 0;
}

ProcessSeen ProcessFiles::read(uint32_t pid) noexcept {
    ProcessSeen seen;
    seen.pid = pid;
    char data[kCommandNameMax + 1];
    for (size_t i = 0; i < used_; ++i) {
        if (open_[i].pid == pid) {
            const ssize_t got = read_name(open_[i].fd, data);
            if (got > 0) {
                take_name(data, got, &seen);
            } else {
                close_at(i);  // ended: whatever holds the pid later is another process
            }
            return seen;
        }
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/comm", static_cast<unsigned>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return seen;
    }
    const ssize_t got = read_name(fd, data);
    // With a limit of 0 the name is still read but the descriptor is not held; this test also
    // keeps the modulo below from dividing by zero.
    if (got <= 0 || limit_ == 0) {
        ::close(fd);
    } else if (used_ < limit_) {
        open_[used_++] = {pid, fd};
    } else {
        ::close(open_[next_].fd);
        open_[next_] = {pid, fd};
        next_ = (next_ + 1) % limit_;
    }
    if (got > 0) {
        take_name(data, got, &seen);
    }
    return seen;
}

void BlockProcesses::read_block(const char* block, size_t size) noexcept {
    // CallNames may still point at one of these slots; a mark left from the last block would make
    // it skip a pid that the new block has yet to note.
    for (size_t i = 0; i < used_; ++i) {
        seen_[i].noted = false;  // the new block's records are noted anew
    }
    used_ = 0;
    next_ = 0;
    uint32_t last = 0;
    dirwake::walk_block(block, size, [&](const dirwake::EventView& view) noexcept {
        const uint32_t pid = view.idProc;
        if (pid != 0 && pid != last && used_ < kSlots && find(pid) == nullptr) {
            seen_[used_++] = files_->read(pid);
        }
        last = pid;
        return used_ < kSlots;
    });
}

ProcessSeen* BlockProcesses::find(uint32_t pid) noexcept {
    for (size_t i = 0; i < used_; ++i) {
        if (seen_[i].pid == pid) {
            return &seen_[i];
        }
    }
    return nullptr;
}

ProcessSeen& BlockProcesses::add(const ProcessSeen& seen) noexcept {
    size_t at = used_;
    if (used_ < kSlots) {
        ++used_;
    } else {
        at = next_;
        next_ = (next_ + 1) % kSlots;
    }
    seen_[at] = seen;
    return seen_[at];
}

ProcessSeen& BlockProcesses::find_or_read(uint32_t pid) noexcept {
    ProcessSeen* known = find(pid);
    if (known != nullptr) {
        return *known;
    }
    ProcessSeen seen;
    ProcessFiles* files = files_;
    Py_BEGIN_ALLOW_THREADS
    seen = files->read(pid);
    Py_END_ALLOW_THREADS
    return add(seen);
}

PyObject* ProcessNames::name_of(const ProcessSeen& seen) noexcept {
    if (!seen.alive) {
        return Py_None;
    }
    // Pids 100 and 164 share slot 36 and replace each other. The name is compared too, since a
    // process can change it while keeping its pid. The str returned belongs to the slot, so it
    // must be used before another call can replace it.
    Entry& entry = entries_[seen.pid % kEntries];
    if (!entry.text || entry.pid != seen.pid || entry.name_size != seen.name_size ||
        std::memcmp(entry.name, seen.name, seen.name_size) != 0) {
        // decoded as os.fsdecode does
        Ref text = Ref::steal(
            PyUnicode_DecodeFSDefaultAndSize(seen.name, static_cast<Py_ssize_t>(seen.name_size)));
        if (!text) {
            return nullptr;
        }
        entry.pid = seen.pid;
        entry.name_size = seen.name_size;
        std::memcpy(entry.name, seen.name, seen.name_size);
        entry.text = std::move(text);
    }
    return entry.text.get();
}

bool CallNames::start(PyObject* names, ProcessNames** cache) noexcept {
    if (names == Py_None) {
        return true;
    }
    if (!PyDict_CheckExact(names)) {
        PyErr_SetString(PyExc_TypeError, "names must be a dict or None");
        return false;
    }
    if (*cache == nullptr) {
        *cache = new (std::nothrow) ProcessNames;
    }
    if (*cache != nullptr) {
        processes_.reset(new (std::nothrow) BlockProcesses(&(*cache)->files));
    }
    // Empty if either allocation failed, so one test covers both.
    if (!processes_) {
        PyErr_NoMemory();
        return false;
    }
    names_ = names;
    cache_ = *cache;
    return true;
}

bool CallNames::note(uint32_t pid, PyObject* value) noexcept {
    if (names_ == nullptr || pid == 0 || (last_ != nullptr && last_->pid == pid && last_->noted)) {
        return true;
    }
    ProcessSeen& seen = processes_->find_or_read(pid);
    // Set before the test of noted, so the rest of a run from this pid skips the search.
    last_ = &seen;
    if (seen.noted) {
        return true;
    }
    PyObject* name = cache_->name_of(seen);
    if (name == nullptr || PyDict_SetItem(names_, value, name) < 0) {
        return false;
    }
    // Marked only after the dict took the name, so a failure is not mistaken for a noted process.
    seen.noted = true;
    return true;
}

}  // namespace dirwake_watch

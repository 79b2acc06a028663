// dirwake_watch._native: the package's own reader of the device, which makes the package's
// Event values straight from the records, and routes them through the watcher's tables where
// that needs no Python; and (fold.cpp) the loop of the batches' fold. Private: the package
// falls back to the module's reader and to the Python loop without it.
#include <Python.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "block_stats.h"
#include "blocking.h"
#include "device.h"
#include "fold.h"
#include "globs.h"
#include "kept_runs.h"
#include "pids.h"
#include "pyref.h"
#include "read_cycle.h"

namespace dirwake_watch {

using dirwake::ByteSpan;
using dirwake::EventView;
using dirwake::PathStat;
using dirwake::Ref;

namespace {


// What the watcher routes by, borrowed from the Reader for one call.
struct Tables {
    PyObject* watches;   // dict: watched directory -> its watch
    PyObject* roots;     // dict: root -> its watch
    const Globs* globs;  // nullptr: exclusion is matched in Python, so route() takes every event
};

struct Reader {
    PyObject_HEAD
    int fd;  // -1 once closed
    bool ignore_open_close;
    PyObject* suffixes;      // tuple of bytes
    PyObject* event_type;    // the Event class, a tuple subclass
    PyObject* flagged_type;  // flags -> the subclass that holds them, or nullptr: flags dropped
    PyObject* kind_type;     // Kind
    PyObject* overflow_event;
    PyObject* error_type;  // the module's error, with its text: a failed read's cause
    PyObject* device;      // the OSError's filename for a failed read
    bool read_failed;      // the exception set is a failed read's, for read() to return
    PyObject* encoding;    // str, the file-system encoding
    PyObject* errors;      // str, its error handler
    PyObject* watches;
    PyObject* roots;
    PyObject* names;  // ("mask", "recursive", "root")
    // The package's bits, as Python has them: the event bits it keeps (Kind.ALL | Kind.DIR),
    // the kinds that may take a directory out of a tree, and those that may bring one in.
    uint32_t kept_bits;
    uint32_t gone_codes;
    uint32_t came_codes;
    PidRules* pids;           // nullptr: no process filter
    Globs* globs;             // nullptr when the patterns are matched in Python
    dirwake::KeptRuns* kept;  // what a call read and did not hand over, or nullptr
    // What names the processes of the records for read calls given names, or nullptr.
    ProcessNames* process_names;
    uint32_t last_pid;
    PyObject* pid_value;
    PyObject* kinds[64];  // Kind values by their bits (kind_of)
    uint32_t kind_bits[64];
    PyObject* flag_types[16];  // flagged_type's answers by flags value (type_of)
    uint32_t flag_values[16];
};

Reader* as_reader(PyObject* self) noexcept { return reinterpret_cast<Reader*>(self); }

// The C functions behind list.append and deque.append, learnt at import.
PyMethodDef* g_list_append = nullptr;
PyMethodDef* g_deque_append = nullptr;

// Whether calling `append` runs no code but a list's or a deque's own append.
bool is_plain_append(PyObject* append) noexcept {
    if (!PyCFunction_Check(append)) {
        return false;
    }
    PyMethodDef* method = reinterpret_cast<PyCFunctionObject*>(append)->m_ml;
    return method == g_list_append || method == g_deque_append;
}

bool learn_append(PyObject* container, PyMethodDef** out) noexcept {
    Ref append = Ref::steal(PyObject_GetAttrString(container, "append"));
    if (!append || !PyCFunction_Check(append.get())) {
        PyErr_SetString(PyExc_ImportError, "append is not a C function here");
        return false;
    }
    *out = reinterpret_cast<PyCFunctionObject*>(append.get())->m_ml;
    return true;
}

// A failed read as the package reports the module's: an OSError with the errno and the
// device's path, caused by the module's error with the module's text.
bool raise_read_error(Reader* reader, int ret) noexcept {
    PyObject* error_type = reader->error_type;
    PyObject* device = reader->device;
    bool* read_failed = &reader->read_failed;
    return dirwake::raise_read_error(ret, [=](PyObject* text) noexcept {
        Ref cause = Ref::steal(PyObject_CallOneArg(error_type, text));
        Ref error = cause ? Ref::steal(PyObject_CallFunction(PyExc_OSError, "isO", -ret,
                                                             std::strerror(-ret), device))
                          : Ref();
        if (error) {
            PyException_SetCause(error.get(), cause.release());
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            *read_failed = true;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// One event.

// The handling of one call: the sink, the routing and whether code other than the reader's
// ran for the last record.
class Call {
public:
    Call(Reader* reader, PyObject* append, PyObject* route, PyObject* follow, PyObject* resync,
         PyObject* marked, uint32_t unchanging, uint32_t kinds, CallNames* names) noexcept
        : reader_(reader),
          append_(append),
          route_(route),
          follow_(follow),
          resync_(resync),
          marked_(marked),
          unchanging_(unchanging),
          kinds_(kinds),
          names_(names) {}

    // Each event goes to the caller's append as it is made.
    static constexpr bool kHandsOverAtEnd = false;
    PyObject* events() const noexcept { return nullptr; }

    // Whether code other than the package's own ran for the last record: the caller's append.
    // The package's routing and Kind only read the tree and the device's tables, so the
    // block's answers hold across them; and the collector stays held off across them as
    // across the reader's own code (a collection would find the block's events all alive).
    bool ran_other_code() const noexcept { return other_code_; }

    // The block is stat'ed with its read while nothing but the package's own code runs between
    // its records: the events go to a list's or a deque's append. The opens and closes that
    // ignore_open_close drops are dropped before their stat.
    dirwake::BlockPlan plan() const noexcept {
        return {is_plain_append(append_), {reader_->ignore_open_close}};
    }

    bool overflow() noexcept {
        other_code_ = false;
        if (!emit(reader_->overflow_event)) {
            return false;
        }
        if (resync_ == nullptr) {
            return true;
        }
        forget_tables();  // the resync watches the trees anew
        return bool(Ref::steal(PyObject_CallNoArgs(resync_)));
    }

    bool record(const EventView& view, PathStat stat, char* scratch) noexcept {
        other_code_ = false;
        if (reader_->ignore_open_close &&
            dirwake::is_open_close_on_rdonly(view.idCode, view.mFlag)) {
            return true;
        }
        const bool directory = dirwake::is_directory_event_now(view, stat, scratch);
        if (!directory && excluded_by_suffix(view.path)) {
            return true;
        }
        if (view.idCode & dirwake::kOverflowFlag) {
            // A record marked as the device's overflow report stands for lost events, as the
            // package's own conversion reads the module's mask.
            return overflow();
        }
        const uint32_t bits =
            (view.idCode | (directory ? dirwake::kDirectoryFlag : 0)) & reader_->kept_bits;
        PyObject* kind = kind_of(bits);
        PyObject* pid = pid_of(view.idProc);
        Ref path = kind && pid ? joined_path(view.path, scratch) : Ref();
        Ref prev = path ? decoded(view.prev_path) : Ref();
        if (!prev) {
            return false;
        }
        Ref event = new_event(kind, pid, path.get(), prev.get(), flags_of(view));
        return event && names_->note(view.idProc, pid) && mark(bits, path.get(), prev.get()) &&
               deliver(event.get(), view.idProc, bits, path.get(), prev.get());
    }

private:
    bool excluded_by_suffix(ByteSpan path) const noexcept {
        PyObject* suffixes = reader_->suffixes;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffixes); ++i) {
            PyObject* suffix = PyTuple_GET_ITEM(suffixes, i);
            const ByteSpan end = {PyBytes_AS_STRING(suffix),
                                  static_cast<size_t>(PyBytes_GET_SIZE(suffix))};
            if (dirwake::ends_with(path, end)) {
                return true;
            }
        }
        return false;
    }

    // Borrowed from the reader's cache (open addressing over the few masks that occur); a Kind
    // made for bits not seen before runs Kind's code.
    PyObject* kind_of(uint32_t bits) noexcept {
        constexpr size_t kSlots = sizeof reader_->kinds / sizeof reader_->kinds[0];
        const size_t home = (bits * 2654435761u) >> 26;
        size_t at = home;
        for (size_t probe = 0; probe < kSlots; ++probe, at = (at + 1) % kSlots) {
            if (reader_->kinds[at] == nullptr) {
                break;
            }
            if (reader_->kind_bits[at] == bits) {
                return reader_->kinds[at];
            }
        }
        if (reader_->kinds[at] != nullptr) {
            at = home;  // full: the newcomer takes its home slot
        }
        Ref value = Ref::steal(PyLong_FromUnsignedLong(bits));
        Ref kind = value ? Ref::steal(PyObject_CallOneArg(reader_->kind_type, value.get())) : Ref();
        if (!kind) {
            return nullptr;
        }
        Py_XSETREF(reader_->kinds[at], kind.release());
        reader_->kind_bits[at] = bits;
        return reader_->kinds[at];
    }

    // Borrowed; pids repeat from record to record.
    PyObject* pid_of(uint32_t pid) noexcept {
        if (reader_->pid_value == nullptr || reader_->last_pid != pid) {
            PyObject* value = PyLong_FromUnsignedLong(pid);
            if (value == nullptr) {
                return nullptr;
            }
            Py_XSETREF(reader_->pid_value, value);
            reader_->last_pid = pid;
        }
        return reader_->pid_value;
    }

    Ref decode(const char* data, size_t size) noexcept {
        return Ref::steal(PyUnicode_Decode(data, static_cast<Py_ssize_t>(size),
                                           PyUnicode_AsUTF8(reader_->encoding),
                                           PyUnicode_AsUTF8(reader_->errors)));
    }

    // The path as the module's dirname and basename join again: the directory, one slash
    // unless it ends in one already, the name; decoded as os.fsdecode does.
    Ref joined_path(ByteSpan path, char* scratch) noexcept {
        const dirwake::PathParts parts = dirwake::split_path(path);
        size_t size = parts.dirname.size;
        std::memcpy(scratch, parts.dirname.data, size);
        if (size > 0 && scratch[size - 1] != '/') {
            scratch[size++] = '/';
        }
        std::memcpy(scratch + size, parts.basename.data, parts.basename.size);
        return decode(scratch, size + parts.basename.size);
    }

    // A two-path record's previous path; None for the others, and for an empty one.
    Ref decoded(ByteSpan prev) noexcept {
        return prev.size == 0 ? Ref::new_reference(Py_None) : decode(prev.data, prev.size);
    }

    // The open flags the event keeps: an open's or a close's, when the reader keeps them.
    uint32_t flags_of(const EventView& view) const noexcept {
        const bool kept =
            reader_->flagged_type != nullptr && (view.idCode & dirwake::kOpenCloseCodes);
        return kept ? view.flag_word : 0;
    }

    // The type of an event with these flags: Event for none, else flagged_type's answer,
    // borrowed from the reader's cache (as kind_of's; a value not seen before runs the
    // package's code).
    PyTypeObject* type_of(uint32_t flags) noexcept {
        if (flags == 0) {
            return reinterpret_cast<PyTypeObject*>(reader_->event_type);
        }
        constexpr size_t kSlots = sizeof reader_->flag_types / sizeof reader_->flag_types[0];
        const size_t home = (flags * 2654435761u) >> 28;
        size_t at = home;
        for (size_t probe = 0; probe < kSlots; ++probe, at = (at + 1) % kSlots) {
            if (reader_->flag_types[at] == nullptr) {
                break;
            }
            if (reader_->flag_values[at] == flags) {
                return reinterpret_cast<PyTypeObject*>(reader_->flag_types[at]);
            }
        }
        if (reader_->flag_types[at] != nullptr) {
            at = home;  // full: the newcomer takes its home slot
        }
        Ref value = Ref::steal(PyLong_FromUnsignedLong(flags));
        Ref type =
            value ? Ref::steal(PyObject_CallOneArg(reader_->flagged_type, value.get())) : Ref();
        if (!type) {
            return nullptr;
        }
        if (!PyType_Check(type.get()) ||
            !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.get()),
                              reinterpret_cast<PyTypeObject*>(reader_->event_type)) ||
            reinterpret_cast<PyTypeObject*>(type.get())->tp_basicsize !=
                PyTuple_Type.tp_basicsize) {
            PyErr_SetString(PyExc_TypeError,
                            "flagged_type must give a subclass of event_type without fields");
            return nullptr;
        }
        Py_XSETREF(reader_->flag_types[at], type.release());
        reader_->flag_values[at] = flags;
        return reinterpret_cast<PyTypeObject*>(reader_->flag_types[at]);
    }

    // tuple.__new__(type, (kind, pid, path, prev)), which is what the allocation and the four
    // stores are; the type is Event, or for an open's flags the subclass that holds them.
    Ref new_event(PyObject* kind, PyObject* pid, PyObject* path, PyObject* prev,
                  uint32_t flags) noexcept {
        PyTypeObject* type = type_of(flags);
        Ref event = type ? Ref::steal(type->tp_alloc(type, 4)) : Ref();
        if (!event) {
            return event;
        }
        PyObject* items[] = {kind, pid, path, prev};
        for (int i = 0; i < 4; ++i) {
            Py_INCREF(items[i]);
            PyTuple_SET_ITEM(event.get(), i, items[i]);
        }
        return event;
    }

    // The paths whose entries the event may have changed, added to the kept state's set.
    bool mark(uint32_t bits, PyObject* path, PyObject* prev) noexcept {
        if (marked_ == nullptr || (bits & unchanging_)) {
            return true;
        }
        if (PySet_Add(marked_, path) < 0) {
            return false;
        }
        return prev == Py_None || !(bits & dirwake::kWkRename) || PySet_Add(marked_, prev) == 0;
    }

    bool emit(PyObject* event) noexcept {
        if (!is_plain_append(append_)) {
            other_code_ = true;
            forget_tables();  // the caller's code may change them
        }
        return bool(Ref::steal(PyObject_CallOneArg(append_, event)));
    }

    // route (or, for an event the process filter leaves out, follow: the trees' upkeep alone).
    bool route_in_python(PyObject* to, PyObject* event, uint32_t bits) noexcept {
        forget_tables();  // they may change
        Ref value = Ref::steal(PyLong_FromUnsignedLong(bits));
        PyObject* args[] = {event, value.get()};
        return value && bool(Ref::steal(PyObject_Vectorcall(to, args, 2, nullptr)));
    }

    // Whether the process filter leaves the event out: 1, 0, -1. PidFilter.drops reads /proc
    // and changes neither the tables nor the tree, so the block's answers hold across it.
    int dropped_by_process(uint32_t pid, PyObject* event) noexcept {
        return reader_->pids == nullptr
                   ? 0
                   : reader_->pids->drops(pid, PyTuple_GET_ITEM(event, 1), tree_answers_);
    }

    // As the watcher's _route: events that change a tree go to Python; the others are
    // filtered by their watch's kinds and the exclude patterns here. An event the process
    // filter leaves out is handed to no one, but the trees follow it all the same.
    bool deliver(PyObject* event, uint32_t pid, uint32_t bits, PyObject* path,
                 PyObject* prev) noexcept {
        const int by_process = dropped_by_process(pid, event);
        if (by_process < 0) {
            return false;
        }
        if (route_ == nullptr) {
            return by_process || !(bits & kinds_) || emit(event);
        }
        PyObject* to_python = by_process ? follow_ : route_;
        if (reader_->globs == nullptr) {
            return to_python == nullptr || route_in_python(to_python, event, bits);
        }
        int changes_tree = needs_trees(bits, path, prev);
        Ref watch;
        if (changes_tree == 0) {
            watch = watch_of(path);
            if (!watch && PyErr_Occurred()) {
                return false;
            }
            changes_tree = watch && (bits & reader_->came_codes) && (bits & dirwake::kDirectoryFlag)
                               ? truth(watch.get(), 1)
                               : 0;
        }
        if (changes_tree != 0) {
            return changes_tree > 0 &&
                   (to_python == nullptr || route_in_python(to_python, event, bits));
        }
        if (by_process) {
            return true;
        }
        if (!watch) {
            return emit(event);
        }
        int dropped = filtered_out(watch.get(), bits, path, prev);
        return dropped < 0 ? false : dropped > 0 || emit(event);
    }

    // Whether the event needs the trees' Python: it names a root (a directory's end, another
    // moved in its place, a change of a file given as a root), or takes a watched directory
    // out: 1, 0, -1 on error.
    int needs_trees(uint32_t bits, PyObject* path, PyObject* prev) noexcept {
        const bool rename = (bits & dirwake::kWkRename) != 0;
        int root = PyDict_Contains(reader_->roots, path);
        if (root == 0 && rename && prev != Py_None) {
            root = PyDict_Contains(reader_->roots, prev);
        }
        if (root != 0 || !(bits & reader_->gone_codes)) {
            return root;
        }
        PyObject* gone = rename ? prev : path;
        return gone == Py_None ? 0 : PyDict_Contains(reader_->watches, gone);
    }

    // The watch of the path's directory (new reference), or empty: none, or an error set.
    // The last directory's answer is kept until Python code runs: events come in runs from
    // one directory.
    Ref watch_of(PyObject* path) noexcept {
        const Py_ssize_t slash = PyUnicode_FindChar(path, '/', 0, PyUnicode_GET_LENGTH(path), -1);
        if (slash == -2) {
            return Ref();
        }
        for (size_t n = 0; slash > 0 && n < kRecentDirectories; ++n) {
            const size_t i = (last_hit_ + n) % kRecentDirectories;
            PyObject* known = parents_[i].get();
            if (known != nullptr && PyUnicode_GET_LENGTH(known) == slash &&
                starts_with(path, known, slash)) {
                last_hit_ = i;
                return Ref::new_reference(watches_[i].get());
            }
        }
        Ref parent = parent_of(path, slash);
        PyObject* watch =
            parent ? PyDict_GetItemWithError(reader_->watches, parent.get()) : nullptr;
        if (watch == nullptr && PyErr_Occurred()) {
            return Ref();
        }
        const size_t at = next_slot_++ % kRecentDirectories;
        watches_[at] = Ref::new_reference(watch);
        parents_[at] = std::move(parent);
        return Ref::new_reference(watch);
    }

    // Whether path begins with known (of that length): compared in place when both are stored
    // alike (a str keeps the narrowest form its characters fit).
    static bool starts_with(PyObject* path, PyObject* known, Py_ssize_t length) noexcept {
        const int kind = PyUnicode_KIND(path);
        if (PyUnicode_KIND(known) == kind) {
            return std::memcmp(PyUnicode_DATA(path), PyUnicode_DATA(known),
                               static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
        }
        return PyUnicode_Tailmatch(path, known, 0, length, -1) == 1;
    }

    // _parent: what precedes the last slash (at `slash`), or "/".
    static Ref parent_of(PyObject* path, Py_ssize_t slash) noexcept {
        if (slash <= 0) {
            return Ref::steal(PyUnicode_FromString("/"));
        }
        return Ref::steal(PyUnicode_Substring(path, 0, slash));
    }

    // The truth of one of the watch's attributes ("mask", "recursive", "root": 0, 1, 2).
    int truth(PyObject* watch, int name) noexcept {
        Ref value = attribute(watch, name);
        return value ? PyObject_IsTrue(value.get()) : -1;
    }

    // The tables' answers kept until Python code runs.
    void forget_tables() noexcept {
        for (size_t i = 0; i < kRecentDirectories; ++i) {
            parents_[i] = Ref();
            watches_[i] = Ref();
        }
        facts_watch_ = Ref();
    }

    // The watch's mask and root, read once while the same watch comes again (a recursive
    // tree's directories share theirs). False with an exception set.
    bool watch_facts(PyObject* watch) noexcept {
        if (facts_watch_.get() == watch) {
            return true;
        }
        Ref mask = attribute(watch, 0);
        Ref root = mask ? attribute(watch, 2) : Ref();
        if (!root) {
            return false;
        }
        const unsigned long kinds = PyLong_AsUnsignedLongMask(mask.get());
        if (kinds == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            return false;
        }
        if (!PyUnicode_Check(root.get())) {
            PyErr_SetString(PyExc_TypeError, "a watch's root must be a str");
            return false;
        }
        facts_mask_ = kinds;
        facts_root_length_ = PyUnicode_GET_LENGTH(root.get());
        facts_watch_ = Ref::new_reference(watch);
        return true;
    }

    Ref attribute(PyObject* watch, int name) noexcept {
        return Ref::steal(PyObject_GetAttr(watch, PyTuple_GET_ITEM(reader_->names, name)));
    }

    // Whether the watch's kinds or the exclude patterns leave the event out: 1, 0, -1.
    int filtered_out(PyObject* watch, uint32_t bits, PyObject* path, PyObject* prev) noexcept {
        if (!watch_facts(watch)) {
            return -1;
        }
        if (!(bits & facts_mask_)) {
            return 1;
        }
        int out = excluded(watch, path);
        if (out <= 0) {
            return out;
        }
        return prev_excluded(prev);
    }

    // _excluded: the path relative to the watch's root matches a pattern.
    int excluded(PyObject* watch, PyObject* path) noexcept {
        if (reader_->globs->empty()) {
            return 0;
        }
        if (!watch_facts(watch)) {
            return -1;
        }
        const dirwake_watch::Text text = dirwake_watch::Text::of(path);
        Py_ssize_t from = facts_root_length_;
        while (from < text.size && text.at(from) == '/') {
            ++from;
        }
        return reader_->globs->match(text, from < text.size ? from : text.size);
    }

    int prev_excluded(PyObject* prev) noexcept {
        if (prev == Py_None) {
            return 1;
        }
        Ref watch = watch_of(prev);
        if (!watch) {
            return PyErr_Occurred() ? -1 : 1;
        }
        return excluded(watch.get(), prev);
    }

    Reader* reader_;
    PyObject* append_;
    PyObject* route_;
    PyObject* follow_;  // nullptr: the trees do not follow what the process filter leaves out
    PyObject* resync_;
    PyObject* marked_;  // an exact set, or nullptr
    uint32_t unchanging_;
    uint32_t kinds_;  // without routing, only events with one of these bits are handed over
    CallNames* names_;
    bool other_code_ = false;
    TreeAnswers tree_answers_;
    // The directories watch_of looked up last (empty slots: none), and their watches (empty:
    // none); events come in runs from a few directories.
    static constexpr size_t kRecentDirectories = 8;
    Ref parents_[kRecentDirectories];
    Ref watches_[kRecentDirectories];
    size_t next_slot_ = 0;
    size_t last_hit_ = 0;  // where the look-up starts: the slot that answered last
    Ref facts_watch_;      // the watch whose mask and root length follow
    unsigned long facts_mask_ = 0;
    Py_ssize_t facts_root_length_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The device side of the read cycle (read_cycle.h).

// The device as the Reader's descriptor reaches it: a poll, and when it is readable one read and
// the stats of what it brought, all in one release of the interpreter lock. Only plain values
// go into the release (the descriptor, the buffer, the plan).
class PollSource {
public:
    PollSource(Reader* reader, BlockProcesses* processes) noexcept
        : reader_(reader), processes_(processes) {}

    // The poll goes with each read, so the cycle may always go on to read.
    int wait() const noexcept { return 1; }
    int wait_again() const noexcept { return 1; }

    bool usable() const noexcept {
        return reader_->fd >= 0 || raise_read_error(dirwake::kClosedDescriptor);
    }

    // True with the read's result in *ret, or *ready false when there is nothing to read; false
    // with an exception set.
    bool read(dirwake::ReadBuffer* buffer, dirwake::BlockPlan plan, int* ret,
              bool* ready) const noexcept {
        if (!usable()) {
            return false;
        }
        const int fd = reader_->fd;
        BlockProcesses* processes = processes_;
        *ready = false;
        return dirwake::run_blocking(
            [fd, buffer, plan, ready, processes] {
                pollfd wait = {fd, POLLIN, 0};
                const int polled = poll(&wait, 1, 0);
                if (polled < 0) {
                    return -errno;
                }
                *ready = polled > 0;
                if (!*ready) {
                    return 0;
                }
                const int result = dirwake::read_block(fd, buffer, plan);
                if (processes != nullptr && result > 0) {
                    processes->read_block(buffer->block, static_cast<size_t>(result));
                }
                return result;
            },
            ret);
    }

    // The queue reset after an overflow; its result does not matter.
    bool reset_queue() const noexcept {
        if (!usable()) {
            return false;
        }
        const int fd = reader_->fd;
        int ignored = 0;
        return dirwake::run_blocking([fd] { return dirwake::dirwake_reset_queue(fd); }, &ignored);
    }

    bool raise_read_error(int ret) const noexcept {
        return dirwake_watch::raise_read_error(reader_, ret);
    }

private:
    Reader* reader_;
    BlockProcesses* processes_;  // the call's, plain data: nullptr without naming
};

// What the Reader's calls read and did not hand over, kept on the Reader.
class ReaderStore {
public:
    explicit ReaderStore(Reader* reader) noexcept : reader_(reader) {}

    dirwake::Kept take() noexcept {
        dirwake::Kept kept;
        if (reader_->kept != nullptr) {
            kept.runs = std::move(*reader_->kept);
        }
        return kept;
    }

    // Ahead of what a call made meanwhile (a signal handler's) kept: it read later. Lost only
    // when memory runs out; the call's own error stands.
    void keep_ahead(dirwake::Kept&& kept) noexcept {
        if (kept.runs.empty()) {
            return;
        }
        if (reader_->kept == nullptr) {
            reader_->kept = new (std::nothrow) dirwake::KeptRuns;
            if (reader_->kept == nullptr) {
                return;
            }
        }
        kept.runs.add(std::move(*reader_->kept));
        *reader_->kept = std::move(kept.runs);
    }

private:
    Reader* reader_;
};

// ---------------------------------------------------------------------------------------------
// The type.

const char kReaderDoc[] =
    "Reader(fd, error_type, ignore_open_close, suffixes, event_type, kind_type, overflow_event,\n"
    "       encoding, errors, watches, roots, patterns, device, bits, pids=None,\n"
    "       flagged_type=None)\n--\n\n"
    "Reads the device's records on fd into Events. watches and roots are the watcher's tables\n"
    "(dicts by directory); patterns its exclude globs. A failed read is an OSError with the\n"
    "errno and device as its filename, caused by error_type with the module's text. bits is\n"
    "(kept, gone, came): the event bits kept, the kinds that may take a directory out of a\n"
    "tree and those that may bring one in. pids, a PidFilter, leaves out events by process.\n"
    "flagged_type(flags), if given, is the type of an open's or a close's event whose flags are\n"
    "not 0: a subclass of event_type without fields of its own, that holds them.";

// (kept, gone, came), each an int of 32 bits.
bool read_bits(PyObject* bits, Reader* reader) noexcept {
    uint32_t* fields[] = {&reader->kept_bits, &reader->gone_codes, &reader->came_codes};
    if (!PyTuple_Check(bits) || PyTuple_GET_SIZE(bits) != 3) {
        PyErr_SetString(PyExc_TypeError, "bits must be (kept, gone, came)");
        return false;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* value = PyTuple_GET_ITEM(bits, i);
        const unsigned long got = PyLong_Check(value) ? PyLong_AsUnsignedLong(value) : 0;
        if (!PyLong_Check(value) || (got == static_cast<unsigned long>(-1) && PyErr_Occurred()) ||
            got > UINT32_MAX) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, "bits must be (kept, gone, came), ints of 32 bits");
            return false;
        }
        *fields[i] = static_cast<uint32_t>(got);
    }
    return true;
}

// The process filter, or nullptr for None; false with an exception set.
bool read_pids(PyObject* filter, PidRules** out) noexcept {
    if (filter == Py_None) {
        return true;
    }
    *out = new (std::nothrow) PidRules;
    if (*out == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    return (*out)->load(filter);
}

bool check_suffixes(PyObject* suffixes, Ref* out) noexcept {
    Ref listed = Ref::steal(PySequence_Fast(suffixes, "suffixes must be a sequence"));
    if (!listed) {
        return false;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(listed.get());
    Ref encoded = Ref::steal(PyTuple_New(count));
    for (Py_ssize_t i = 0; encoded && i < count; ++i) {
        PyObject* suffix = PySequence_Fast_GET_ITEM(listed.get(), i);
        if (!PyUnicode_Check(suffix)) {
            PyErr_Format(PyExc_TypeError, "a suffix must be a str, not %.200s",
                         Py_TYPE(suffix)->tp_name);
            return false;
        }
        PyObject* bytes = PyUnicode_AsUTF8String(suffix);
        if (bytes == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(encoded.get(), i, bytes);
    }
    *out = std::move(encoded);
    return bool(*out);
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"fd",
                                     "error_type",
                                     "ignore_open_close",
                                     "suffixes",
                                     "event_type",
                                     "kind_type",
                                     "overflow_event",
                                     "encoding",
                                     "errors",
                                     "watches",
                                     "roots",
                                     "patterns",
                                     "device",
                                     "bits",
                                     "pids",
                                     "flagged_type",
                                     nullptr};
    int fd = -1;
    int ignore_open_close = 1;
    PyObject *error_type, *suffixes, *event_type, *kind_type, *overflow_event, *encoding, *errors,
        *watches, *roots, *patterns, *device, *bits;
    PyObject* pids = Py_None;
    PyObject* flagged_type = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iOpOOOOUUO!O!OUO|OO:Reader",
                                     const_cast<char**>(keywords), &fd, &error_type,
                                     &ignore_open_close, &suffixes, &event_type, &kind_type,
                                     &overflow_event, &encoding, &errors, &PyDict_Type, &watches,
                                     &PyDict_Type, &roots, &patterns, &device, &bits, &pids,
                                     &flagged_type)) {
        return nullptr;
    }
    if (!PyType_Check(event_type) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(event_type), &PyTuple_Type)) {
        PyErr_SetString(PyExc_TypeError, "event_type must be a tuple subclass");
        return nullptr;
    }
    if (flagged_type != Py_None && !PyCallable_Check(flagged_type)) {
        PyErr_SetString(PyExc_TypeError, "flagged_type must be callable");
        return nullptr;
    }
    Ref encoded;
    Ref listed = Ref::steal(PySequence_Fast(patterns, "patterns must be a sequence"));
    Ref names = Ref::steal(PyTuple_New(3));
    const char* attributes[] = {"mask", "recursive", "root"};
    for (int i = 0; names && i < 3; ++i) {
        PyObject* name = PyUnicode_InternFromString(attributes[i]);
        if (name == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(names.get(), i, name);
    }
    if (!listed || !names || !check_suffixes(suffixes, &encoded)) {
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    Reader* reader = as_reader(self.get());
    reader->fd = fd;
    reader->ignore_open_close = ignore_open_close != 0;
    reader->suffixes = encoded.release();
    PyObject** slots[] = {&reader->event_type, &reader->kind_type, &reader->overflow_event,
                          &reader->error_type, &reader->encoding,  &reader->errors,
                          &reader->watches,    &reader->roots,     &reader->device};
    PyObject* values[] = {event_type, kind_type, overflow_event, error_type, encoding,
                          errors,     watches,   roots,          device};
    for (int i = 0; i < 9; ++i) {
        Py_INCREF(values[i]);
        *slots[i] = values[i];
    }
    reader->names = names.release();
    if (flagged_type != Py_None) {
        Py_INCREF(flagged_type);
        reader->flagged_type = flagged_type;
    }
    if (!read_bits(bits, reader) || !read_pids(pids, &reader->pids)) {
        return nullptr;
    }
    reader->globs = new (std::nothrow) Globs;
    if (reader->globs == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!reader->globs->compile(listed.get())) {
        if (PyErr_Occurred()) {
            return nullptr;
        }
        delete reader->globs;
        reader->globs = nullptr;
    }
    return self.release();
}

void reader_dealloc(PyObject* self) noexcept {
    Reader* reader = as_reader(self);
    PyObject** slots[] = {&reader->suffixes,       &reader->event_type, &reader->kind_type,
                          &reader->overflow_event, &reader->error_type, &reader->encoding,
                          &reader->errors,         &reader->watches,    &reader->roots,
                          &reader->names,          &reader->pid_value,  &reader->device,
                          &reader->flagged_type};
    for (PyObject** slot : slots) {
        Py_CLEAR(*slot);
    }
    for (PyObject*& kind : reader->kinds) {
        Py_CLEAR(kind);
    }
    for (PyObject*& type : reader->flag_types) {
        Py_CLEAR(type);
    }
    delete reader->globs;
    delete reader->pids;
    delete reader->process_names;
    delete reader->kept;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const char kReadDoc[] =
    "read(append, route=None, resync=None, marked=None, unchanging=0, kinds=~0, follow=None,\n"
    "     names=None)\n--\n\n"
    "Hands each Event the device has queued to append, without waiting, until the device has\n"
    "nothing more. With route, events are routed through the watcher's tables: those that\n"
    "change a tree, or that the patterns cannot be matched for here, go to route(event, bits);\n"
    "after an overflow resync() is called. With marked (a set), the path of each event whose\n"
    "kind has no bit of unchanging, and a rename's old path, are added to it. Without route,\n"
    "only events with a bit of kinds are handed over. An event the process filter leaves out\n"
    "is marked all the same, and goes to follow(event, bits) where it would go to route.\n"
    "With names (a dict), names[pid] is the command name of each event's process as /proc\n"
    "told it when the record was read (None: it had ended).\n"
    "Returns None, or the OSError of a failed read of the device (the events before it were\n"
    "handed over); other failures raise. Records read but not handed over when a call fails\n"
    "are handed over first by the next call.";

// The result of a read that failed: the device's OSError, returned so that the caller tells it
// from an exception of its own code; anything else is raised.
PyObject* failed_read(Reader* reader) noexcept {
    const bool device_failed = reader->read_failed && PyErr_ExceptionMatches(PyExc_OSError);
    reader->read_failed = false;
    if (!device_failed) {
        return nullptr;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

PyObject* reader_read(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"append", "route",  "resync", "marked", "unchanging",
                                     "kinds",  "follow", "names",  nullptr};
    PyObject* append;
    PyObject* route = Py_None;
    PyObject* resync = Py_None;
    PyObject* marked = Py_None;
    unsigned int unchanging = 0;
    unsigned int kinds = ~0u;
    PyObject* follow = Py_None;
    PyObject* names = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOIIOO:read", const_cast<char**>(keywords),
                                     &append, &route, &resync, &marked, &unchanging, &kinds,
                                     &follow, &names)) {
        return nullptr;
    }
    if (marked != Py_None && Py_TYPE(marked) != &PySet_Type) {
        PyErr_SetString(PyExc_TypeError, "marked must be a set or None");
        return nullptr;
    }
    Reader* reader = as_reader(self);
    CallNames naming;
    if (!naming.start(names, &reader->process_names)) {
        return nullptr;
    }
    Call call(reader, append, route == Py_None ? nullptr : route,
              follow == Py_None ? nullptr : follow, resync == Py_None ? nullptr : resync,
              marked == Py_None ? nullptr : marked, unchanging, kinds, &naming);
    PollSource device(reader, naming.block());
    ReaderStore store(reader);
    if (!dirwake::drain(device, call, store)) {
        return failed_read(reader);
    }
    Py_RETURN_NONE;
}

PyObject* reader_close(PyObject* self, PyObject*) noexcept {
    Reader* reader = as_reader(self);
    reader->fd = -1;
    if (reader->process_names != nullptr) {
        reader->process_names->files.close_all();
    }
    Py_RETURN_NONE;
}

PyMethodDef reader_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_read)),
     METH_VARARGS | METH_KEYWORDS, kReadDoc},
    {"close", reader_close, METH_NOARGS,
     "close()\n--\n\nForgets the descriptor: later reads fail (EBADF)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, reader_methods},
    {Py_tp_doc, const_cast<char*>(kReaderDoc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {"dirwake_watch._native.Reader", sizeof(Reader), 0, Py_TPFLAGS_DEFAULT,
                           reader_slots};

// ---------------------------------------------------------------------------------------------
// Globs, for the package's Exclude.

struct GlobsObject {
    PyObject_HEAD
    Globs* globs;
};

PyObject* globs_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"patterns", nullptr};
    PyObject* patterns;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Globs", const_cast<char**>(keywords),
                                     &patterns)) {
        return nullptr;
    }
    Ref listed = Ref::steal(PySequence_Fast(patterns, "patterns must be a sequence"));
    if (!listed) {
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) {
        return nullptr;
    }
    GlobsObject* object = reinterpret_cast<GlobsObject*>(self.get());
    object->globs = new (std::nothrow) Globs;
    if (object->globs == nullptr) {
        return PyErr_NoMemory();
    }
    if (!object->globs->compile(listed.get())) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "a pattern is not matched natively");
        }
        return nullptr;
    }
    return self.release();
}

void globs_dealloc(PyObject* self) noexcept {
    delete reinterpret_cast<GlobsObject*>(self)->globs;
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* globs_match(PyObject* self, PyObject* relative) noexcept {
    if (!PyUnicode_Check(relative) || PyUnicode_READY(relative) < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, "match takes a str");
        }
        return nullptr;
    }
    const Globs* globs = reinterpret_cast<GlobsObject*>(self)->globs;
    return PyBool_FromLong(globs->match(Text::of(relative), 0));
}

PyMethodDef globs_methods[] = {
    {"match", globs_match, METH_O,
     "match(relative)\n--\n\nWhether the relative path (components joined by '/') is left out."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot globs_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(globs_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(globs_dealloc)},
    {Py_tp_methods, globs_methods},
    {Py_tp_doc, const_cast<char*>("Globs(patterns)\n--\n\nExclude's patterns, matched natively; "
                                  "ValueError for one with a character class.")},
    {0, nullptr},
};

PyType_Spec globs_spec = {"dirwake_watch._native.Globs", sizeof(GlobsObject), 0, Py_TPFLAGS_DEFAULT,
                          globs_slots};

int native_exec(PyObject* module) noexcept {
    Ref list = Ref::steal(PyList_New(0));
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    Ref deque =
        collections ? Ref::steal(PyObject_CallMethod(collections.get(), "deque", nullptr)) : Ref();
    if (!list || !deque || !learn_append(list.get(), &g_list_append) ||
        !learn_append(deque.get(), &g_deque_append)) {
        return -1;
    }
    Ref type = Ref::steal(PyType_FromSpec(&reader_spec));
    if (!type || PyModule_AddObject(module, "Reader", type.get()) < 0) {
        return -1;
    }
    type.release();
    Ref globs = Ref::steal(PyType_FromSpec(&globs_spec));
    if (!globs || PyModule_AddObject(module, "Globs", globs.get()) < 0) {
        return -1;
    }
    globs.release();
    return add_fold_functions(module);
}

PyModuleDef_Slot native_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(native_exec)},
    {0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "dirwake_watch._native",
    "dirwake_watch's own reader of the device (private).",
    0,
    nullptr,
    native_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dirwake_watch

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&dirwake_watch::native_module); }

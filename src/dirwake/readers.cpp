// The module's two event readers. Both run the read cycle of read_cycle.h, waiting with the
// module's select and keeping what they did not hand over with the watcher, and differ only in
// what they make of each record; the record rules themselves are the device layer's.
#include "readers.h"

#include <cstddef>
#include <new>
#include <utility>

#include "block_stats.h"
#include "blocking.h"
#include "device.h"
#include "events.h"
#include "pyref.h"
#include "pyutil.h"
#include "read_cycle.h"
#include "utf8.h"
#include "versions.h"
#include "watcher_state.h"

namespace dirwake {

namespace {

// ---------------------------------------------------------------------------------------------
// The device side: the module's select, the watcher's descriptor, the watcher's store.

bool unpack_three(PyObject* result, Ref* items) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        items[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)",
                             i);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        return false;
    }
    return !PyErr_Occurred();
}

// The device side of one call: each wait and read on the descriptor wk_fd shows at that moment.
// Nothing is done on a number the watcher itself closed: that raises with kClosedDescriptor.
class DeviceCycle {
public:
    DeviceCycle(PyObject* self, PyObject* timeout) noexcept : self_(self), timeout_(timeout) {}

    // select([wk_fd], [], [], timeout) through the module's select: 1 when the device is
    // readable, 0 when not, -1 with an exception set. With a time-out of None only the first
    // wait blocks; the later ones poll, or the call would never hand back what it read.
    int wait() noexcept {
        Ref select = lookup_global(names.select);
        Ref fd = select ? Ref::steal(PyObject_GetAttr(self_, names.wk_fd)) : Ref();
        if (!fd) {
            return -1;
        }
        if (shows_closed_descriptor(self_, fd.get())) {
            raise_read_error(kClosedDescriptor);
            return -1;
        }
        Ref read_set = Ref::steal(PyList_New(1));
        Ref write_set = Ref::steal(PyList_New(0));
        Ref error_set = Ref::steal(PyList_New(0));
        if (!read_set || !write_set || !error_set) {
            return -1;
        }
        const DescriptorUse use(self_, shown_descriptor(fd.get()));
        PyList_SET_ITEM(read_set.get(), 0, fd.release());
        PyObject* call_args[] = {read_set.get(), write_set.get(), error_set.get(), wait_timeout()};
        if (call_args[3] == nullptr) {
            return -1;
        }
        Ref result = Ref::steal(PyObject_Vectorcall(select.get(), call_args, 4, nullptr));
        Ref items[3];
        if (!result || !unpack_three(result.get(), items)) {
            return -1;
        }
        return PyObject_IsTrue(items[0].get());
    }

    // Whether the descriptor may be used at all, before the call hands over what the watcher
    // kept: false with the closed descriptor's error set.
    bool usable() noexcept {
        int32_t fd = 0;
        return usable_fd(&fd);
    }

    // The wait after a block, as wait() after the first.
    int wait_again() noexcept {
        waited_ = true;
        return wait();
    }

    // One read of a block into the buffer without the interpreter lock, and the block's stats
    // right after it in the same release when `plan` asks for them. Only plain values go in
    // there (the descriptor, the buffer, the plan): nothing in it can reach a Python object.
    // True with the device operation's result in *ret, false with an exception set. The wait
    // before it found the device readable: *ready stays true.
    bool read(ReadBuffer* buffer, BlockPlan plan, int* ret, bool* ready) noexcept {
        *ready = true;
        int32_t fd = 0;
        if (!usable_fd(&fd)) {
            return false;
        }
        const DescriptorUse use(self_, fd);
        return run_blocking([fd, buffer, plan] { return read_block(fd, buffer, plan); }, ret);
    }

    // With the module's CyDirwakeError as bound now.
    static bool raise_read_error(int ret) noexcept {
        return dirwake::raise_read_error(ret, [](PyObject* text) noexcept {
            raise_dirwake_error(text);
        });
    }

    // The queue reset after an overflow; its result does not matter.
    bool reset_queue() noexcept {
        int32_t fd = 0;
        int ignored = 0;
        if (!usable_fd(&fd)) {
            return false;
        }
        const DescriptorUse use(self_, fd);
        return run_blocking([fd] { return dirwake_reset_queue(fd); }, &ignored);
    }

private:
    bool usable_fd(int32_t* fd) noexcept {
        if (!watcher_fd(self_, fd)) {
            return false;
        }
        return !closed_by_watcher(self_, *fd) || raise_read_error(kClosedDescriptor);
    }

    PyObject* wait_timeout() noexcept {
        if (waited_ && timeout_ == Py_None) {
            if (!poll_) {
                poll_ = Ref::steal(PyLong_FromLong(0));
            }
            return poll_.get();
        }
        waited_ = true;
        return timeout_;
    }

    PyObject* self_;
    PyObject* timeout_;
    bool waited_ = false;
    Ref poll_;
};

// Where a watcher's reader calls keep what they took and did not hand over: with the watcher.
class WatcherStore {
public:
    explicit WatcherStore(PyObject* self) noexcept : self_(self) {}
    Kept take() noexcept { return take_kept(self_); }
    void keep_ahead(Kept&& kept) noexcept { dirwake::keep_ahead(self_, static_cast<Kept&&>(kept)); }

private:
    PyObject* self_;
};

// A reader call on the watcher `self`, waiting with the module's select for `timeout`.
template <typename Records>
bool drain_watcher(PyObject* self, PyObject* timeout, Records& records) noexcept {
    DeviceCycle device(self, timeout);
    WatcherStore store(self);
    return drain(device, records, store);
}

// ---------------------------------------------------------------------------------------------
// What both readers make of a record.

// A module global as lookup_global finds it, looked up again only once the module's namespace
// has changed, as CPython's own caches of globals do: a rebinding takes effect on the next use.
// A name the namespace does not hold (a builtin, or none) is looked up every time.
class CachedGlobal {
public:
    explicit CachedGlobal(PyObject* name) noexcept : name_(name) {}

    // Borrowed, held here until the next get(); nullptr with an exception set.
    PyObject* get() noexcept {
        PyObject* globals = module_globals();
        if (version_ != 0 && dict_version(globals) == version_) {
            return value_.get();
        }
        // The version is taken before the look-up, so that a change during it is not missed.
        uint64_t version = watch_dict(globals) ? dict_version(globals) : 0;
        PyObject* found = PyDict_GetItemWithError(globals, name_);
        if (found == nullptr) {
            version = 0;
            value_ = PyErr_Occurred() ? Ref() : lookup_global(name_);
        } else {
            value_ = Ref::new_reference(found);
        }
        version_ = version;
        return value_.get();
    }

    // The value when the look-up raises nothing, else nullptr with nothing raised: for deciding
    // in advance, with the error left to the use that meets it.
    PyObject* peek() noexcept {
        PyObject* value = get();
        if (value == nullptr) {
            PyErr_Clear();
        }
        return value;
    }

private:
    PyObject* name_;
    Ref value_;
    uint64_t version_ = 0;  // 0: nothing kept
};

// Whether adding the directory bit runs no code: it is an int.
bool is_plain_directory_bit(PyObject* bit) noexcept { return PyLong_CheckExact(bit); }

// mask | C_WKET_DIR, as the module binds it now, kept to 32 unsigned bits. Sets `other_code`
// when a C_WKET_DIR that is not an int may have run code of its own.
bool add_directory_bit(CachedGlobal& dir_bit, uint32_t* mask, bool* other_code) noexcept {
    PyObject* bit = dir_bit.get();
    if (bit == nullptr) {
        return false;
    }
    if (is_plain_directory_bit(bit)) {
        uint32_t value = 0;
        if (!as_uint32(bit, &value)) {
            return false;
        }
        *mask |= value;
        return true;
    }
    *other_code = true;
    Ref held = Ref::new_reference(bit);
    Ref code = Ref::steal(PyLong_FromUnsignedLong(*mask));
    Ref combined = code ? Ref::steal(PyNumber_Or(code.get(), held.get())) : Ref();
    return combined && as_uint32(combined.get(), mask);
}

// Whether the directory bit is an int, so that adding it runs no code.
bool directory_bit_is_int(CachedGlobal& dir_bit) noexcept {
    PyObject* bit = dir_bit.peek();
    return bit != nullptr && is_plain_directory_bit(bit);
}

Ref bytes_of(ByteSpan span) noexcept {
    return Ref::steal(PyBytes_FromStringAndSize(span.data, static_cast<Py_ssize_t>(span.size)));
}

// ---------------------------------------------------------------------------------------------
// recv_fs_dirwake_events: the parts.

// A record's current path as a bytes object, made once and only when Python code needs it.
class PathObject {
public:
    explicit PathObject(ByteSpan span) noexcept : span_(span) {}
    ByteSpan span() const noexcept { return span_; }
    PyObject* get() noexcept {
        if (!bytes_) {
            bytes_ = bytes_of(span_);
        }
        return bytes_.get();
    }

private:
    ByteSpan span_;
    Ref bytes_;
};

// Where the events go: the caller's container, an exact list appended to directly, anything
// else through its append method.
class EventSink {
public:
    explicit EventSink(PyObject* events_buf) noexcept : events_buf_(events_buf) {}

    // Whether appending runs no code but the list's own.
    bool is_list() const noexcept { return PyList_CheckExact(events_buf_); }

    bool append(Ref event, bool* other_code) noexcept {
        if (!event) {
            return false;
        }
        if (is_list()) {
            return PyList_Append(events_buf_, event.get()) == 0;
        }
        *other_code = true;
        Ref result = Ref::steal(PyObject_CallMethodOneArg(events_buf_, names.append, event.get()));
        return bool(result);
    }

private:
    PyObject* events_buf_;
};

// An attribute of an object as PyObject_GetAttr gives it. What the object's type says of the
// name (the generic getattr, no data descriptor over it, a plain class value or none) is kept
// while the type's version tag holds, so that a use costs one look-up in the instance dict,
// which is read afresh each time: from 3.13 on a store through the instance's inline values
// need not show in the dict's own version.
class AttributeCache {
public:
    explicit AttributeCache(PyObject* name) noexcept : name_(name) {}

    // New reference, or nullptr with an exception set. Sets `other_code` when finding it may
    // have run code.
    Ref get(PyObject* obj, bool* other_code) noexcept {
        PyObject* value = plain(obj);
        if (value != nullptr) {
            return Ref::new_reference(value);
        }
        *other_code = true;
        return Ref::steal(PyObject_GetAttr(obj, name_));
    }

    // The attribute when it is found without running any code, else nullptr (nothing raised).
    // Borrowed from the instance dict or the class: a reference of one's own is taken before
    // any code runs.
    PyObject* plain(PyObject* obj) noexcept {
        PyTypeObject* type = Py_TYPE(obj);
        if (!(type == type_ && type_version_holds(type, type_tag_)) && !learn(type)) {
            return nullptr;
        }
        PyObject** slot = _PyObject_GetDictPtr(obj);
        PyObject* dict = slot != nullptr ? *slot : nullptr;
        PyObject* found = dict != nullptr ? PyDict_GetItemWithError(dict, name_) : nullptr;
        if (found != nullptr) {
            return found;
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();  // the generic getattr meets it again and reports it
            return nullptr;
        }
        return class_value_;
    }

private:
    // What the generic getattr does with the name on `type`: false when it may run code other
    // than the instance dict's look-up (another getattr, a data descriptor).
    bool learn(PyTypeObject* type) noexcept {
        type_ = nullptr;
        if (type->tp_getattro != PyObject_GenericGetAttr) {
            return false;
        }
        const unsigned int tag = type_version(type);
        PyObject* class_value = tag != 0 ? _PyType_Lookup(type, name_) : nullptr;
        if (tag == 0 || (class_value != nullptr && Py_TYPE(class_value)->tp_descr_set != nullptr)) {
            return false;
        }
        // A non-data descriptor would run when the instance dict lacks the name: none is kept.
        class_value_ = class_value != nullptr && Py_TYPE(class_value)->tp_descr_get == nullptr
                           ? class_value
                           : nullptr;
        type_ = type;
        type_tag_ = tag;
        return true;
    }

    PyObject* name_;
    PyTypeObject* type_ = nullptr;  // nullptr: nothing known
    unsigned int type_tag_ = 0;
    PyObject* class_value_ = nullptr;  // borrowed from the class while its version tag holds
};

// The watcher's exclusion patterns, read afresh for each record, tried in their own order
// against the end of the path.
class ExclusionScan {
public:
    explicit ExclusionScan(PyObject* self) noexcept : self_(self), patterns_(names.ignore_files) {}

    // 1 when a pattern matches (or the scan raised a Warning), 0 when none does, -1 on error.
    // Sets `other_code` when the scan may have run code that is not the module's.
    int matches(PathObject& path, bool* other_code) noexcept {
        PyObject* plain = plain_patterns();
        if (plain != nullptr) {
            return scan_plain(plain, path);
        }
        *other_code = true;
        int found = scan_patterns(path);
        if (found < 0 && PyErr_ExceptionMatches(PyExc_Warning)) {
            PyErr_Clear();
            return 1;
        }
        return found;
    }

    // Whether the scan runs no code but the module's.
    bool is_plain() noexcept { return plain_patterns() != nullptr; }

    // False with TypeError or UnicodeEncodeError set when the patterns cannot be used: they
    // cannot be iterated, or a list or tuple holds a str that does not encode or an object of a
    // built-in type without encode (bytes, None). Objects of a class of the caller's run the
    // caller's code to find and call encode: that is left to the scan.
    bool refuse_unusable() noexcept {
        Ref patterns = Ref::steal(PyObject_GetAttr(self_, names.ignore_files));
        if (!patterns) {
            return false;
        }
        PyObject* all = patterns.get();
        if (!is_sequence(all)) {
            if (Py_TYPE(all)->tp_iter == nullptr && !PySequence_Check(all)) {
                PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable",
                             Py_TYPE(all)->tp_name);
                return false;
            }
            return true;
        }
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(all); ++i) {
            PyObject* pattern = PySequence_Fast_GET_ITEM(all, i);
            if (PyUnicode_CheckExact(pattern)) {
                if (PyUnicode_AsUTF8AndSize(pattern, nullptr) == nullptr) {
                    return false;
                }
            } else if (!(Py_TYPE(pattern)->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                       _PyType_Lookup(Py_TYPE(pattern), names.encode) == nullptr) {
                PyErr_Format(PyExc_TypeError, "exclusion patterns must be str, not %.200s",
                             Py_TYPE(pattern)->tp_name);
                return false;
            }
        }
        return true;
    }

private:
    static bool is_sequence(PyObject* patterns) noexcept {
        return PyList_CheckExact(patterns) || PyTuple_CheckExact(patterns);
    }

    // The patterns when the scan runs no code but the module's (borrowed, nothing raised): they
    // are found as a plain attribute and are an exact list or tuple of exact str.
    PyObject* plain_patterns() noexcept {
        PyObject* patterns = patterns_.plain(self_);
        if (patterns == nullptr || !is_sequence(patterns)) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(patterns); ++i) {
            if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(patterns, i))) {
                return nullptr;
            }
        }
        return patterns;
    }

    // An exact str's encode() is its UTF-8 form, which the str keeps.
    static int str_matches(PyObject* pattern, PathObject& path) noexcept {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(pattern, &size);
        return data ? ends_with(path.span(), {data, static_cast<size_t>(size)}) : -1;
    }

    static int scan_plain(PyObject* patterns, PathObject& path) noexcept {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(patterns); ++i) {
            int match = str_matches(PySequence_Fast_GET_ITEM(patterns, i), path);
            if (match != 0) {
                return match;
            }
        }
        return 0;
    }

    // Any other patterns, as the interpreter would go through them.
    int scan_patterns(PathObject& path) noexcept {
        bool ignored = false;
        Ref patterns = patterns_.get(self_, &ignored);
        if (patterns && is_sequence(patterns.get())) {
            return scan_sequence(patterns.get(), path);
        }
        Ref iterator = patterns ? Ref::steal(PyObject_GetIter(patterns.get())) : Ref();
        if (!iterator) {
            return -1;
        }
        while (Ref pattern = Ref::steal(PyIter_Next(iterator.get()))) {
            int match = pattern_matches(pattern.get(), path);
            if (match != 0) {
                return match;
            }
        }
        return PyErr_Occurred() ? -1 : 0;
    }

    // An exact list or tuple, walked by index as its own iterator would (a list that changes
    // during the scan is read as it is at each step).
    int scan_sequence(PyObject* patterns, PathObject& path) noexcept {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(patterns); ++i) {
            Ref pattern = Ref::new_reference(PySequence_Fast_GET_ITEM(patterns, i));
            int match = pattern_matches(pattern.get(), path);
            if (match != 0) {
                return match;
            }
        }
        return 0;
    }

    static int pattern_matches(PyObject* pattern, PathObject& path) noexcept {
        if (PyUnicode_CheckExact(pattern)) {
            return str_matches(pattern, path);
        }
        Ref suffix = Ref::steal(PyObject_CallMethodNoArgs(pattern, names.encode));
        if (!suffix) {
            return -1;
        }
        if (PyBytes_CheckExact(suffix.get())) {
            const ByteSpan bytes = {PyBytes_AS_STRING(suffix.get()),
                                    static_cast<size_t>(PyBytes_GET_SIZE(suffix.get()))};
            return ends_with(path.span(), bytes);
        }
        return ends_with_object(path, suffix.get());
    }

    // Whatever else encode() gave is judged by bytes.endswith itself.
    static int ends_with_object(PathObject& path, PyObject* suffix) noexcept {
        PyObject* path_bytes = path.get();
        if (path_bytes == nullptr) {
            return -1;
        }
        Ref result = Ref::steal(PyObject_CallMethodOneArg(path_bytes, names.endswith, suffix));
        return result ? PyObject_IsTrue(result.get()) : -1;
    }

    PyObject* self_;
    AttributeCache patterns_;
};

PyObject* g_standard_dirname = nullptr;
PyObject* g_standard_basename = nullptr;

// dir_path and file_name from the module's dirname and basename; while they are os.path's
// own, their results are made here from split_path without calling them.
class PathSplit {
public:
    PathSplit() noexcept : dirname_(names.dirname), basename_(names.basename) {}

    // Whether both are os.path's own, so that splitting runs no code but the module's.
    bool is_standard() noexcept {
        return dirname_.peek() == g_standard_dirname && basename_.peek() == g_standard_basename;
    }

    // Sets `other_code` when either may have run code that is not the module's.
    bool split(PathObject& path, Ref* dir_path, Ref* file_name, bool* other_code) noexcept {
        const PathParts parts = split_path(path.span());
        if (is_standard()) {
            *dir_path = bytes_of(parts.dirname);
            *file_name = bytes_of(parts.basename);
            return *dir_path && *file_name;
        }
        *other_code = true;
        return part(path, dirname_, g_standard_dirname, parts.dirname, dir_path) &&
               part(path, basename_, g_standard_basename, parts.basename, file_name);
    }

private:
    static bool part(PathObject& path, CachedGlobal& name, PyObject* standard,
                     ByteSpan standard_result, Ref* out) noexcept {
        PyObject* found = name.get();
        if (found == nullptr) {
            return false;
        }
        if (found == standard) {
            *out = bytes_of(standard_result);
            return bool(*out);
        }
        Ref function = Ref::new_reference(found);
        PyObject* path_bytes = path.get();
        if (path_bytes == nullptr) {
            return false;
        }
        *out = Ref::steal(PyObject_CallOneArg(function.get(), path_bytes));
        if (!*out) {
            return false;
        }
        if (out->get() != Py_None && !PyBytes_CheckExact(out->get())) {
            PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                         Py_TYPE(out->get())->tp_name);
            return false;
        }
        return true;
    }

    CachedGlobal dirname_;
    CachedGlobal basename_;
};

// ---- recv_fs_dirwake_events ----

class FsEventReader {
public:
    // Each event goes to the caller's container as it is made.
    static constexpr bool kHandsOverAtEnd = false;
    PyObject* events() const noexcept { return nullptr; }

    FsEventReader(PyObject* self, PyObject* events_buf, PyObject* ignore_open_close) noexcept
        : sink_(events_buf),
          exclusions_(self),
          ignore_open_close_(ignore_open_close),
          dir_bit_(names.C_WKET_DIR) {}

    bool overflow() noexcept {
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        Ref mask_value = lookup_global(names.C_WKET_OVERFLOW);
        uint32_t mask = 0;
        if (!empty || !mask_value || !as_uint32(mask_value.get(), &mask)) {
            return false;
        }
        bool other_code = false;
        return sink_.append(Ref::steal(
                                new_fs_event(0, mask, empty.get(), empty.get(), empty.get())),
                            &other_code);
    }

    // The block is stat'ed with its read while nothing but the module's own code runs for a
    // record: the option is a bool, the events go to a list, the directory bit is an int, the
    // patterns are plain str and the path split is os.path's. The opens and closes that the
    // option drops are dropped before their stat.
    BlockPlan plan() noexcept {
        const bool plain = option_is_bool() && sink_.is_list() && directory_bit_is_int(dir_bit_) &&
                           split_.is_standard() && exclusions_.is_plain();
        return {plain, {ignore_open_close_ == Py_True}};
    }

    bool ran_other_code() const noexcept { return other_code_; }

    // Patterns that cannot be used are refused before the call takes anything from the device
    // (which would keep what it took): TypeError or UnicodeEncodeError.
    bool refuse_unusable_patterns() noexcept { return exclusions_.refuse_unusable(); }

    bool record(const EventView& view, PathStat stat, char* scratch) noexcept {
        other_code_ = !option_is_bool();
        int ignore = PyObject_IsTrue(ignore_open_close_);
        if (ignore < 0) {
            return false;
        }
        if (ignore && is_open_close_on_rdonly(view.idCode, view.mFlag)) {
            return true;
        }
        PathObject path(view.path);
        const bool decodable = is_valid_utf8(view.path.data, view.path.size) &&
                               is_valid_utf8(view.prev_path.data, view.prev_path.size);
        Ref prev_path = bytes_of(view.prev_path);
        uint32_t mask = view.idCode;
        const bool directory = is_directory_event_now(view, stat, scratch);
        if (!prev_path || (directory && !add_directory_bit(dir_bit_, &mask, &other_code_))) {
            return false;
        }
        if (!directory) {
            int excluded = exclusions_.matches(path, &other_code_);
            if (excluded != 0) {
                return excluded > 0;
            }
        }
        Ref dir_path, file_name;
        if (!split_.split(path, &dir_path, &file_name, &other_code_)) {
            return false;
        }
        if (!decodable) {
            return true;
        }
        return sink_.append(Ref::steal(new_fs_event(view.idProc, mask, prev_path.get(),
                                                    dir_path.get(), file_name.get())),
                            &other_code_);
    }

private:
    // Whether testing the option's truth runs no code.
    bool option_is_bool() const noexcept { return PyBool_Check(ignore_open_close_); }

    EventSink sink_;
    ExclusionScan exclusions_;
    PathSplit split_;
    PyObject* ignore_open_close_;
    CachedGlobal dir_bit_;
    bool other_code_ = false;
};

// ---- get_dirwake_events ----

// The reader of get_dirwake_events: CyDirwakeEvent values, handed over in one list.
class DirwakeEventReader {
public:
    // The events go to the caller in one list, when the call returns.
    static constexpr bool kHandsOverAtEnd = true;

    DirwakeEventReader() noexcept
        : events_(Ref::steal(PyList_New(0))),
          dir_bit_(names.C_WKET_DIR),
          event_class_(names.CyDirwakeEvent) {}

    PyObject* events() const noexcept { return events_.get(); }
    // The list, for the caller; the reader holds nothing afterwards.
    Ref take_events() noexcept { return std::move(events_); }
    // Goes on from the events an earlier call made and could not hand over.
    void resume(Ref events) noexcept { events_ = std::move(events); }

    bool overflow() noexcept {
        Ref mask = lookup_global(names.C_WKET_OVERFLOW);
        Ref paths = Ref::steal(PyList_New(0));
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!mask || !paths || !zero) {
            return false;
        }
        return append(zero.get(), mask.get(), paths.get(), zero.get());
    }

    // Every record of the block is stat'ed with its read while nothing but the module's own
    // code runs for a record: the directory bit is an int and the event class is the module's
    // own, unchanged.
    BlockPlan plan() noexcept {
        PyObject* event_class = event_class_.peek();
        const bool plain = directory_bit_is_int(dir_bit_) && event_class != nullptr &&
                           is_pristine_plain_class(event_class);
        return {plain, {false}};
    }

    bool ran_other_code() const noexcept { return other_code_; }

    bool record(const EventView& view, PathStat stat, char* scratch) noexcept {
        other_code_ = false;
        // Strict decoding fails exactly where the validation does; the strings themselves are
        // made only for the events kept.
        const bool decodable = is_valid_utf8(view.path.data, view.path.size) &&
                               is_valid_utf8(view.prev_path.data, view.prev_path.size);
        uint32_t mask = view.idCode;
        const bool directory = is_directory_event_now(view, stat, scratch);
        if (directory && !add_directory_bit(dir_bit_, &mask, &other_code_)) {
            return false;
        }
        // This reader tests the rule on the mask with the directory bit included.
        if (!decodable || is_open_close_on_rdonly(mask, view.mFlag)) {
            return true;
        }
        Ref paths = path_list(view);
        PyObject* size = paths ? sizes_.get(view.nbSize) : nullptr;
        PyObject* mask_value = masks_.get(mask);
        PyObject* pid = pids_.get(view.idProc);
        return size && mask_value && pid && append(size, mask_value, paths.get(), pid);
    }

private:
    // The int for the value last asked for, kept: masks and pids repeat from record to record,
    // and an int is immutable, so events may share one.
    class RecentInt {
    public:
        PyObject* get(uint32_t value) noexcept {
            if (!int_ || value != value_) {
                int_ = Ref::steal(PyLong_FromUnsignedLong(value));
                value_ = value;
            }
            return int_.get();
        }

    private:
        uint32_t value_ = 0;
        Ref int_;
    };

    // The ints for record sizes, one each for the call below kCount bytes (most records; a
    // larger one gets an int of its own): sizes repeat across a block, and an int is
    // immutable, so events may share one. The table of Refs is made on first use: most calls
    // see a handful of sizes, and a call that reads nothing makes none.
    class SizeInts {
    public:
        SizeInts() noexcept = default;
        SizeInts(const SizeInts&) = delete;
        SizeInts& operator=(const SizeInts&) = delete;
        ~SizeInts() { delete[] ints_; }

        // Borrowed, held until the call ends; nullptr with an exception set.
        PyObject* get(uint16_t size) noexcept {
            if (size >= kCount) {
                large_ = Ref::steal(PyLong_FromLong(size));
                return large_.get();
            }
            if (ints_ == nullptr) {
                ints_ = new (std::nothrow) Ref[kCount];
                if (ints_ == nullptr) {
                    PyErr_NoMemory();
                    return nullptr;
                }
            }
            if (!ints_[size]) {
                ints_[size] = Ref::steal(PyLong_FromLong(size));
            }
            return ints_[size].get();
        }

    private:
        static constexpr size_t kCount = 1024;
        Ref* ints_ = nullptr;
        Ref large_;
    };

    // The list of the current path, then a two-path record's previous one, as strings; both
    // are valid UTF-8.
    static Ref path_list(const EventView& view) noexcept {
        const ByteSpan spans[] = {view.path, view.prev_path};
        const int count = view.two_paths ? 2 : 1;
        Ref paths = Ref::steal(PyList_New(count));
        for (int i = 0; paths && i < count; ++i) {
            Ref text =
                Ref::steal(PyUnicode_DecodeUTF8(spans[i].data,
                                                static_cast<Py_ssize_t>(spans[i].size), "strict"));
            if (!text) {
                return Ref();
            }
            PyList_SET_ITEM(paths.get(), i, text.release());
        }
        return paths;
    }

    bool append(PyObject* size, PyObject* mask, PyObject* paths, PyObject* pid) noexcept {
        PyObject* found = event_class_.get();
        if (found == nullptr) {
            return false;
        }
        Ref event_class = Ref::new_reference(found);
        if (!is_pristine_plain_class(event_class.get())) {
            other_code_ = true;
        }
        Ref event = Ref::steal(new_plain_event(event_class.get(), size, mask, paths, pid));
        return event && PyList_Append(events_.get(), event.get()) == 0;
    }

    Ref events_;
    CachedGlobal dir_bit_;
    CachedGlobal event_class_;
    bool other_code_ = false;
    RecentInt masks_;
    RecentInt pids_;
    SizeInts sizes_;
};

}  // namespace

PyObject* recv_fs_dirwake_events(PyObject* const* args) noexcept {
    FsEventReader reader(args[0], args[1], args[3]);
    if (!reader.refuse_unusable_patterns() || !drain_watcher(args[0], args[2], reader)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_dirwake_events(PyObject* const* args) noexcept {
    DirwakeEventReader reader;
    if (reader.events() == nullptr || !drain_watcher(args[0], args[1], reader)) {
        return nullptr;
    }
    return reader.take_events().release();
}

void remember_standard_functions(PyObject* dirname, PyObject* basename) noexcept {
    // Held for the process's lifetime, so that identity keeps meaning the same function.
    Py_XINCREF(dirname);
    Py_XINCREF(basename);
    g_standard_dirname = dirname;
    g_standard_basename = basename;
}

}  // namespace dirwake

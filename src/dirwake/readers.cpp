// The event readers. Both share one cycle (wait, read, overflow, walk: drain) and differ only
// in what they make of each record; the record rules themselves are the device layer's.
#include "readers.h"

#include <new>

#include "device.h"
#include "events.h"
#include "pyref.h"
#include "pyutil.h"
#include "utf8.h"

namespace dirwake {

namespace {

// Overflow reports in a row, with no successful read between them, before the reader gives up.
constexpr int kOverflowLimit = 64;

// ---------------------------------------------------------------------------------------------
// Read buffers.

struct ReadBuffer {
    alignas(8) char block[kReadSize];
    char scratch[kPathScratchSize];
};

// Read buffers live off the C stack (readers may run on small thread stacks) and are reused
// across calls; a reader re-entered from Python code during a walk takes a second one.
class BufferLease {
public:
    BufferLease() noexcept : buffer_(take()) {}
    ~BufferLease() { give_back(buffer_); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    ReadBuffer* get() const noexcept { return buffer_; }

private:
    static constexpr int kPooled = 4;
    static ReadBuffer* pool_[kPooled];
    static int pooled_;

    static ReadBuffer* take() noexcept {
        return pooled_ > 0 ? pool_[--pooled_] : new (std::nothrow) ReadBuffer;
    }
    static void give_back(ReadBuffer* buffer) noexcept {
        if (buffer == nullptr) {
            return;
        }
        if (pooled_ < kPooled) {
            pool_[pooled_++] = buffer;
        } else {
            delete buffer;
        }
    }
    ReadBuffer* buffer_;
};
ReadBuffer* BufferLease::pool_[BufferLease::kPooled];
int BufferLease::pooled_ = 0;

// ---------------------------------------------------------------------------------------------
// The cycle.

bool unpack_three(PyObject* result, Ref* items) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(result));
    if (!iterator) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        items[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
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

// select([wk_fd], [], [], timeout) through the module's select: 1 when the device is readable,
// 0 when not, -1 with an exception set.
int wait_readable(PyObject* self, PyObject* timeout) noexcept {
    Ref select = lookup_global(names.select);
    Ref fd = select ? Ref::steal(PyObject_GetAttr(self, names.wk_fd)) : Ref();
    if (!fd) {
        return -1;
    }
    Ref read_set = Ref::steal(PyList_New(1));
    Ref write_set = Ref::steal(PyList_New(0));
    Ref error_set = Ref::steal(PyList_New(0));
    if (!read_set || !write_set || !error_set) {
        return -1;
    }
    PyList_SET_ITEM(read_set.get(), 0, fd.release());
    PyObject* call_args[] = {read_set.get(), write_set.get(), error_set.get(), timeout};
    Ref result = Ref::steal(PyObject_Vectorcall(select.get(), call_args, 4, nullptr));
    Ref items[3];
    if (!result || !unpack_three(result.get(), items)) {
        return -1;
    }
    return PyObject_IsTrue(items[0].get());
}

bool raise_read_error(int ret) noexcept {
    Ref text = Ref::steal(PyUnicode_FromFormat("Read dirwake event Error! errno = %d", ret));
    if (text) {
        raise_dirwake_error(text.get());
    }
    return false;
}

// The reader cycle. Reader supplies overflow() for each overflow report and
// record(view, scratch) for each record; both return false with an exception set.
template <typename Reader>
bool drain(PyObject* self, PyObject* timeout, Reader& reader) noexcept {
    int readable = wait_readable(self, timeout);
    if (readable <= 0) {
        return readable == 0;
    }
    BufferLease lease;
    ReadBuffer* buffer = lease.get();
    if (buffer == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    int overflows = 0;
    for (;;) {
        int32_t fd = 0;
        if (!watcher_fd(self, &fd)) {
            return false;
        }
        const int ret = dirwake_read_event(fd, buffer->block, kReadSize);
        if (ret == kQueueOverflow) {
            if (!watcher_fd(self, &fd)) {
                return false;
            }
            dirwake_reset_queue(fd);
            if (!reader.overflow()) {
                return false;
            }
            if (++overflows == kOverflowLimit) {
                return raise_read_error(ret);
            }
            continue;
        }
        if (ret < 0) {
            return raise_read_error(ret);
        }
        overflows = 0;
        char* scratch = buffer->scratch;
        auto on_record = [&reader, scratch](const EventView& view) noexcept {
            return reader.record(view, scratch);
        };
        if (ret > 0 && !walk_block(buffer->block, static_cast<size_t>(ret), on_record)) {
            return false;
        }
        readable = wait_readable(self, timeout);
        if (readable <= 0) {
            return readable == 0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// What both readers make of a record.

// mask | C_WKET_DIR, as the module binds it now, kept to 32 unsigned bits.
bool add_directory_bit(uint32_t* mask) noexcept {
    Ref bit = lookup_global(names.C_WKET_DIR);
    if (!bit) {
        return false;
    }
    if (PyLong_CheckExact(bit.get())) {
        uint32_t value = 0;
        if (!as_uint32(bit.get(), &value)) {
            return false;
        }
        *mask |= value;
        return true;
    }
    Ref code = Ref::steal(PyLong_FromUnsignedLong(*mask));
    Ref combined = code ? Ref::steal(PyNumber_Or(code.get(), bit.get())) : Ref();
    return combined && as_uint32(combined.get(), mask);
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

    bool append(Ref event) noexcept {
        if (!event) {
            return false;
        }
        if (PyList_CheckExact(events_buf_)) {
            return PyList_Append(events_buf_, event.get()) == 0;
        }
        Ref result = Ref::steal(PyObject_CallMethodOneArg(events_buf_, names.append, event.get()));
        return bool(result);
    }

private:
    PyObject* events_buf_;
};

// The watcher's exclusion patterns, read afresh for each record, tried in their own order
// against the end of the path.
class ExclusionScan {
public:
    explicit ExclusionScan(PyObject* self) noexcept : self_(self) {}

    // 1 when a pattern matches (or the scan raised a Warning), 0 when none does, -1 on error.
    int matches(PathObject& path) noexcept {
        int found = scan_patterns(path);
        if (found < 0 && PyErr_ExceptionMatches(PyExc_Warning)) {
            PyErr_Clear();
            return 1;
        }
        return found;
    }

private:
    int scan_patterns(PathObject& path) noexcept {
        Ref patterns = Ref::steal(PyObject_GetAttr(self_, names.ignore_files));
        if (patterns && (PyList_CheckExact(patterns.get()) || PyTuple_CheckExact(patterns.get()))) {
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
            // An exact str's encode() is its UTF-8 form, which the str keeps.
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(pattern, &size);
            return data ? ends_with(path.span(), {data, static_cast<size_t>(size)}) : -1;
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
};

PyObject* g_standard_dirname = nullptr;
PyObject* g_standard_basename = nullptr;

// dir_path and file_name from the module's dirname and basename; while they are os.path's
// own, their results are made here from split_path without calling them.
class PathSplit {
public:
    static bool split(PathObject& path, Ref* dir_path, Ref* file_name) noexcept {
        const PathParts parts = split_path(path.span());
        return part(path, names.dirname, g_standard_dirname, parts.dirname, dir_path) &&
               part(path, names.basename, g_standard_basename, parts.basename, file_name);
    }

private:
    static bool part(PathObject& path, PyObject* name, PyObject* standard,
                     ByteSpan standard_result, Ref* out) noexcept {
        Ref function = lookup_global(name);
        if (!function) {
            return false;
        }
        if (function.get() == standard) {
            *out = bytes_of(standard_result);
            return bool(*out);
        }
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
};

// ---- recv_fs_dirwake_events ----

class FsEventReader {
public:
    FsEventReader(PyObject* self, PyObject* events_buf, PyObject* ignore_open_close) noexcept
        : sink_(events_buf), exclusions_(self), ignore_open_close_(ignore_open_close) {}

    bool overflow() noexcept {
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        Ref mask_value = lookup_global(names.C_WKET_OVERFLOW);
        uint32_t mask = 0;
        if (!empty || !mask_value || !as_uint32(mask_value.get(), &mask)) {
            return false;
        }
        return sink_.append(Ref::steal(new_fs_event(0, mask, empty.get(), empty.get(), empty.get())));
    }

    bool record(const EventView& view, char* scratch) noexcept {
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
        const bool directory = is_directory_event(view, scratch, kPathScratchSize);
        if (!prev_path || (directory && !add_directory_bit(&mask))) {
            return false;
        }
        if (!directory) {
            int excluded = exclusions_.matches(path);
            if (excluded != 0) {
                return excluded > 0;
            }
        }
        Ref dir_path, file_name;
        if (!PathSplit::split(path, &dir_path, &file_name)) {
            return false;
        }
        if (!decodable) {
            return true;
        }
        return sink_.append(Ref::steal(
            new_fs_event(view.idProc, mask, prev_path.get(), dir_path.get(), file_name.get())));
    }

private:
    EventSink sink_;
    ExclusionScan exclusions_;
    PyObject* ignore_open_close_;
};

// ---- get_dirwake_events ----

class PlainEventReader {
public:
    PlainEventReader() noexcept : events_(Ref::steal(PyList_New(0))) {}

    PyObject* events() const noexcept { return events_.get(); }

    bool overflow() noexcept {
        Ref mask = lookup_global(names.C_WKET_OVERFLOW);
        Ref paths = Ref::steal(PyList_New(0));
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!mask || !paths || !zero) {
            return false;
        }
        return append(zero.get(), mask.get(), paths.get(), zero.get());
    }

    bool record(const EventView& view, char* scratch) noexcept {
        Ref paths;
        int decoded = decode_paths(view, &paths);
        if (decoded < 0) {
            return false;
        }
        uint32_t mask = view.idCode;
        if (is_directory_event(view, scratch, kPathScratchSize) && !add_directory_bit(&mask)) {
            return false;
        }
        // The rule is tested on the mask, directory bit included, as this reader always has.
        if (decoded == 0 || is_open_close_on_rdonly(mask, view.mFlag)) {
            return true;
        }
        Ref size = Ref::steal(PyLong_FromLong(view.nbSize));
        PyObject* mask_value = masks_.get(mask);
        PyObject* pid = pids_.get(view.idProc);
        return size && mask_value && pid && append(size.get(), mask_value, paths.get(), pid);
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

    // The list of the current path, then a two-path record's previous one, as strings: 1 when
    // all decode, 0 when one is not strict UTF-8, -1 on another error.
    static int decode_paths(const EventView& view, Ref* paths) noexcept {
        const ByteSpan spans[] = {view.path, view.prev_path};
        const int count = view.two_paths ? 2 : 1;
        Ref texts[2];
        for (int i = 0; i < count; ++i) {
            texts[i] = Ref::steal(PyUnicode_DecodeUTF8(spans[i].data,
                                                       static_cast<Py_ssize_t>(spans[i].size), "strict"));
            if (!texts[i]) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                    return -1;
                }
                PyErr_Clear();
                return 0;
            }
        }
        *paths = Ref::steal(PyList_New(count));
        if (!*paths) {
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            PyList_SET_ITEM(paths->get(), i, texts[i].release());
        }
        return 1;
    }

    bool append(PyObject* size, PyObject* mask, PyObject* paths, PyObject* pid) noexcept {
        Ref event_class = lookup_global(names.CyDirwakeEvent);
        if (!event_class) {
            return false;
        }
        Ref event = Ref::steal(new_plain_event(event_class.get(), size, mask, paths, pid));
        return event && PyList_Append(events_.get(), event.get()) == 0;
    }

    Ref events_;
    RecentInt masks_;
    RecentInt pids_;
};

}  // namespace

PyObject* recv_fs_dirwake_events(PyObject* const* args) noexcept {
    FsEventReader reader(args[0], args[1], args[3]);
    if (!drain(args[0], args[2], reader)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_dirwake_events(PyObject* const* args) noexcept {
    PlainEventReader reader;
    if (reader.events() == nullptr || !drain(args[0], args[1], reader)) {
        return nullptr;
    }
    Py_INCREF(reader.events());
    return reader.events();
}

void remember_standard_functions(PyObject* dirname, PyObject* basename) noexcept {
    // Held for the process's lifetime, so that identity keeps meaning the same function.
    Py_XINCREF(dirname);
    Py_XINCREF(basename);
    g_standard_dirname = dirname;
    g_standard_basename = basename;
}

}  // namespace dirwake

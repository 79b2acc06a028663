// The watcher class CyDirwake: lifecycle, settings and the control requests.
#include "watcher.h"

#include <array>
#include <cstring>
#include <new>
#include <unordered_map>

#include "device.h"
#include "events.h"
#include "pyref.h"
#include "pyutil.h"
#include "utf8.h"
#include "wkevent.h"

namespace dirwake {

namespace {

// ---------------------------------------------------------------------------------------------
// Descriptor ownership. wk_fd is an ordinary attribute that anyone may change, so it cannot
// tell whether the watcher still holds what it shows. The watcher's own descriptor is recorded
// here from its open to its close; a weak reference closes it should the watcher die without
// its finaliser having run (a subclass that overrides __del__, for one).

struct OwnedDescriptor {
    int fd;
    PyObject* weakref;  // strong reference to the weak reference object
};

std::unordered_map<PyObject*, OwnedDescriptor>& owned_descriptors() noexcept {
    static std::unordered_map<PyObject*, OwnedDescriptor> owned;
    return owned;
}

// Closes the descriptor recorded for `watcher`, if any, and forgets it.
void close_owned(PyObject* watcher) noexcept {
    auto& owned = owned_descriptors();
    auto it = owned.find(watcher);
    if (it == owned.end()) {
        return;
    }
    OwnedDescriptor entry = it->second;
    owned.erase(it);
    dirwake_close(entry.fd);
    Py_DECREF(entry.weakref);
}

PyObject* on_watcher_gone(PyObject* key, PyObject* weakref) noexcept {
    PyObject* watcher = static_cast<PyObject*>(PyLong_AsVoidPtr(key));
    auto& owned = owned_descriptors();
    auto it = owned.find(watcher);
    if (it != owned.end() && it->second.weakref == weakref) {
        close_owned(watcher);
    }
    Py_RETURN_NONE;
}

PyMethodDef on_watcher_gone_def = {"_close_on_collect", on_watcher_gone, METH_O, nullptr};

bool record_owned(PyObject* watcher, int fd) noexcept {
    Ref key = Ref::steal(PyLong_FromVoidPtr(watcher));
    Ref callback = key ? Ref::steal(PyCFunction_New(&on_watcher_gone_def, key.get())) : Ref();
    Ref weakref = callback ? Ref::steal(PyWeakref_NewRef(watcher, callback.get())) : Ref();
    if (!weakref) {
        return false;
    }
    try {
        owned_descriptors()[watcher] = OwnedDescriptor{fd, weakref.get()};
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    weakref.release();  // now held by the table
    return true;
}

// ---------------------------------------------------------------------------------------------
// Argument conversions shared by the methods.

bool watcher_fd(PyObject* self, int32_t* fd) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(self, names.wk_fd));
    return value && as_int32(value.get(), fd);
}

// The bytes of a bytes or bytearray path; the device operations stop at its first zero byte.
bool path_argument(PyObject* obj, const char** path) noexcept {
    if (PyByteArray_Check(obj)) {
        *path = PyByteArray_AS_STRING(obj);
        return true;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
        return false;
    }
    *path = data;
    return true;
}

PyObject* none_or_error(int ret, Ref (*message)(PyObject*, PyObject*), PyObject* path) noexcept {
    if (ret >= 0) {
        Py_RETURN_NONE;
    }
    Ref result = Ref::steal(PyLong_FromLong(ret));
    Ref text = result ? message(path, result.get()) : Ref();
    return text ? raise_dirwake_error(text.get()) : nullptr;
}

// The watch methods' messages are %-formatted, the others' made with str.format, each from the
// path object the caller passed and the negative result.
Ref check_watch_message(PyObject* path, PyObject* ret) noexcept {
    return percent_format("Check dirwake watch '%s' Error! errno = %d", {path, ret});
}
Ref add_watch_message(PyObject* path, PyObject* ret) noexcept {
    return percent_format("Add dirwake watch '%s' Error! errno = %d", {path, ret});
}
Ref remove_watch_message(PyObject* path, PyObject* ret) noexcept {
    return percent_format("Remove dirwake watch '%s' Error! errno = %d", {path, ret});
}
Ref add_filter_message(PyObject* path, PyObject* ret) noexcept {
    return brace_format("Add dirwake path filter '{0}' Error! errno = {1}", {path, ret});
}
Ref remove_filter_message(PyObject* path, PyObject* ret) noexcept {
    return brace_format("Remove dirwake path filter '{0}' Error! errno = {1}", {path, ret});
}
Ref reset_message(PyObject*, PyObject* ret) noexcept {
    return brace_format("Reset dirwake queue error, errno = {0}", {ret});
}
Ref destroy_filter_message(PyObject*, PyObject* ret) noexcept {
    return brace_format("Destroy dirwake path filter error, errno = {0}", {ret});
}

// ---------------------------------------------------------------------------------------------
// Lifecycle and settings.

PyObject* watcher_init(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    PyObject* many = args[1];
    PyObject* exclude_file_pats = args[2];
    // A second __init__ replaces the watcher's descriptor: the old one would be lost open.
    close_owned(self);
    int fd = dirwake_open();
    if (fd >= 0 && !record_owned(self, fd)) {
        dirwake_close(fd);
        return nullptr;
    }
    Ref fd_value = Ref::steal(PyLong_FromLong(fd));
    if (!fd_value || PyObject_SetAttr(self, names.wk_fd, fd_value.get()) < 0 ||
        PyObject_SetAttr(self, names.ignore_files, exclude_file_pats) < 0) {
        return nullptr;
    }
    Ref stored = Ref::steal(PyObject_GetAttr(self, names.wk_fd));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!stored || !zero) {
        return nullptr;
    }
    int failed = PyObject_RichCompareBool(stored.get(), zero.get(), Py_LT);
    if (failed < 0) {
        return nullptr;
    }
    if (failed) {
        Ref text = percent_format("Open dirwake dev Error! errno = %d", {stored.get()});
        return text ? raise_dirwake_error(text.get()) : nullptr;
    }
    int many_is_true = PyObject_IsTrue(many);
    if (many_is_true < 0) {
        return nullptr;
    }
    int32_t current_fd = 0;
    if (!watcher_fd(self, &current_fd)) {
        return nullptr;
    }
    dirwake_read_mode(current_fd, many_is_true ? 1 : 0);
    Py_RETURN_NONE;
}

PyObject* watcher_del(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref value = Ref::steal(PyObject_GetAttr(self, names.wk_fd));
    int32_t fd = 0;
    if (!value || !as_int32(value.get(), &fd, "value too large to convert to int")) {
        return nullptr;
    }
    auto& owned = owned_descriptors();
    auto it = owned.find(self);
    if (it != owned.end() && it->second.fd == fd) {
        close_owned(self);
    }
    Py_RETURN_NONE;
}

PyObject* get_exclude_file_pats(PyObject* const* args) noexcept {
    return PyObject_GetAttr(args[0], names.ignore_files);
}

PyObject* set_exclude_file_pats(PyObject* const* args) noexcept {
    if (PyObject_SetAttr(args[0], names.ignore_files, args[1]) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------------------------
// Control requests.

using PathOperation = int (*)(int, const char*);

PyObject* path_request(PyObject* const* args, PathOperation operation,
                       Ref (*message)(PyObject*, PyObject*)) noexcept {
    int32_t fd = 0;
    const char* path = nullptr;
    if (!watcher_fd(args[0], &fd) || !path_argument(args[1], &path)) {
        return nullptr;
    }
    return none_or_error(operation(fd, path), message, args[1]);
}

bool watch_mask(PyObject* self, PyObject* mask, uint32_t* out) noexcept {
    int given = PyObject_IsTrue(mask);
    if (given < 0) {
        return false;
    }
    if (given) {
        return as_uint32(mask, out);
    }
    Ref fallback = Ref::steal(PyObject_GetAttr(self, names.watch_mask));
    return fallback && as_uint32(fallback.get(), out);
}

PyObject* check_watch(PyObject* const* args) noexcept {
    return path_request(args, dirwake_check_watch, check_watch_message);
}

PyObject* add_watch(PyObject* const* args) noexcept {
    int32_t fd = 0;
    uint32_t mask = 0;
    const char* path = nullptr;
    if (!watcher_fd(args[0], &fd) || !watch_mask(args[0], args[2], &mask) ||
        !path_argument(args[1], &path)) {
        return nullptr;
    }
    return none_or_error(dirwake_add_watch(fd, mask, path), add_watch_message, args[1]);
}

PyObject* rm_watch(PyObject* const* args) noexcept {
    return path_request(args, dirwake_remove_watch, remove_watch_message);
}

PyObject* add_path_filter(PyObject* const* args) noexcept {
    return path_request(args, dirwake_add_path_filter, add_filter_message);
}

PyObject* remove_path_filter(PyObject* const* args) noexcept {
    return path_request(args, dirwake_remove_path_filter, remove_filter_message);
}

PyObject* fixed_request(PyObject* self, int (*operation)(int),
                        Ref (*message)(PyObject*, PyObject*)) noexcept {
    int32_t fd = 0;
    if (!watcher_fd(self, &fd)) {
        return nullptr;
    }
    return none_or_error(operation(fd), message, nullptr);
}

PyObject* reset(PyObject* const* args) noexcept {
    return fixed_request(args[0], dirwake_reset_queue, reset_message);
}

PyObject* destroy_path_filter(PyObject* const* args) noexcept {
    return fixed_request(args[0], dirwake_destroy_path_filter, destroy_filter_message);
}


// ---------------------------------------------------------------------------------------------
// The request self-test.

constexpr size_t kTestBufferSize = 4096;
// The request header and the path's terminating zero must fit the work buffer with the path.
constexpr size_t kTestPathLimit = kTestBufferSize - kRequestHeaderSize - 1;

bool print_object(PyObject* obj) noexcept {
    PyObject* print = PyDict_GetItemString(PyEval_GetBuiltins(), "print");
    if (print == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "lost builtins.print");
        return false;
    }
    Ref result = Ref::steal(PyObject_CallOneArg(print, obj));
    return bool(result);
}

bool print_test_lines(const char* buf, size_t view_length) noexcept {
    Ref view = Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(buf),
                                                  static_cast<Py_ssize_t>(view_length), PyBUF_READ));
    Ref bytes_list = view ? Ref::steal(PySequence_List(view.get())) : Ref();
    Ref list_text = bytes_list ? Ref::steal(PyObject_Str(bytes_list.get())) : Ref();
    if (!list_text || !print_object(list_text.get())) {
        return false;
    }
    Ref tail = Ref::steal(PyBytes_FromString(buf + kRequestHeaderSize + 1));
    Ref tail_text = tail ? Ref::steal(PyObject_Str(tail.get())) : Ref();
    if (!tail_text || !print_object(tail_text.get())) {
        return false;
    }
    for (size_t size : {sizeof(T_WKE_FILES), sizeof(T_WKE_HEADER)}) {
        Ref number = Ref::steal(PyLong_FromSize_t(size));
        if (!number || !print_object(number.get())) {
            return false;
        }
    }
    return true;
}

// Lays out a check-watch request for `path` at the start of `new_buf` and prints it. Errors are
// reported as unraisable: the self-test still returns its bytes.
int test_dirwake_routine(char* new_buf, const char* path) noexcept {
    const size_t n = std::strlen(path);
    dirwake_prepare_request(new_buf, kCheckWatch, 0, path, static_cast<uint16_t>(n));
    if (print_test_lines(new_buf, kRequestHeaderSize + 1 + n)) {
        return 0;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_Restore(type, value, traceback);
    PyErr_PrintEx(0);
    PyErr_Restore(type, value, traceback);
    Ref context = Ref::steal(PyUnicode_FromString("dirwake.test_dirwake"));
    PyErr_WriteUnraisable(context.get());
    return 0;
}

PyObject* test_dirwake(PyObject* const* args) noexcept {
    const char* path = nullptr;
    if (!path_argument(args[1], &path)) {
        return nullptr;
    }
    const size_t n = std::strlen(path);
    if (n > kTestPathLimit) {
        PyErr_Format(PyExc_ValueError, "path too long for the self-test: %zu bytes (at most %zu)", n,
                     kTestPathLimit);
        return nullptr;
    }
    std::array<char, kTestBufferSize> work{};
    test_dirwake_routine(work.data(), path);
    return PyBytes_FromString(work.data());
}

// ---------------------------------------------------------------------------------------------
// Reading events: both readers share one cycle (wait, read, overflow, walk) and differ only in
// what they make of each record.

constexpr int32_t kReadSize = 409600;
// Overflow reports in a row, with no successful read between them, before the reader gives up.
constexpr int kOverflowLimit = 64;

constexpr uint32_t kOpenCloseCodes = 0x300;
constexpr uint32_t kAccessModeBits = 3;
constexpr uint32_t kDirectoryCodes = 0x0C;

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

PyObject* g_standard_dirname = nullptr;
PyObject* g_standard_basename = nullptr;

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

bool is_directory_event(const EventView& view, char* scratch, uint32_t* mask) noexcept {
    // The stat comes first and is made for every record that gets this far.
    const bool directory =
        is_dir_span(view.path, scratch, kPathScratchSize) || (view.idCode & kDirectoryCodes) != 0;
    return !directory || add_directory_bit(mask);
}

Ref bytes_of(ByteSpan span) noexcept {
    return Ref::steal(PyBytes_FromStringAndSize(span.data, static_cast<Py_ssize_t>(span.size)));
}

// ---- recv_fs_dirwake_events ----

class FsEventReader {
public:
    FsEventReader(PyObject* self, PyObject* events_buf, PyObject* ignore_open_close) noexcept
        : self_(self), events_buf_(events_buf), ignore_open_close_(ignore_open_close) {}

    bool overflow() noexcept {
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        Ref mask_value = lookup_global(names.C_WKET_OVERFLOW);
        uint32_t mask = 0;
        if (!empty || !mask_value || !as_uint32(mask_value.get(), &mask)) {
            return false;
        }
        return append(Ref::steal(new_fs_event(0, mask, empty.get(), empty.get(), empty.get())));
    }

    bool record(const EventView& view, char* scratch) noexcept {
        int ignore = PyObject_IsTrue(ignore_open_close_);
        if (ignore < 0) {
            return false;
        }
        if (ignore && (view.idCode & kOpenCloseCodes) && !(view.mFlag & kAccessModeBits)) {
            return true;
        }
        path_ = Ref();
        const bool decodable = is_valid_utf8(view.path.data, view.path.size) &&
                               is_valid_utf8(view.prev_path.data, view.prev_path.size);
        Ref prev_path = bytes_of(view.prev_path);
        uint32_t mask = view.idCode;
        const bool plain_file = is_dir_span(view.path, scratch, kPathScratchSize) == 0 &&
                                (view.idCode & kDirectoryCodes) == 0;
        if (!prev_path || (!plain_file && !add_directory_bit(&mask))) {
            return false;
        }
        if (plain_file) {
            int excluded = is_excluded(view.path);
            if (excluded != 0) {
                return excluded > 0;
            }
        }
        Ref dir_path, file_name;
        if (!split_path(view.path, &dir_path, &file_name)) {
            return false;
        }
        if (!decodable) {
            return true;
        }
        return append(Ref::steal(
            new_fs_event(view.idProc, mask, prev_path.get(), dir_path.get(), file_name.get())));
    }

private:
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

    // The current path as a bytes object, made once per record and only when Python code
    // needs it.
    PyObject* path_object(ByteSpan path) noexcept {
        if (!path_) {
            path_ = bytes_of(path);
        }
        return path_.get();
    }

    // 1 when a pattern matches (or the scan raised a Warning), 0 when none does, -1 on error.
    int is_excluded(ByteSpan path) noexcept {
        int found = scan_patterns(path);
        if (found < 0 && PyErr_ExceptionMatches(PyExc_Warning)) {
            PyErr_Clear();
            return 1;
        }
        return found;
    }

    int scan_patterns(ByteSpan path) noexcept {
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
    int scan_sequence(PyObject* patterns, ByteSpan path) noexcept {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(patterns); ++i) {
            Ref pattern = Ref::new_reference(PySequence_Fast_GET_ITEM(patterns, i));
            int match = pattern_matches(pattern.get(), path);
            if (match != 0) {
                return match;
            }
        }
        return 0;
    }

    int pattern_matches(PyObject* pattern, ByteSpan path) noexcept {
        if (PyUnicode_CheckExact(pattern)) {
            // An exact str's encode() is its UTF-8 form, which the str keeps.
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(pattern, &size);
            return data ? ends_with(path, data, static_cast<size_t>(size)) : -1;
        }
        Ref suffix = Ref::steal(PyObject_CallMethodNoArgs(pattern, names.encode));
        if (!suffix) {
            return -1;
        }
        if (PyBytes_CheckExact(suffix.get())) {
            return ends_with(path, PyBytes_AS_STRING(suffix.get()),
                             static_cast<size_t>(PyBytes_GET_SIZE(suffix.get())));
        }
        return ends_with_object(path, suffix.get());
    }

    static int ends_with(ByteSpan path, const char* suffix, size_t n) noexcept {
        return n <= path.size && std::memcmp(path.data + path.size - n, suffix, n) == 0;
    }

    // Whatever else encode() gave is judged by bytes.endswith itself.
    int ends_with_object(ByteSpan path, PyObject* suffix) noexcept {
        PyObject* path_bytes = path_object(path);
        if (path_bytes == nullptr) {
            return -1;
        }
        Ref result = Ref::steal(PyObject_CallMethodOneArg(path_bytes, names.endswith, suffix));
        return result ? PyObject_IsTrue(result.get()) : -1;
    }

    // Where os.path splits a bytes path: basename is what follows the last slash, dirname what
    // precedes it without its trailing slashes, unless it is slashes alone.
    struct PathParts {
        ByteSpan dirname;
        ByteSpan basename;
    };
    static PathParts standard_parts(ByteSpan path) noexcept {
        const void* slash = path.size > 0 ? memrchr(path.data, '/', path.size) : nullptr;
        const size_t head = slash ? static_cast<size_t>(static_cast<const char*>(slash) - path.data) + 1 : 0;
        size_t stripped = head;
        while (stripped > 0 && path.data[stripped - 1] == '/') {
            --stripped;
        }
        return {{path.data, stripped > 0 ? stripped : head}, {path.data + head, path.size - head}};
    }

    bool split_path(ByteSpan path, Ref* dir_path, Ref* file_name) noexcept {
        const PathParts parts = standard_parts(path);
        return path_part(path, names.dirname, g_standard_dirname, parts.dirname, dir_path) &&
               path_part(path, names.basename, g_standard_basename, parts.basename, file_name);
    }

    // The module's function `name` applied to the path; while it is the standard one, its
    // result is `standard_result`, made here without calling it.
    bool path_part(ByteSpan path, PyObject* name, PyObject* standard, ByteSpan standard_result,
                   Ref* out) noexcept {
        Ref function = lookup_global(name);
        if (!function) {
            return false;
        }
        if (function.get() == standard) {
            *out = bytes_of(standard_result);
            return bool(*out);
        }
        PyObject* path_bytes = path_object(path);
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

    PyObject* self_;
    PyObject* events_buf_;
    PyObject* ignore_open_close_;
    Ref path_;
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
        if (!is_directory_event(view, scratch, &mask)) {
            return false;
        }
        if (decoded == 0 || ((mask & kOpenCloseCodes) && !(view.mFlag & kAccessModeBits))) {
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

const char* const kSelf[] = {"self"};
const char* const kSelfPath[] = {"self", "dir_path"};
const char* const kSelfPathMask[] = {"self", "dir_path", "mask"};
const char* const kInitParams[] = {"self", "many", "exclude_file_pats"};
const char* const kSetterParams[] = {"self", "val"};
const char* const kTestParams[] = {"cls", "path"};
const char* const kRecvParams[] = {"self", "events_buf", "timeout", "ignore_open_close"};
const char* const kGetParams[] = {"self", "timeout"};

}  // namespace

const FunctionSpec kTestDirwakeMethod = {{"test_dirwake", kTestParams, 2},
                                   "\n            Just for testing\n        ", test_dirwake};
const FunctionSpec kWatcherInitMethod = {{"__init__", kInitParams, 3},
                                   "\n            init constructor\n        ", watcher_init};
const FunctionSpec kWatcherDelMethod = {{"__del__", kSelf, 1}, "\n            Destructor\n        ",
                                  watcher_del};
const FunctionSpec kGetExcludeFilePatsMethod = {{"exclude_file_pats", kSelf, 1},
                                          "\n        get exclude file extension\n        ",
                                          get_exclude_file_pats};
const FunctionSpec kSetExcludeFilePatsMethod = {{"exclude_file_pats", kSetterParams, 2},
                                          "\n        set exclude file extension\n        ",
                                          set_exclude_file_pats};
const FunctionSpec kCheckWatchMethod = {{"check_watch", kSelfPath, 2},
                                  "\n            Check dirwake watch\n        ", check_watch};
const FunctionSpec kAddWatchMethod = {{"add_watch", kSelfPathMask, 3},
                                "\n            Add dirwake watch\n        ", add_watch};
const FunctionSpec kRmWatchMethod = {{"rm_watch", kSelfPath, 2},
                               "\n            Remove dirwake watch\n        ", rm_watch};
const FunctionSpec kResetMethod = {{"reset", kSelf, 1}, "\n            Reset dirwake\n        ", reset};
const FunctionSpec kDestroyPathFilterMethod = {{"destroy_path_filter", kSelf, 1},
                                         "\n            Destroy dirwake path filter\n        ",
                                         destroy_path_filter};
const FunctionSpec kAddPathFilterMethod = {{"add_path_filter", kSelfPath, 2},
                                     "\n            Add dirwake path filter\n        ",
                                     add_path_filter};
const FunctionSpec kRemovePathFilterMethod = {{"remove_path_filter", kSelfPath, 2},
                                        "\n            Remove dirwake path filter\n        ",
                                        remove_path_filter};
const FunctionSpec kRecvFsDirwakeEventsMethod = {{"recv_fs_dirwake_events", kRecvParams, 4},
                                           "\n            Recv dirwake events to events_buf\n        ",
                                           recv_fs_dirwake_events};
const FunctionSpec kGetDirwakeEventsMethod = {{"get_dirwake_events", kGetParams, 2},
                                        "\n            Get dirwake events\n        ", get_dirwake_events};

void remember_standard_functions(PyObject* dirname, PyObject* basename) noexcept {
    // Held for the process's lifetime, so that identity keeps meaning the same function.
    Py_XINCREF(dirname);
    Py_XINCREF(basename);
    g_standard_dirname = dirname;
    g_standard_basename = basename;
}

}  // namespace dirwake

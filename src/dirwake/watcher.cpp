// The watcher class CyDirwake: lifecycle, settings and the control requests.
#include "watcher.h"

#include <array>
#include <cstring>

#include "blocking.h"
#include "device.h"
#include "pyref.h"
#include "pyutil.h"
#include "readers.h"
#include "watcher_state.h"
#include "wkevent.h"

namespace dirwake {

namespace {

// ---------------------------------------------------------------------------------------------
// Argument conversions shared by the methods.

// The bytes of a bytes or bytearray path, zero-terminated (the device operations stop at its
// first zero byte). They stay where they are while the interpreter lock is released: a bytes
// object cannot change, and a bytearray is exported for as long as this lives, so that no
// other thread can resize it.
class PathArgument {
public:
    PathArgument() noexcept = default;
    PathArgument(const PathArgument&) = delete;
    PathArgument& operator=(const PathArgument&) = delete;
    ~PathArgument() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    bool parse(PyObject* obj) noexcept {
        if (PyByteArray_Check(obj)) {
            if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
                return false;
            }
            path_ = static_cast<const char*>(view_.buf);
            size_ = static_cast<size_t>(view_.len);
            return true;
        }
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) {
            return false;
        }
        path_ = data;
        size_ = static_cast<size_t>(size);
        return true;
    }

    // A path a request carries: one with a zero byte inside would name another directory (the
    // device stops at it), so it is refused as os functions refuse it.
    bool parse_request_path(PyObject* obj) noexcept {
        if (!parse(obj)) {
            return false;
        }
        if (std::memchr(path_, 0, size_) != nullptr) {
            PyErr_SetString(PyExc_ValueError, "embedded null byte");
            return false;
        }
        return true;
    }

    const char* get() const noexcept { return path_; }

private:
    Py_buffer view_{};
    const char* path_ = nullptr;
    size_t size_ = 0;
};

// A control request on the watcher's descriptor `fd`, run without the interpreter lock:
// false with an exception set when a signal handler raised. Once the watcher has closed its
// own descriptor, a number that shows it is not used: the result is kClosedDescriptor.
template <typename Request>
bool send_request(PyObject* self, int32_t fd, Request&& request, int* result) noexcept {
    if (closed_by_watcher(self, fd)) {
        *result = kClosedDescriptor;
        return true;
    }
    const DescriptorUse use(self, fd);
    return run_blocking(request, result);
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
    int fd = 0;
    if (!run_blocking(dirwake_open, &fd)) {
        return nullptr;
    }
    // The open let other threads run, and one may have run __init__ on this watcher too: the
    // descriptor recorded last is the watcher's, and wk_fd shows it before anything lets
    // another thread run again; the one it replaces is closed after that.
    Ref fd_value = Ref::steal(PyLong_FromLong(fd));
    int replaced = -1;
    if (!fd_value || (fd >= 0 && !record_owned(self, fd, &replaced))) {
        if (fd >= 0) {
            dirwake_close(fd);
        }
        return nullptr;
    }
    const bool shown = PyObject_SetAttr(self, names.wk_fd, fd_value.get()) == 0;
    if (replaced >= 0) {
        let_go_of_replaced(self, replaced);
    }
    if (!shown || PyObject_SetAttr(self, names.ignore_files, exclude_file_pats) < 0) {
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
    const int32_t mode = many_is_true ? 1 : 0;
    int ignored = 0;
    auto set_mode = [current_fd, mode] { return dirwake_read_mode(current_fd, mode); };
    if (!send_request(self, current_fd, set_mode, &ignored)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* watcher_del(PyObject* const* args) noexcept {
    PyObject* self = args[0];
    Ref value = Ref::steal(PyObject_GetAttr(self, names.wk_fd));
    int32_t fd = 0;
    if (!value || !as_int32(value.get(), &fd, "value too large to convert to int")) {
        return nullptr;
    }
    if (owns(self, fd)) {
        close_owned(self);
    }
    Py_RETURN_NONE;
}

// A watcher owns an OS resource, as a socket does: a copy (or an unpickled one) would hold its
// number without owning it, and use it once the number belongs to another file. Copying and
// pickling are refused, with the interpreter's own words for an object that cannot be pickled.
PyObject* refuse_state(PyObject* const* args) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(args[0])->tp_name);
    return nullptr;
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
    PathArgument path;
    if (!watcher_fd(args[0], &fd) || !path.parse_request_path(args[1])) {
        return nullptr;
    }
    int ret = 0;
    if (!send_request(
            args[0], fd, [&] { return operation(fd, path.get()); }, &ret)) {
        return nullptr;
    }
    return none_or_error(ret, message, args[1]);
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
    PathArgument path;
    if (!watcher_fd(args[0], &fd) || !watch_mask(args[0], args[2], &mask) ||
        !path.parse_request_path(args[1])) {
        return nullptr;
    }
    int ret = 0;
    if (!send_request(
            args[0], fd, [&] { return dirwake_add_watch(fd, mask, path.get()); }, &ret)) {
        return nullptr;
    }
    return none_or_error(ret, add_watch_message, args[1]);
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
    int ret = 0;
    if (!watcher_fd(self, &fd) || !send_request(
                                      self, fd, [&] { return operation(fd); }, &ret)) {
        return nullptr;
    }
    return none_or_error(ret, message, nullptr);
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
    Ref view =
        Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(buf),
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
    PyErr_NormalizeException(&type, &value, &traceback);
    // PyErr_Display prints the traceback and nothing more: the printing paths that also handle
    // SystemExit would end the process for an exception raised by print.
    PyErr_Display(type, value, traceback);
    PyErr_Restore(type, value, traceback);
    Ref context = Ref::steal(PyUnicode_FromString("dirwake.test_dirwake"));
    PyErr_WriteUnraisable(context.get());
    return 0;
}

PyObject* test_dirwake(PyObject* const* args) noexcept {
    PathArgument argument;
    if (!argument.parse(args[1])) {
        return nullptr;
    }
    const char* path = argument.get();
    const size_t n = std::strlen(path);
    if (n > kTestPathLimit) {
        PyErr_Format(PyExc_ValueError, "path too long for the self-test: %zu bytes (at most %zu)",
                     n, kTestPathLimit);
        return nullptr;
    }
    std::array<char, kTestBufferSize> work{};
    test_dirwake_routine(work.data(), path);
    return PyBytes_FromString(work.data());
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
                                         "\n            Just for testing\n        ",
                                         test_dirwake};
const FunctionSpec kWatcherInitMethod = {{"__init__", kInitParams, 3},
                                         "\n            init constructor\n        ",
                                         watcher_init};
const FunctionSpec kWatcherDelMethod = {{"__del__", kSelf, 1},
                                        "\n            Destructor\n        ",
                                        watcher_del};
const FunctionSpec kGetExcludeFilePatsMethod = {{"exclude_file_pats", kSelf, 1},
                                                "\n        get exclude file extension\n        ",
                                                get_exclude_file_pats};
const FunctionSpec kSetExcludeFilePatsMethod = {{"exclude_file_pats", kSetterParams, 2},
                                                "\n        set exclude file extension\n        ",
                                                set_exclude_file_pats};
const FunctionSpec kCheckWatchMethod = {{"check_watch", kSelfPath, 2},
                                        "\n            Check dirwake watch\n        ",
                                        check_watch};
const FunctionSpec kAddWatchMethod = {{"add_watch", kSelfPathMask, 3},
                                      "\n            Add dirwake watch\n        ",
                                      add_watch};
const FunctionSpec kRmWatchMethod = {{"rm_watch", kSelfPath, 2},
                                     "\n            Remove dirwake watch\n        ",
                                     rm_watch};
const FunctionSpec kResetMethod = {{"reset", kSelf, 1},
                                   "\n            Reset dirwake\n        ",
                                   reset};
const FunctionSpec kDestroyPathFilterMethod = {
    {"destroy_path_filter", kSelf, 1},
    "\n            Destroy dirwake path filter\n        ",
    destroy_path_filter};
const FunctionSpec kAddPathFilterMethod = {{"add_path_filter", kSelfPath, 2},
                                           "\n            Add dirwake path filter\n        ",
                                           add_path_filter};
const FunctionSpec kRemovePathFilterMethod = {{"remove_path_filter", kSelfPath, 2},
                                              "\n            Remove dirwake path filter\n        ",
                                              remove_path_filter};
const FunctionSpec kRecvFsDirwakeEventsMethod = {
    {"recv_fs_dirwake_events", kRecvParams, 4},
    "\n            Recv dirwake events to events_buf\n        ",
    recv_fs_dirwake_events};
const FunctionSpec kGetDirwakeEventsMethod = {{"get_dirwake_events", kGetParams, 2},
                                              "\n            Get dirwake events\n        ",
                                              get_dirwake_events};
const FunctionSpec kWatcherGetStateMethod = {{"__getstate__", kSelf, 1},
                                             "\n            Refuse copying and pickling\n        ",
                                             refuse_state};

}  // namespace dirwake

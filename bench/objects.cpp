// The lower bound of the reader benchmark: the Python objects each reader must hand back, made
// in C++ over the very blocks the readers get, without a stat. The directory answer of each
// record comes from stat_flags(), made before the timed loop; the limit of a reader is the
// floor (the stats alone) plus this figure (the objects alone).
//
// recv_objects(blocks, flags, suffixes) makes, for each event recv_fs_dirwake_events keeps, an
// object laid out and collected as a CyFsNotifyEevent is, its dir_path and file_name bytes, and
// appends it to a list. get_objects(blocks, flags, cls) makes, for each event
// get_dirwake_events keeps, the path list of str, the size int, and an instance of cls with its
// four attributes set as a Python-level cls(...) call sets them. Each returns the list of
// events; the caller times the call as it times the readers' (from 3.12 on, a collection the
// allocations asked for runs only once the call has returned).
#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device.h"
#include "utf8.h"

namespace {

using dirwake::ByteSpan;
using dirwake::EventView;

// CyFsNotifyEevent's layout: an instance dict pointer, two 32-bit fields, three paths and the
// weak-reference list, collected through the dict.
struct BoundFsEvent {
    PyObject_HEAD
    PyObject* dict;
    uint32_t wid;
    uint32_t mask;
    PyObject* prev_path;
    PyObject* dir_path;
    PyObject* file_name;
    PyObject* weakreflist;
};

int bound_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<BoundFsEvent*>(self)->dict);
    return 0;
}

int bound_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<BoundFsEvent*>(self)->dict);
    return 0;
}

void bound_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    BoundFsEvent* event = reinterpret_cast<BoundFsEvent*>(self);
    if (event->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    Py_CLEAR(event->dict);
    Py_CLEAR(event->prev_path);
    Py_CLEAR(event->dir_path);
    Py_CLEAR(event->file_name);
    Py_TYPE(self)->tp_free(self);
}

PyMemberDef bound_members[] = {
    {const_cast<char*>("wid"), T_UINT, offsetof(BoundFsEvent, wid), READONLY, nullptr},
    {const_cast<char*>("mask"), T_UINT, offsetof(BoundFsEvent, mask), READONLY, nullptr},
    {const_cast<char*>("prev_path"), T_OBJECT, offsetof(BoundFsEvent, prev_path), READONLY,
     nullptr},
    {const_cast<char*>("dir_path"), T_OBJECT, offsetof(BoundFsEvent, dir_path), READONLY, nullptr},
    {const_cast<char*>("file_name"), T_OBJECT, offsetof(BoundFsEvent, file_name), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject BoundFsEventType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The blocks of a list of bytes, as the walker takes them.
bool block_spans(PyObject* blocks, std::vector<ByteSpan>& out) {
    if (!PyList_Check(blocks)) {
        PyErr_SetString(PyExc_TypeError, "blocks must be a list of bytes");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(blocks); ++i) {
        PyObject* block = PyList_GET_ITEM(blocks, i);
        if (!PyBytes_Check(block)) {
            PyErr_SetString(PyExc_TypeError, "blocks must be a list of bytes");
            return false;
        }
        out.push_back({PyBytes_AS_STRING(block), static_cast<size_t>(PyBytes_GET_SIZE(block))});
    }
    return true;
}

// One byte per walked record, over all blocks: 1 when its current path is a directory.
PyObject* stat_flags(PyObject*, PyObject* blocks) {
    std::vector<ByteSpan> spans;
    if (!block_spans(blocks, spans)) return nullptr;
    std::vector<char> scratch(dirwake::kPathScratchSize);
    std::vector<char> flags;
    for (const ByteSpan& block : spans) {
        dirwake::walk_block(block.data, block.size, [&](const EventView& view) {
            flags.push_back(
                static_cast<char>(dirwake::is_dir_span(view.path, scratch.data(), scratch.size())));
            return true;
        });
    }
    return PyBytes_FromStringAndSize(flags.data(), static_cast<Py_ssize_t>(flags.size()));
}

struct Inputs {
    std::vector<ByteSpan> blocks;
    const char* flags;
    size_t flag_count;
};

bool parse_inputs(PyObject* blocks, PyObject* flags, Inputs& in) {
    if (!block_spans(blocks, in.blocks)) return false;
    if (!PyBytes_Check(flags)) {
        PyErr_SetString(PyExc_TypeError, "flags must be bytes from stat_flags()");
        return false;
    }
    in.flags = PyBytes_AS_STRING(flags);
    in.flag_count = static_cast<size_t>(PyBytes_GET_SIZE(flags));
    return true;
}

// Calls make(view, is_dir, events) for each record of the blocks; the events.
template <typename Make>
PyObject* timed_walk(const Inputs& in, Make&& make) {
    PyObject* events = PyList_New(0);
    if (events == nullptr) return nullptr;
    size_t k = 0;
    bool ok = true;
    for (const ByteSpan& block : in.blocks) {
        ok = dirwake::walk_block(block.data, block.size, [&](const EventView& view) {
            if (k >= in.flag_count) {
                PyErr_SetString(PyExc_ValueError, "more records than flags");
                return false;
            }
            return make(view, in.flags[k++] != 0, events);
        });
        if (!ok) break;
    }
    if (!ok) {
        Py_DECREF(events);
        return nullptr;
    }
    return events;
}

PyObject* bytes_of(ByteSpan span) {
    return PyBytes_FromStringAndSize(span.data, static_cast<Py_ssize_t>(span.size));
}

bool ends_with_any(ByteSpan path, PyObject* suffixes) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffixes); ++i) {
        PyObject* suffix = PyTuple_GET_ITEM(suffixes, i);
        if (dirwake::ends_with(path, {PyBytes_AS_STRING(suffix),
                                      static_cast<size_t>(PyBytes_GET_SIZE(suffix))})) {
            return true;
        }
    }
    return false;
}

PyObject* new_bound_event(uint32_t wid, uint32_t mask, ByteSpan prev, ByteSpan path) {
    const dirwake::PathParts parts = dirwake::split_path(path);
    PyObject* prev_path = bytes_of(prev);
    PyObject* dir_path = prev_path ? bytes_of(parts.dirname) : nullptr;
    PyObject* file_name = dir_path ? bytes_of(parts.basename) : nullptr;
    BoundFsEvent* event = file_name ? PyObject_GC_New(BoundFsEvent, &BoundFsEventType) : nullptr;
    if (event == nullptr) {
        Py_XDECREF(prev_path);
        Py_XDECREF(dir_path);
        Py_XDECREF(file_name);
        return nullptr;
    }
    event->dict = nullptr;
    event->weakreflist = nullptr;
    event->wid = wid;
    event->mask = mask;
    event->prev_path = prev_path;
    event->dir_path = dir_path;
    event->file_name = file_name;
    PyObject_GC_Track(event);
    return reinterpret_cast<PyObject*>(event);
}

bool append_new(PyObject* events, PyObject* event) {
    if (event == nullptr) return false;
    const int rc = PyList_Append(events, event);
    Py_DECREF(event);
    return rc == 0;
}

PyObject* recv_objects(PyObject*, PyObject* args) {
    PyObject *blocks, *flags, *suffixes;
    Inputs in;
    if (!PyArg_ParseTuple(args, "OOO!", &blocks, &flags, &PyTuple_Type, &suffixes) ||
        !parse_inputs(blocks, flags, in)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(suffixes); ++i) {
        if (!PyBytes_Check(PyTuple_GET_ITEM(suffixes, i))) {
            PyErr_SetString(PyExc_TypeError, "suffixes must be a tuple of bytes");
            return nullptr;
        }
    }
    return timed_walk(in, [suffixes](const EventView& view, bool is_dir, PyObject* events) {
        if (dirwake::is_open_close_on_rdonly(view.idCode, view.mFlag)) return true;
        const bool directory = is_dir || (view.idCode & dirwake::kDirectoryCodes);
        if (!directory && ends_with_any(view.path, suffixes)) return true;
        if (!dirwake::is_valid_utf8(view.path.data, view.path.size) ||
            !dirwake::is_valid_utf8(view.prev_path.data, view.prev_path.size)) {
            return true;
        }
        const uint32_t mask = directory ? view.idCode | dirwake::kDirectoryFlag : view.idCode;
        return append_new(events, new_bound_event(view.idProc, mask, view.prev_path, view.path));
    });
}

// The int for the value last asked for, kept, as the reader keeps its masks and pids.
class RecentInt {
public:
    ~RecentInt() { Py_XDECREF(int_); }
    PyObject* get(uint32_t value) {
        if (int_ == nullptr || value != value_) {
            Py_XDECREF(int_);
            int_ = PyLong_FromUnsignedLong(value);
            value_ = value;
        }
        return int_;
    }

private:
    uint32_t value_ = 0;
    PyObject* int_ = nullptr;
};

PyObject* decode(ByteSpan span) {
    return PyUnicode_DecodeUTF8(span.data, static_cast<Py_ssize_t>(span.size), "strict");
}

PyObject* path_list(const EventView& view) {
    PyObject* list = PyList_New(view.two_paths ? 2 : 1);
    if (list == nullptr) return nullptr;
    PyObject* current = decode(view.path);
    if (current == nullptr) {
        Py_DECREF(list);
        return nullptr;
    }
    PyList_SET_ITEM(list, 0, current);
    if (view.two_paths) {
        PyObject* previous = decode(view.prev_path);
        if (previous == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, 1, previous);
    }
    return list;
}

PyObject* g_attribute_names[4];

PyObject* g_no_args;

// As a call of cls does: object.__new__, then the four attributes set in the instance.
PyObject* new_plain_event(PyTypeObject* cls, PyObject* const (&values)[4]) {
    PyObject* event = cls->tp_new(cls, g_no_args, nullptr);
    if (event == nullptr) return nullptr;
    for (int i = 0; i < 4; ++i) {
        if (PyObject_GenericSetAttr(event, g_attribute_names[i], values[i]) < 0) {
            Py_DECREF(event);
            return nullptr;
        }
    }
    return event;
}

PyObject* get_objects(PyObject*, PyObject* args) {
    PyObject *blocks, *flags;
    PyTypeObject* cls;
    Inputs in;
    if (!PyArg_ParseTuple(args, "OOO!", &blocks, &flags, &PyType_Type, &cls) ||
        !parse_inputs(blocks, flags, in)) {
        return nullptr;
    }
    RecentInt masks, pids;
    return timed_walk(in, [&](const EventView& view, bool is_dir, PyObject* events) {
        const bool directory = is_dir || (view.idCode & dirwake::kDirectoryCodes);
        const uint32_t mask = directory ? view.idCode | dirwake::kDirectoryFlag : view.idCode;
        if (dirwake::is_open_close_on_rdonly(mask, view.mFlag)) return true;
        if (!dirwake::is_valid_utf8(view.path.data, view.path.size) ||
            !dirwake::is_valid_utf8(view.prev_path.data, view.prev_path.size)) {
            return true;
        }
        PyObject* paths = path_list(view);
        PyObject* size = paths ? PyLong_FromLong(view.nbSize) : nullptr;
        PyObject* mask_value = masks.get(mask);
        PyObject* pid = pids.get(view.idProc);
        PyObject* event = nullptr;
        if (size && mask_value && pid) {
            PyObject* const values[4] = {size, mask_value, paths, pid};
            event = new_plain_event(cls, values);
        }
        Py_XDECREF(paths);
        Py_XDECREF(size);
        return append_new(events, event);
    });
}

PyMethodDef methods[] = {
    {"stat_flags", stat_flags, METH_O, "1 per record whose path is a directory, 0 otherwise"},
    {"recv_objects", recv_objects, METH_VARARGS, "the events of recv's objects alone"},
    {"get_objects", get_objects, METH_VARARGS, "the events of get's objects alone"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "dwbench_objects",
                          nullptr,
                          -1,
                          methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_dwbench_objects() {
    g_no_args = PyTuple_New(0);
    if (g_no_args == nullptr) return nullptr;
    const char* const attribute_texts[4] = {"wkSize", "wkMask", "wkPath", "wkPid"};
    for (int i = 0; i < 4; ++i) {
        g_attribute_names[i] = PyUnicode_InternFromString(attribute_texts[i]);
        if (g_attribute_names[i] == nullptr) return nullptr;
    }
    BoundFsEventType.tp_name = "dwbench_objects.BoundFsEvent";
    BoundFsEventType.tp_basicsize = sizeof(BoundFsEvent);
    BoundFsEventType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    BoundFsEventType.tp_dictoffset = offsetof(BoundFsEvent, dict);
    BoundFsEventType.tp_weaklistoffset = offsetof(BoundFsEvent, weakreflist);
    BoundFsEventType.tp_dealloc = bound_dealloc;
    BoundFsEventType.tp_traverse = bound_traverse;
    BoundFsEventType.tp_clear = bound_clear;
    BoundFsEventType.tp_free = PyObject_GC_Del;
    BoundFsEventType.tp_members = bound_members;
    if (PyType_Ready(&BoundFsEventType) < 0) return nullptr;
    return PyModule_Create(&module_def);
}

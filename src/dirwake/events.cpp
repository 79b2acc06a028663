#include "events.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "pyutil.h"
#include "versions.h"

namespace dirwake {

namespace {

struct FsEvent {
    PyObject_HEAD
    PyObject* dict;
    uint32_t wid;
    uint32_t mask;
    PyObject* prev_path;  // exact bytes or None, as are the next two
    PyObject* dir_path;
    PyObject* file_name;
    PyObject* weakreflist;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FsEventType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// The reader makes and drops one event per kernel record; released exact-type instances are
// kept here to spare the allocator. Subclass memory never goes here.
constexpr int kFreeListSize = 64;
FsEvent* free_list[kFreeListSize];
int free_count = 0;

// __init__'s defaults, (0, 0, b'', b'', b''), made when the type is readied and held for the
// process.
PyObject* init_defaults = nullptr;

const char* const kInitParams[] = {"wid", "mask", "prev_path", "dir_path", "file_name"};
const Signature kInitSignature = {"__init__", kInitParams, 5};

FsEvent* as_event(PyObject* self) noexcept { return reinterpret_cast<FsEvent*>(self); }

// Stores a new reference to `value` in `slot` and drops the old one.
void replace(PyObject** slot, PyObject* value) noexcept {
    Py_INCREF(value);
    PyObject* old = *slot;
    *slot = value;
    Py_XDECREF(old);
}

bool store_path(PyObject** slot, PyObject* value) noexcept {
    if (value != Py_None && !PyBytes_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    replace(slot, value);
    return true;
}

// Memory of a new instance: a kept exact-type one when there is one, else the type's own.
PyObject* raw_instance(PyTypeObject* type) noexcept {
    if (type != &FsEventType || free_count == 0) {
        return type->tp_alloc(type, 0);
    }
    FsEvent* event = free_list[--free_count];
    std::memset(event, 0, sizeof(FsEvent));
    PyObject* self = PyObject_Init(reinterpret_cast<PyObject*>(event), type);
    PyObject_GC_Track(self);
    return self;
}

// A new instance holding the given fields; the paths are borrowed, each an exact bytes or None.
PyObject* filled_instance(PyTypeObject* type, uint32_t wid, uint32_t mask, PyObject* prev_path,
                          PyObject* dir_path, PyObject* file_name) noexcept {
    Ref self = Ref::steal(raw_instance(type));
    if (!self) {
        return nullptr;
    }
    // The instance dict is made when it is first asked for (__dict__ or a new attribute): most
    // events never get one, and an empty dict would almost double an event's size.
    FsEvent* event = as_event(self.get());
    Py_INCREF(prev_path);
    Py_INCREF(dir_path);
    Py_INCREF(file_name);
    event->prev_path = prev_path;
    event->dir_path = dir_path;
    event->file_name = file_name;
    // Whatever memory it came from, a new instance counts from what it is given.
    event->wid = wid;
    event->mask = mask;
    return self.release();
}

PyObject* allocate(PyTypeObject* type) noexcept {
    return filled_instance(type, 0, 0, Py_None, Py_None, Py_None);
}

// Constructor arguments are for __init__ alone.
PyObject* fs_event_new(PyTypeObject* type, PyObject*, PyObject*) noexcept { return allocate(type); }

// bind_arguments for a call in tuple-and-dict form, as tp_init receives it.
bool bind_tuple_and_dict(const Signature& sig, PyObject* defaults, PyObject* args, PyObject* kwargs,
                         PyObject** out) noexcept {
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) {
        return bind_arguments(sig, defaults, positional, static_cast<size_t>(nargs), nullptr, out);
    }
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
    std::unique_ptr<PyObject*, void (*)(void*)> stack(PyMem_New(PyObject*, nargs + nkw),
                                                      PyMem_Free);
    if (!kwnames) {
        return false;
    }
    if (!stack) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(stack.get(), positional, static_cast<size_t>(nargs) * sizeof(PyObject*));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    for (Py_ssize_t k = 0; PyDict_Next(kwargs, &pos, &key, &value); ++k) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), k, key);
        stack.get()[nargs + k] = value;
    }
    return bind_arguments(sig, defaults, stack.get(), static_cast<size_t>(nargs), kwnames.get(),
                          out);
}

// Stores wid, mask and the three paths in that order; a failure leaves the earlier ones stored.
int store_fields(FsEvent* event, PyObject* const* values) noexcept {
    // Keyword values are borrowed from a dict that an __index__ method below could change.
    Ref held[5];
    for (int i = 0; i < 5; ++i) {
        held[i] = Ref::new_reference(values[i]);
    }
    bool stored = as_uint32(values[0], &event->wid) && as_uint32(values[1], &event->mask) &&
                  store_path(&event->prev_path, values[2]) &&
                  store_path(&event->dir_path, values[3]) &&
                  store_path(&event->file_name, values[4]);
    return stored ? 0 : -1;
}

int fs_event_init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* values[5];
    if (!bind_tuple_and_dict(kInitSignature, init_defaults, args, kwargs, values)) {
        return -1;
    }
    return store_fields(as_event(self), values);
}

int fs_event_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(as_event(self)->dict);
    return 0;
}

int fs_event_clear(PyObject* self) noexcept {
    replace(&as_event(self)->dict, Py_None);
    return 0;
}

void release_fields(FsEvent* event) noexcept {
    if (event->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(event));
    }
    if (event->dict != nullptr) {
        PyDict_Clear(event->dict);
        Py_CLEAR(event->dict);
    }
    Py_CLEAR(event->prev_path);
    Py_CLEAR(event->dir_path);
    Py_CLEAR(event->file_name);
}

void free_event(PyObject* self) noexcept {
    // A heap subclass's own dealloc drops the reference to its type after this returns.
    if (Py_TYPE(self) == &FsEventType && free_count < kFreeListSize) {
        free_list[free_count++] = as_event(self);
    } else {
        Py_TYPE(self)->tp_free(self);
    }
}

// The trashcan of 3.10 and 3.11 calls an entry that 3.9 lacks. Referenced weakly, a module
// built for those versions still loads under a 3.9 interpreter, where its version check warns
// at import; used there anyway, it frees events without the trashcan.
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030C0000
#pragma weak _PyTrash_cond
bool trashcan_present() noexcept { return &_PyTrash_cond != nullptr; }
#else
constexpr bool trashcan_present() noexcept { return true; }
#endif

void fs_event_dealloc(PyObject* self) noexcept {
    // A subclass's __del__ has normally run in the subclass's dealloc before this one.
    if (Py_TYPE(self)->tp_finalize != nullptr && !PyObject_GC_IsFinalized(self) &&
        PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;
    }
    PyObject_GC_UnTrack(self);
    if (!trashcan_present()) {
        release_fields(as_event(self));
        free_event(self);
        return;
    }
    // Events chained through their dicts (e.next = head, a million times) are freed through
    // the trashcan, as CPython's containers are, not by recursion as deep as the chain. No
    // return inside: the block's end must run.
    Py_TRASHCAN_BEGIN(self, fs_event_dealloc) release_fields(as_event(self));
    free_event(self);
    Py_TRASHCAN_END
}

template <uint32_t FsEvent::*Field>
PyObject* get_number(PyObject* self, void*) noexcept {
    return PyLong_FromUnsignedLong(as_event(self)->*Field);
}

template <PyObject* FsEvent::*Field>
PyObject* get_path(PyObject* self, void*) noexcept {
    PyObject* value = as_event(self)->*Field;
    Py_INCREF(value);
    return value;
}

int refuse_delete() noexcept {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

template <uint32_t FsEvent::*Field>
int set_number(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        return refuse_delete();
    }
    return as_uint32(value, &(as_event(self)->*Field)) ? 0 : -1;
}

template <PyObject* FsEvent::*Field>
int set_path(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        return refuse_delete();
    }
    return store_path(&(as_event(self)->*Field), value) ? 0 : -1;
}

// Made on first use; after tp_clear the slot holds None, and the instance gets a new one too.
PyObject* get_dict(PyObject* self, void*) noexcept {
    FsEvent* event = as_event(self);
    if (event->dict == nullptr || event->dict == Py_None) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) {
            return nullptr;
        }
        replace(&event->dict, dict.get());
    }
    Py_INCREF(event->dict);
    return event->dict;
}

// The paths are held for the whole formatting: str() of bytes may warn, and a warning handler
// could store new paths in the instance meanwhile.
struct HeldPaths {
    explicit HeldPaths(const FsEvent* event) noexcept
        : prev(Ref::new_reference(event->prev_path)),
          dir(Ref::new_reference(event->dir_path)),
          file(Ref::new_reference(event->file_name)) {}
    Ref prev;
    Ref dir;
    Ref file;
};

PyObject* fs_event_str(PyObject* self) noexcept {
    const FsEvent* event = as_event(self);
    HeldPaths paths(event);
    Ref wid = Ref::steal(PyLong_FromUnsignedLong(event->wid));
    Ref mask = Ref::steal(PyLong_FromUnsignedLong(event->mask));
    Ref mask_hex = mask ? Ref::steal(PyNumber_ToBase(mask.get(), 16)) : Ref();
    if (!wid || !mask_hex) {
        return nullptr;
    }
    return brace_format("{0}: {1}/{2} / [{3}] | <{4}>",
                        {wid.get(), paths.dir.get(), paths.file.get(), mask_hex.get(),
                         paths.prev.get()})
        .release();
}

PyObject* fs_event_repr(PyObject* self) noexcept {
    Ref name =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "__name__"));
    if (!name) {
        return nullptr;
    }
    const FsEvent* event = as_event(self);
    HeldPaths paths(event);
    Ref wid = Ref::steal(PyLong_FromUnsignedLong(event->wid));
    Ref mask = Ref::steal(PyLong_FromUnsignedLong(event->mask));
    if (!wid || !mask) {
        return nullptr;
    }
    return brace_format("{0}(wid={1}, mask={2}, prev_path={3}, dir_path={4}, file_name={5})",
                        {name.get(), wid.get(), mask.get(), paths.prev.get(), paths.dir.get(),
                         paths.file.get()})
        .release();
}

// Rebuilt through packobj and so through the constructor; the instance dict is not kept.
PyObject* fs_event_reduce(PyObject* self, PyObject*) noexcept {
    Ref packobj = lookup_global(names.packobj);
    if (!packobj) {
        return nullptr;
    }
    const FsEvent* event = as_event(self);
    return Py_BuildValue("(O(O{sIsIsOsOsO}))", packobj.get(), Py_TYPE(self), "wid", event->wid,
                         "mask", event->mask, "prev_path", event->prev_path, "dir_path",
                         event->dir_path, "file_name", event->file_name);
}

PyGetSetDef fs_event_getset[] = {
    {"wid", get_number<&FsEvent::wid>, set_number<&FsEvent::wid>, nullptr, nullptr},
    {"mask", get_number<&FsEvent::mask>, set_number<&FsEvent::mask>, nullptr, nullptr},
    {"prev_path", get_path<&FsEvent::prev_path>, set_path<&FsEvent::prev_path>, nullptr, nullptr},
    {"dir_path", get_path<&FsEvent::dir_path>, set_path<&FsEvent::dir_path>, nullptr, nullptr},
    {"file_name", get_path<&FsEvent::file_name>, set_path<&FsEvent::file_name>, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fs_event_methods[] = {
    {"__reduce__", fs_event_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int ready_fs_event_type() noexcept {
    if (FsEventType.tp_flags & Py_TPFLAGS_READY) {
        return 0;
    }
    if (init_defaults == nullptr) {
        init_defaults = Py_BuildValue("(iiyyy)", 0, 0, "", "", "");
        if (init_defaults == nullptr) {
            return -1;
        }
    }
    FsEventType.tp_name = "dirwake.CyFsNotifyEevent";
    FsEventType.tp_doc = "\n        CyFsNotifyEevent class\n    ";
    FsEventType.tp_basicsize = sizeof(FsEvent);
    FsEventType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    FsEventType.tp_dictoffset = offsetof(FsEvent, dict);
    FsEventType.tp_weaklistoffset = offsetof(FsEvent, weakreflist);
    FsEventType.tp_new = fs_event_new;
    FsEventType.tp_init = fs_event_init;
    FsEventType.tp_dealloc = fs_event_dealloc;
    FsEventType.tp_free = PyObject_GC_Del;
    FsEventType.tp_traverse = fs_event_traverse;
    FsEventType.tp_clear = fs_event_clear;
    FsEventType.tp_str = fs_event_str;
    FsEventType.tp_repr = fs_event_repr;
    FsEventType.tp_getset = fs_event_getset;
    FsEventType.tp_methods = fs_event_methods;
    return PyType_Ready(&FsEventType);
}

PyTypeObject* fs_event_type() noexcept { return &FsEventType; }

PyObject* new_fs_event(uint32_t wid, uint32_t mask, PyObject* prev_path, PyObject* dir_path,
                       PyObject* file_name) noexcept {
    return filled_instance(&FsEventType, wid, mask, prev_path, dir_path, file_name);
}

// CyDirwakeEvent's methods work through ordinary attribute access, so a subclass or an
// instance can change what they show.
namespace {

using TextFunction = PyObject* (*)(PyObject*);

PyObject* hex_text(PyObject* obj) noexcept { return PyNumber_ToBase(obj, 16); }

// An attribute to read and how to make its text; without a function the object itself is kept,
// for %S to turn into text as it formats.
struct AttributeText {
    PyObject* const* name;
    TextFunction text;
};

// Reads the attributes in order, making each one's text as it goes; false at the first error.
bool read_texts(PyObject* self, const AttributeText (&items)[4], Ref (&out)[4]) noexcept {
    for (int i = 0; i < 4; ++i) {
        Ref value = Ref::steal(PyObject_GetAttr(self, *items[i].name));
        if (value && items[i].text != nullptr) {
            value = Ref::steal(items[i].text(value.get()));
        }
        if (!value) {
            return false;
        }
        out[i] = std::move(value);
    }
    return true;
}

PyObject* plain_event_init(PyObject* const* args) noexcept {
    PyObject* const attributes[] = {names.wkSize, names.wkMask, names.wkPath, names.wkPid};
    for (int i = 0; i < 4; ++i) {
        if (PyObject_SetAttr(args[0], attributes[i], args[i + 1]) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

// CyDirwakeEvent as the module made it, and its __init__, held for the process: while the class
// stays so, the batch reader builds instances directly, which is what calling the class would do.
PyObject* pristine_plain_class = nullptr;
PyObject* pristine_plain_init = nullptr;
// The class's version tag when it was last found unchanged; any change to the class drops it.
unsigned int pristine_plain_version = 0;

// No __new__, __setattr__ or __init__ of another's, no other base, and no data descriptor over
// the four attributes: then the class makes instances exactly as built below.
bool plain_class_unchanged(PyTypeObject* type) noexcept {
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        PyTuple_GET_SIZE(type->tp_mro) != 2 ||
        PyDict_GetItemString(type->tp_dict, "__init__") != pristine_plain_init) {
        return false;
    }
    for (PyObject* name : {names.wkSize, names.wkMask, names.wkPath, names.wkPid}) {
        PyObject* value = PyDict_GetItem(type->tp_dict, name);
        if (value != nullptr && Py_TYPE(value)->tp_descr_set != nullptr) {
            return false;
        }
    }
    return true;
}

bool plain_class_is_pristine(PyObject* cls) noexcept {
    if (cls != pristine_plain_class || Py_TYPE(cls) != &PyType_Type) {
        return false;
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (pristine_plain_version != 0 && type_version_holds(type, pristine_plain_version)) {
        return true;
    }
    pristine_plain_version = plain_class_unchanged(type) ? type_version(type) : 0;
    return pristine_plain_version != 0;
}

PyObject* plain_event_repr(PyObject* const* args) noexcept {
    Ref cls = Ref::steal(PyObject_GetAttrString(args[0], "__class__"));
    Ref name = cls ? Ref::steal(PyObject_GetAttrString(cls.get(), "__name__")) : Ref();
    if (!name) {
        return nullptr;
    }
    const AttributeText items[4] = {
        {&names.wkSize, PyObject_Repr},
        {&names.wkMask, hex_text},
        {&names.wkPath, PyObject_Repr},
        {&names.wkPid, PyObject_Repr},
    };
    Ref texts[4];
    if (!read_texts(args[0], items, texts)) {
        return nullptr;
    }
    return percent_format("%s(%s, %s, %s, %s)", {name.get(), texts[0].get(), texts[1].get(),
                                                 texts[2].get(), texts[3].get()})
        .release();
}

PyObject* plain_event_str(PyObject* const* args) noexcept {
    const AttributeText items[4] = {
        {&names.wkPid, nullptr},
        {&names.wkPath, nullptr},
        {&names.wkMask, hex_text},
        {&names.wkSize, nullptr},
    };
    Ref values[4];
    if (!read_texts(args[0], items, values)) {
        return nullptr;
    }
    return percent_format("%s: %s / [%s] | <%s>",
                          {values[0].get(), values[1].get(), values[2].get(), values[3].get()})
        .release();
}

const char* const kPlainInitParams[] = {"self", "size", "mask", "path", "pid"};
const char* const kSelfOnly[] = {"self"};

}  // namespace

const FunctionSpec kPlainEventInit = {{"__init__", kPlainInitParams, 5}, nullptr, plain_event_init};
const FunctionSpec kPlainEventRepr = {{"__repr__", kSelfOnly, 1}, nullptr, plain_event_repr};
const FunctionSpec kPlainEventStr = {{"__str__", kSelfOnly, 1}, nullptr, plain_event_str};

namespace {

const char* const kPackObjParams[] = {"obj_type", "kwds"};
const Signature kPackObjSignature = {"packobj", kPackObjParams, 2};

// The keywords for obj_type: a new dict, whatever the caller passed, as ** would make it.
Ref keyword_dict(PyObject* kwds) noexcept {
    if (kwds == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return Ref();
    }
    if (PyDict_CheckExact(kwds)) {
        return Ref::steal(PyDict_Copy(kwds));
    }
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kwds));
}

PyObject* packobj(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[2];
    if (!bind_arguments(kPackObjSignature, nullptr, args, static_cast<size_t>(nargs), kwnames,
                        bound)) {
        return nullptr;
    }
    Ref kwds = keyword_dict(bound[1]);
    if (!kwds) {
        return nullptr;
    }
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) {
        return nullptr;
    }
    return PyObject_Call(bound[0], no_args.get(), kwds.get());
}

}  // namespace

void remember_plain_event_class(PyObject* cls) noexcept {
    PyObject* init =
        PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(cls)->tp_dict, "__init__");
    Py_XINCREF(cls);
    Py_XINCREF(init);
    pristine_plain_class = cls;
    pristine_plain_init = init;
}

bool is_pristine_plain_class(PyObject* cls) noexcept { return plain_class_is_pristine(cls); }

PyObject* new_plain_event(PyObject* cls, PyObject* size, PyObject* mask, PyObject* path,
                          PyObject* pid) noexcept {
    PyObject* values[] = {size, mask, path, pid};
    if (!plain_class_is_pristine(cls)) {
        return PyObject_Vectorcall(cls, values, 4, nullptr);
    }
    // object.__new__ (the class's own, as it is unchanged) readies the instance's attribute
    // storage as a call of the class does: from 3.11 on the inline values, which tp_alloc alone
    // would leave for a dict made at the first attribute.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref event = no_args ? Ref::steal(type->tp_new(type, no_args.get(), nullptr)) : Ref();
    if (!event) {
        return nullptr;
    }
    // With no descriptor over the four names, the generic setattr is what __init__'s
    // assignments do; it fills the class's key-sharing dict (or, from 3.11 on, its inline
    // values), as a call of the class from Python would.
    PyObject* const attributes[] = {names.wkSize, names.wkMask, names.wkPath, names.wkPid};
    for (int i = 0; i < 4; ++i) {
        if (PyObject_GenericSetAttr(event.get(), attributes[i], values[i]) < 0) {
            return nullptr;
        }
    }
    return event.release();
}

PyMethodDef kPackObjMethod = {
    "packobj",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(packobj)),
    METH_FASTCALL | METH_KEYWORDS,
    "packobj(obj_type, kwds)\n--\n\n",
};

}  // namespace dirwake

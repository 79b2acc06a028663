#include "versions.h"

#include "pyutil.h"

namespace dirwake {

unsigned int type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
#else
    // A look-up through the type's method cache gives it a version tag.
    _PyType_Lookup(type, names.module_name);
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

bool type_version_holds(PyTypeObject* type, unsigned int tag) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return type->tp_version_tag != 0 && type->tp_version_tag == tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag == tag;
#endif
}

#if PY_VERSION_HEX >= 0x030C0000

// From 3.12 on a dict's own version tag is no longer for extensions to read; a dict watcher
// tells of every change instead. One count serves every watched dict: any change to one of them
// makes all that was kept from any of them be looked up again, which is rare enough.
namespace {

int g_watcher = -1;
uint64_t g_changes = 1;

int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++g_changes;
    return 0;
}

}  // namespace

bool watch_dict(PyObject* dict) noexcept {
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(on_dict_event);
        if (g_watcher < 0) {
            PyErr_Clear();  // all the interpreter's watcher slots are taken
            return false;
        }
    }
    if (PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

uint64_t dict_version(PyObject*) noexcept { return g_changes; }

#else

// Up to 3.11 every change to a dict gives it a new version tag from a process-wide counter.
bool watch_dict(PyObject*) noexcept { return true; }

uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

#endif

}  // namespace dirwake

// The module's entry point: multi-phase initialisation, the public constants, the published
// native variable, the exception type and the classes assembled at import.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "device.h"
#include "events.h"
#include "nativefunc.h"
#include "protocol.h"
#include "pyref.h"
#include "pyutil.h"
#include "readers.h"
#include "watcher.h"

namespace dirwake {

namespace {

// Process-wide state: one interpreter per process, one module object for its lifetime.
int64_t g_interpreter_id = -1;
// An owned reference, taken in module_exec before the namespace is filled and dropped again if
// filling fails. Both module_create and module_exec read a non-null value as "already imported".
PyObject* g_module = nullptr;
// Borrowed from the module, so it is valid only while g_module holds its reference; the two are
// set and reset together.
PyObject* g_globals = nullptr;

// Published to other extension modules through __pyx_capi__; this module never touches it.
long g_wket_dir = 0;
static_assert(sizeof(long) == 8, "WKET_DIR is published as a signed 64-bit integer");

const char kModuleDoc[] = "\n    dirwake\n";

// The first call records the current interpreter's ID, and later calls must come from the same
// one. If the main interpreter (ID 0) imports first, an import from a subinterpreter with ID 1
// gets the ImportError. The recorded ID is kept even when the rest of the import fails.
bool check_interpreter() noexcept {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 is the API's error result, with an exception already set. Real IDs are not negative, so
    // -1 can also mark "none recorded yet" below.
    if (current == -1) {
        return false;
    }
    if (g_interpreter_id == -1) {
        g_interpreter_id = current;
    } else if (current != g_interpreter_id) {
        PyErr_SetString(
            PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return false;
    }
    return true;
}

// Copies one attribute of the import spec into the module's namespace. A spec without the
// attribute counts as success and leaves the name unset; an error other than AttributeError fails
// the import.
bool copy_spec_attribute(PyObject* spec, PyObject* ns, const char* from, const char* to,
                         bool allow_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    // Needed for __path__: the spec of a plain module has None there, and the mere presence of
    // __path__ would make the import system treat the module as a package.
    if (!allow_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(ns, to, value.get()) == 0;
}

// The create slot. It makes only the module object and its import attributes; module_exec fills in
// the rest. The caller receives an owned reference on both successful paths.
PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    if (!check_interpreter()) {
        return nullptr;
    }
    // A repeated import gets the same object back, which module_exec then recognises and leaves as
    // it is, so objects held in process-wide variables stay in step with the one namespace.
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    // A borrowed dict, kept alive by the module for as long as it is used here.
    PyObject* ns = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, ns, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, ns, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, ns, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, ns, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

// Only the major version and the first digit of the minor one are compared, as the three
// characters of "3.9" or "3.1" (for 3.10 and later) allow.
bool check_version() noexcept {
    char built_for[16];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    built_for[3] = '\0';
    char running[4] = {0};
    const char* version = Py_GetVersion();
    for (int i = 0; i < 3 && version[i] != '\0'; ++i) {
        running[i] = version[i];
    }
    if (built_for[0] == running[0] && built_for[2] == running[2]) {
        return true;
    }
    return PyErr_WarnFormat(
               PyExc_RuntimeWarning, 1,
               "compiletime version %s of module '%.100s' does not match runtime version %s",
               built_for, "dirwake", running) == 0;
}

// Takes the result of a creating call directly: an empty Ref means that call failed with its
// exception set, and is passed on as false. The dict takes its own reference, so the one in
// `value` is dropped on return.
bool bind(PyObject* ns, const char* name, Ref value) noexcept {
    return value && PyDict_SetItemString(ns, name, value.get()) == 0;
}

bool register_in_sys_modules(PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    // An entry that is already there is left alone, whichever object it holds. The import system
    // normally adds the module before it runs the exec slot.
    int present = PyDict_Contains(modules, names.module_name);
    if (present < 0) {
        return false;
    }
    return present == 1 || PyDict_SetItem(modules, names.module_name, module) == 0;
}

bool publish_capi(PyObject* ns) noexcept {
    // The lookup gives a borrowed reference, so a counted one is taken to match the branch that
    // creates the dict.
    Ref capi = Ref::new_reference(PyDict_GetItemString(ns, "__pyx_capi__"));
    if (!capi) {
        capi = Ref::steal(PyDict_New());
        if (!capi || PyDict_SetItemString(ns, "__pyx_capi__", capi.get()) < 0) {
            return false;
        }
    }
    // An importer must ask for the capsule by the same name, "long", or PyCapsule_GetPointer
    // refuses it. No destructor is given because the pointer is to static storage.
    Ref capsule = Ref::steal(PyCapsule_New(&g_wket_dir, "long", nullptr));
    return capsule && PyDict_SetItemString(capi.get(), "WKET_DIR", capsule.get()) == 0;
}

bool bind_imports(PyObject* ns) noexcept {
    struct Import {
        const char* module;
        const char* attribute;  // nullptr binds the module itself
        const char* as;
    };
    const Import imports[] = {
        {"select", "select", "select"},
        {"struct", nullptr, "struct"},
        {"os.path", "dirname", "dirname"},
        {"os.path", "basename", "basename"},
    };
    for (const Import& import : imports) {
        Ref module = Ref::steal(PyImport_ImportModule(import.module));
        if (!module) {
            return false;
        }
        Ref value = import.attribute
                        ? Ref::steal(PyObject_GetAttrString(module.get(), import.attribute))
                        : std::move(module);
        if (!bind(ns, import.as, std::move(value))) {
            return false;
        }
    }
    remember_standard_functions(PyDict_GetItemString(ns, "dirname"),
                                PyDict_GetItemString(ns, "basename"));
    return true;
}

struct Constant {
    const char* name;
    unsigned long value;
};

bool bind_number(PyObject* ns, const char* name, unsigned long value) noexcept {
    return bind(ns, name, Ref::steal(PyLong_FromUnsignedLong(value)));
}

// The array is taken by reference so that its length is deduced and the loop covers the whole
// table; adding a constant needs no count to be changed.
template <size_t N>
bool bind_numbers(PyObject* ns, const Constant (&constants)[N]) noexcept {
    for (const Constant& constant : constants) {
        if (!bind_number(ns, constant.name, constant.value)) {
            return false;
        }
    }
    return true;
}

// C_WK_ALL, then the kinds in the table's order.
bool bind_kinds(PyObject* ns) noexcept {
    if (!bind_number(ns, "C_WK_ALL", kAllEventKinds)) {
        return false;
    }
    for (const EventKindEntry& kind : kEventKinds) {
        if (!bind_number(ns, kind.constant, kind.bit)) {
            return false;
        }
    }
    return true;
}

// The numbers are split into two tables because the device path, a bytes object, is bound between
// them. The && chain keeps that order, which is also the dict's insertion order, and stops at the
// first failure.
bool bind_constants(PyObject* ns) noexcept {
    const Constant head[] = {
        {"C_WKET_MASK", kEventTypeMask},
        {"C_WKET_FILE", kEventTypeFile},
        {"C_WKET_FILES", kEventTypeFiles},
        {"C_WKE_NOP", kNoEvent},
    };
    const Constant tail[] = {
        {"C_WKE_DEFAULT_MASK", kDefaultEventKinds},
        {"C_WKET_DIR", kDirectoryFlag},
        {"C_WKET_OVERFLOW", kOverflowFlag},
    };
    return bind_kinds(ns) && bind_numbers(ns, head) &&
           bind(ns, "C_SZP_DIRWAKE_DEVICE", Ref::steal(PyBytes_FromString(kDevicePath))) &&
           bind_numbers(ns, tail);
}

// A class namespace that starts the way a class body does.
Ref class_namespace(PyObject* module_name, const char* name, const char* doc) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    // With __module__ given here, type() does not have to take it from the globals of whichever
    // Python frame is running the import.
    if (!ns || PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        !bind(ns.get(), "__qualname__", Ref::steal(PyUnicode_FromString(name))) ||
        !bind(ns.get(), "__doc__", Ref::steal(PyUnicode_FromString(doc)))) {
        return Ref();
    }
    return ns;
}

bool bind_class(PyObject* ns, const char* name, PyObject* base, PyObject* class_ns) noexcept {
    // Calls type(name, (base,), class_ns). type copies the namespace, so all attributes must be in
    // class_ns by now; later changes to that dict do not reach the class.
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                               name, base, class_ns));
    return bind(ns, name, std::move(cls));
}

struct Method {
    const char* name;
    const FunctionSpec* spec;
    // The tuple must outlive the bind_methods call that reads it, so the callers keep it in a Ref
    // in the same scope as their table.
    PyObject* defaults;  // borrowed tuple, or nullptr
};

template <size_t N>
bool bind_methods(PyObject* class_ns, PyObject* module_name, const char* class_name,
                  const Method (&methods)[N]) noexcept {
    // Functions are made and bound one at a time in table order. A failure leaves the earlier ones
    // in class_ns, which the callers then discard.
    for (const Method& method : methods) {
        if (!bind(class_ns, method.name,
                  new_function(*method.spec, class_name, module_name, method.defaults))) {
            return false;
        }
    }
    return true;
}

bool make_plain_event_class(PyObject* ns, PyObject* module_name) noexcept {
    Ref class_ns =
        class_namespace(module_name, "CyDirwakeEvent", "\n        CyDirwakeEvent class\n    ");
    if (!class_ns) {
        return false;
    }
    for (const char* attribute : {"wkSize", "wkMask", "wkPath", "wkPid"}) {
        if (PyDict_SetItemString(class_ns.get(), attribute, Py_None) < 0) {
            return false;
        }
    }
    const Method methods[] = {
        {"__init__", &kPlainEventInit, nullptr},
        {"__repr__", &kPlainEventRepr, nullptr},
        {"__str__", &kPlainEventStr, nullptr},
    };
    if (!bind_methods(class_ns.get(), module_name, "CyDirwakeEvent", methods) ||
        !bind_class(ns, "CyDirwakeEvent", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                    class_ns.get())) {
        return false;
    }
    remember_plain_event_class(PyDict_GetItemString(ns, "CyDirwakeEvent"));
    return true;
}

bool make_error_class(PyObject* ns, PyObject* module_name) noexcept {
    Ref class_ns = class_namespace(module_name, "CyDirwakeError", " CyDirwakeError class ");
    return class_ns && bind_class(ns, "CyDirwakeError", PyExc_RuntimeError, class_ns.get());
}

// The class method, the constructor with its shared default list, the finaliser and the
// exclude_file_pats property come first, as the class lists them.
bool bind_watcher_lifecycle(PyObject* class_ns, PyObject* module_name) noexcept {
    Ref test_func = new_function(kTestDirwakeMethod, "CyDirwake", module_name, nullptr);
    if (!test_func ||
        !bind(class_ns, "test_dirwake", Ref::steal(PyClassMethod_New(test_func.get())))) {
        return false;
    }
    Ref init_defaults = Ref::steal(Py_BuildValue("(ON)", Py_True, PyList_New(0)));
    if (!init_defaults) {
        return false;
    }
    const Method lifecycle[] = {
        {"__init__", &kWatcherInitMethod, init_defaults.get()},
        {"__del__", &kWatcherDelMethod, nullptr},
    };
    Ref getter = new_function(kGetExcludeFilePatsMethod, "CyDirwake", module_name, nullptr);
    Ref setter = new_function(kSetExcludeFilePatsMethod, "CyDirwake", module_name, nullptr);
    if (!bind_methods(class_ns, module_name, "CyDirwake", lifecycle) || !getter || !setter) {
        return false;
    }
    Ref prop = Ref::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()));
    if (!prop) {
        return false;
    }
    return bind(class_ns, "exclude_file_pats",
                Ref::steal(PyObject_CallMethod(prop.get(), "setter", "O", setter.get())));
}

bool bind_watcher_operations(PyObject* class_ns, PyObject* module_name) noexcept {
    // The defaults are (None,) for add_watch, (0, True) for recv_fs_dirwake_events and (0,) for
    // get_dirwake_events. The table below only borrows the tuples, so they are held here until
    // bind_methods returns.
    Ref add_watch_defaults = Ref::steal(Py_BuildValue("(O)", Py_None));
    Ref recv_defaults = Ref::steal(Py_BuildValue("(iO)", 0, Py_True));
    Ref get_defaults = Ref::steal(Py_BuildValue("(i)", 0));
    if (!add_watch_defaults || !recv_defaults || !get_defaults) {
        return false;
    }
    const Method operations[] = {
        {"check_watch", &kCheckWatchMethod, nullptr},
        {"add_watch", &kAddWatchMethod, add_watch_defaults.get()},
        {"rm_watch", &kRmWatchMethod, nullptr},
        {"reset", &kResetMethod, nullptr},
        {"destroy_path_filter", &kDestroyPathFilterMethod, nullptr},
        {"add_path_filter", &kAddPathFilterMethod, nullptr},
        {"remove_path_filter", &kRemovePathFilterMethod, nullptr},
        {"recv_fs_dirwake_events", &kRecvFsDirwakeEventsMethod, recv_defaults.get()},
        {"get_dirwake_events", &kGetDirwakeEventsMethod, get_defaults.get()},
        {"__getstate__", &kWatcherGetStateMethod, nullptr},
    };
    return bind_methods(class_ns, module_name, "CyDirwake", operations);
}

bool make_watcher_class(PyObject* ns, PyObject* module_name) noexcept {
    Ref class_ns = class_namespace(module_name, "CyDirwake", "\n        CyDirwake Class\n    ");
    if (!class_ns || !bind(class_ns.get(), "wk_fd", Ref::steal(PyLong_FromLong(0))) ||
        !bind(class_ns.get(), "_ignore_files", Ref::steal(PyList_New(0))) ||
        !bind_watcher_lifecycle(class_ns.get(), module_name) ||
        !bind_watcher_operations(class_ns.get(), module_name)) {
        return false;
    }
    return bind_class(ns, "CyDirwake", reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                      class_ns.get());
}

bool make_packobj(PyObject* ns, PyObject* module_name) noexcept {
    return bind(ns, "packobj",
                Ref::steal(PyCFunction_NewEx(&kPackObjMethod, nullptr, module_name)));
}

// Steps after the module object is kept: each binds names in the namespace's documented order.
bool fill_namespace(PyObject* module, PyObject* ns) noexcept {
    PyObject* module_name = names.module_name;
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr || PyDict_SetItemString(ns, "__builtins__", builtins) < 0) {
        return false;
    }
    if (!register_in_sys_modules(module) || !publish_capi(ns)) {
        return false;
    }
    if (ready_fs_event_type() < 0 ||
        PyDict_SetItemString(ns, "CyFsNotifyEevent", reinterpret_cast<PyObject*>(fs_event_type())) <
            0) {
        return false;
    }
    if (!bind(ns, "__author__", Ref::steal(PyUnicode_FromString("dirwake developers"))) ||
        !bind(ns, "__email__", Ref::steal(PyUnicode_FromString("dirwake-dev@example.org")))) {
        return false;
    }
    return bind_imports(ns) && bind_constants(ns) && make_packobj(ns, module_name) &&
           make_plain_event_class(ns, module_name) && make_error_class(ns, module_name) &&
           make_watcher_class(ns, module_name);
}

int module_exec(PyObject* module) noexcept {
    // Running the slot again on the kept module succeeds without touching its namespace, so values
    // changed there since the import survive. A different module object is refused.
    if (g_module != nullptr) {
        if (module == g_module) {
            return 0;
        }
        PyErr_SetString(
            PyExc_RuntimeError,
            "Module 'dirwake' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // init_names has to come before fill_namespace, which uses names.module_name from its first
    // steps on.
    if (!check_version() || init_names() < 0 || ready_function_type() < 0) {
        return -1;
    }
    Py_INCREF(module);
    // Set before the namespace is filled, so that module_globals() already answers while the
    // classes and functions are being made.
    g_module = module;
    g_globals = PyModule_GetDict(module);
    if (!fill_namespace(module, g_globals)) {
        // Resetting both lets a later import attempt start afresh instead of being taken for a
        // repeated one.
        Py_CLEAR(g_module);
        g_globals = nullptr;
        // A failing exec slot must leave an exception set, or the import system reports a
        // SystemError; this covers a step that returned false without one.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init dirwake");
        }
        return -1;
    }
    return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The import system runs create first and passes its result to exec. The zero entry ends the
// table.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "dirwake", kModuleDoc, 0,       nullptr,
    module_slots,          nullptr,   nullptr,    nullptr,
};
#pragma GCC diagnostic pop

}  // namespace

// A borrowed dict, or null before module_exec has kept a module and after a failed fill.
PyObject* module_globals() noexcept { return g_globals; }

}  // namespace dirwake

PyMODINIT_FUNC PyInit_dirwake() noexcept { return PyModuleDef_Init(&dirwake::module_def); }

// The module: the definition that PyInit_pelm hands the interpreter, its create and exec steps, the framework imports.
//
// Initialisation is multi-phase (PEP 489).  As Python, the module is the
// listing of its lines, standin/varnik_standin/baseline.py: the framework
// imports, the class Pelm and `__test__ = {}`.
//
// Initialisation succeeds at most once per process: a later import gets the
// same module object back, and a failed one leaves nothing registered.

#include "calls.hpp"
#include "layout_probe.hpp"
#include "native_function.hpp"
#include "pelm_class.hpp"
#include "state.hpp"
#include "tag_watch.hpp"
#include "traceback.hpp"

#include <initializer_list>

namespace pelm {

namespace {

// --- create step -----------------------------------------------------------

void note_finalisation() noexcept { state.interpreter_finalised = true; }

bool check_interpreter() noexcept {
    if (state.interpreter_finalised) {
        // A program that embeds the interpreter may finalise it and start
        // another, whose main interpreter has the same id.
        PyErr_SetString(PyExc_ImportError,
                        "Module 'pelm' cannot be initialised twice in one process: the interpreter that loaded it "
                        "has been finalised.");
        return false;
    }
    int64_t current = PyInterpreterState_GetID(compat::current_interpreter());
    if (state.owning_interpreter_id == -1) {
        state.owning_interpreter_id = current;
        if (current == -1) {
            return false;  // the lookup failed and set the error
        }
        // Py_FinalizeEx calls it last.  Should the interpreter's table of
        // these be full, the module goes without the refusal above.
        Py_AtExit(note_finalisation);
        return true;
    }
    if (current != state.owning_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return false;
    }
    return true;
}

// Copies one attribute of the module's `__spec__` into its dictionary; an
// attribute that the `__spec__` lacks is skipped.
bool copy_import_detail(PyObject* import_details, PyObject* dict, const char* attribute, const char* key,
                        bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(import_details, attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* create_module(PyObject* import_details, PyModuleDef*) noexcept {
    if (!check_interpreter()) {
        return nullptr;
    }
    if (state.registered_module) {
        // The import system next sets the module's `__spec__` to the one of
        // this import, even for another name; the exec step puts the old one
        // back.
        PyObject* dict = PyModule_GetDict(state.registered_module.get());
        PyObject* before = PyDict_GetItemWithError(dict, state.dunder_spec.get());
        if (before == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        state.details_before_reimport.set(Ref::borrow(before));
        state.details_of_reimport.set(Ref::borrow(import_details));
        return Ref::borrow(state.registered_module.get()).release();
    }
    Ref name = Ref::steal(PyObject_GetAttrString(import_details, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());
    if (!copy_import_detail(import_details, dict, "loader", "__loader__", false) ||
        !copy_import_detail(import_details, dict, "origin", "__file__", false) ||
        !copy_import_detail(import_details, dict, "parent", "__package__", false) ||
        !copy_import_detail(import_details, dict, "submodule_search_locations", "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

// --- exec step -------------------------------------------------------------

// The running interpreter's version, up to four dot-separated fields packed
// into one number, the first in the top byte.
uint32_t running_version() noexcept {
    const char* text = Py_GetVersion();
    uint32_t packed = 0;
    for (int field = 0; field < 4; ++field) {
        uint32_t value = 0;
        while (*text >= '0' && *text <= '9') {
            value = value * 10 + static_cast<uint32_t>(*text - '0');
            ++text;
        }
        packed |= (value & 0xFF) << (8 * (3 - field));
        if (*text != '.') {
            break;
        }
        ++text;
    }
    return packed;
}

// The version the module was built for: that of the headers, unless the
// build states another (which only the tests of this check do).
#ifndef PELM_BUILT_FOR_MAJOR
#define PELM_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#define PELM_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

// Warns when the module runs on another major.minor version than the one it
// was built for.  False when the warning was made an error.
bool check_version() noexcept {
    uint32_t running = running_version();
    int major = static_cast<int>(running >> 24);
    int minor = static_cast<int>((running >> 16) & 0xFF);
    if (major == PELM_BUILT_FOR_MAJOR && minor == PELM_BUILT_FOR_MINOR) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d", PELM_BUILT_FOR_MAJOR,
                  PELM_BUILT_FOR_MINOR, "varnik.host.service.pelm", "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// Adds the module to sys.modules under its own name when it was loaded
// under another one; `added` tells whether this call added the entry.
bool register_canonical_name(PyObject* module, bool& added) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    int present = PySequence_Contains(modules, state.module_name.get());
    if (present < 0) {
        return false;
    }
    if (present == 0) {
        if (PyObject_SetItem(modules, state.module_name.get(), module) < 0) {
            return false;
        }
        added = true;
    }
    return true;
}

// Undoes register_canonical_name after a failed exec step, so that a later
// import under that name does not find a half-made module.
void unregister_canonical_name(PyObject* module) noexcept {
    compat::PendingError pending;
    PyObject* modules = PyImport_GetModuleDict();
    Ref entry = Ref::steal(PyObject_GetItem(modules, state.module_name.get()));
    if (entry.get() == module) {
        PyObject_DelItem(modules, state.module_name.get());
    }
    PyErr_Clear();
    pending.restore();
}

bool cache_super() noexcept {
    PyObject* found = nullptr;
    int present = compat::lookup_optional_attr(state.builtins.get(), state.super.get(), &found);
    if (present < 0) {
        return false;
    }
    if (present == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", state.super.get());
        return false;
    }
    state.cached_super.set(Ref::steal(found));
    return true;
}

// The value bound for `name`: the attribute of the imported module, or else
// the submodule "<module.__name__>.<name>" from sys.modules.
Ref imported_value(PyObject* imported, PyObject* name) noexcept {
    PyObject* found = nullptr;
    int present = compat::lookup_optional_attr(imported, name, &found);
    if (present != 0) {
        return Ref::steal(found);
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(imported, "__name__"));
    if (!module_name || !PyUnicode_Check(module_name.get())) {
        return Ref();
    }
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U%U%U", module_name.get(), state.dot.get(), name));
    if (!full_name) {
        return full_name;
    }
    return Ref::steal(PyObject_GetItem(PyImport_GetModuleDict(), full_name.get()));
}

// from <module_name> import <names...>, binding each name as a module global.
bool import_names(PyObject* module_name, std::initializer_list<PyObject*> names) noexcept {
    Ref fromlist = Ref::steal(PyList_New(0));
    Ref locals = Ref::steal(PyDict_New());
    if (!fromlist || !locals) {
        return false;
    }
    for (PyObject* name : names) {
        if (PyList_Append(fromlist.get(), name) < 0) {
            return false;
        }
    }
    Ref imported = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, state.module_dict.get(), locals.get(), fromlist.get(), 0));
    if (!imported) {
        return false;
    }
    for (PyObject* name : names) {
        Ref value = imported_value(imported.get(), name);
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return false;
        }
        if (PyDict_SetItem(state.module_dict.get(), name, value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// The tuple ("stdout", "stderr") that the runner walks.
bool make_std_keys() noexcept {
    return make_once(state.std_keys, [] { return tuple_of({state.stdout_.get(), state.stderr_.get()}); });
}

// Steps from the canonical name on; `at` is the site of the step under way.
bool exec_body(PyObject* module, bool& added_canonical_name, Site& at) noexcept {
    at = Site::module_top;
    if (!register_canonical_name(module, added_canonical_name) || !cache_super() || !make_std_keys() ||
        !make_code_objects()) {
        return false;
    }
    at = Site::import_enum;
    if (!import_names(state.mod_config_enum.get(),
                      {state.HostType.get(), state.CommandType.get(), state.OSVersion.get()})) {
        return false;
    }
    at = Site::import_wrapper_exception;
    if (!import_names(state.mod_wrapper_exception.get(), {state.WrapperException.get()})) {
        return false;
    }
    at = Site::import_linux;
    if (!import_names(state.mod_linux.get(), {state.Linux.get()})) {
        return false;
    }
    if (!create_pelm_class(at)) {
        return false;
    }
    at = Site::module_top;
    Ref test = Ref::steal(PyDict_New());
    return test && PyDict_SetItem(state.module_dict.get(), state.dunder_test.get(), test.get()) == 0;
}

// Steps that come before the texts exist: their failures add no entry.
bool exec_prologue(PyObject* module) noexcept {
    PyObject* dict = PyModule_GetDict(module);
    if (dict == nullptr || !watch_module_dict(dict)) {
        return false;
    }
    state.module_dict.set(Ref::borrow(dict));
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return false;
    }
    state.builtins.set(Ref::borrow(builtins));
    return PyObject_SetAttrString(module, "__builtins__", builtins) == 0 && check_version() && make_constants() &&
           ready_native_function_type() && make_texts() && ready_tag_watch() && probe_layouts() &&
           note_python_function_entry();
}

// A later import under any name hands back the registered module with the
// `__spec__` it had: the module keeps the name it is registered under.
bool restore_import_details(PyObject* module) noexcept {
    Ref before = Ref::borrow(state.details_before_reimport.get());
    Ref given = Ref::borrow(state.details_of_reimport.get());
    state.details_before_reimport.clear();
    state.details_of_reimport.clear();
    PyObject* dict = PyModule_GetDict(module);
    PyObject* now = PyDict_GetItemWithError(dict, state.dunder_spec.get());
    if (!given || now != given.get()) {
        return now != nullptr || !PyErr_Occurred();  // a reload, or the import set another one
    }
    if (before) {
        return PyDict_SetItem(dict, state.dunder_spec.get(), before.get()) == 0;
    }
    return PyDict_DelItem(dict, state.dunder_spec.get()) == 0;
}

int exec_module(PyObject* module) noexcept {
    if (state.registered_module) {
        if (state.registered_module.get() == module) {
            return restore_import_details(module) ? 0 : -1;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'pelm' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    state.registered_module.set(Ref::borrow(module));
    bool added_canonical_name = false;
    if (run_steps([&](Site& at) { return exec_prologue(module) && exec_body(module, added_canonical_name, at); })) {
        return 0;
    }
    if (added_canonical_name) {
        unregister_canonical_name(module);
    }
    state.registered_module.clear();
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "pelm",
    "\nDescription:\n\n"
    "Pelm host of the varnik framework: wrapper calls and Python command scripts on a Raspberry Pi target.\n\n",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace pelm

PELM_MODINIT_FUNC PyInit_pelm(void) { return PyModuleDef_Init(&pelm::module_definition); }

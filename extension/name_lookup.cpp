#include "name_lookup.hpp"

#include "module_state.hpp"

namespace pelm {

namespace {

#if PELM_USE_DICT_WATCHER
// From 3.12 on, version tags are no longer offered to extensions; a dict
// watcher counts every change of the watched module dictionaries instead.
uint64_t watched_version = 1;
int watcher_id = -1;

int on_module_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++watched_version;
    return 0;
}

uint64_t dict_version(PyObject*) noexcept { return watched_version; }
#else
uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

Ref missing_name(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

Ref lookup_builtin(PyObject* name) noexcept {
    // Held: the lookup may run code that imports the module again, and an
    // exec step replaces the record.
    Ref builtins = Ref::borrow(state.builtins.get());
    PyObject* value = nullptr;
    int found = lookup_optional_attr(builtins.get(), name, &value);
    if (found < 0) {
        return Ref();
    }
    if (found == 0) {
        return missing_name(name);
    }
    return Ref::steal(value);
}

}  // namespace

bool watch_module_dict(PyObject* dict) noexcept {
#if PELM_USE_DICT_WATCHER
    if (watcher_id < 0) {
        watcher_id = PyDict_AddWatcher(on_module_dict_event);
        if (watcher_id < 0) {
            return false;
        }
    }
    ++watched_version;  // a new dictionary invalidates every site
    return PyDict_Watch(watcher_id, dict) == 0;
#else
    (void)dict;
    return true;
#endif
}

Ref lookup_global(GlobalSite& site, PyObject* name) noexcept {
    // Held: a key's __eq__ may import the module again, and an exec step
    // replaces the record.
    Ref held = Ref::borrow(state.module_dict.get());
    PyObject* dict = held.get();
    uint64_t version = dict_version(dict);
    if (site.dict != dict || site.version != version) {
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (value == nullptr && PyErr_Occurred()) {
            return Ref();
        }
        site.dict = dict;
        site.version = version;
        site.value = value;
    }
    if (site.value != nullptr) {
        return Ref::borrow(site.value);
    }
    return lookup_builtin(name);
}

}  // namespace pelm

// The operations the method bodies are built from: calls, method calls, global names, raising, text and join.
//
// Each returns an owned result, or an empty Ref / false with the
// interpreter's exception pending.
#pragma once

#include "native_function.hpp"
#include "refs.hpp"
#include "state.hpp"
#include "tag_watch.hpp"

#include <cstddef>
#include <initializer_list>

namespace pelm {

// Calls `callable` with positional arguments only.  `args` may be preceded
// by one writable spare slot, announced by compat::arguments_offset in
// `nargsf`, which lets a bound method put its instance in front for free.
Ref call(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept;

// Calls `callable` with the arguments given; a spare slot is provided.
template <typename... Args>
Ref call_with(PyObject* callable, Args... args) noexcept {
    PyObject* stack[] = {nullptr, args...};
    return call(callable, stack + 1, sizeof...(Args) | compat::arguments_offset);
}

// Reads the attribute `name` of `stack[0]` and calls it with the `nargs`
// arguments that follow it, as a method.
Ref call_method_vector(PyObject* name, PyObject** stack, size_t nargs) noexcept;

template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) noexcept {
    PyObject* stack[] = {obj, args...};
    return call_method_vector(name, stack, sizeof...(Args));
}

// --- method lookups cached per place (MethodSite, state.hpp)
//
// A site's entry is what `type(obj).name` is: a plain function (or one of
// the module's own) that the generic lookup would bind to obj, or nothing at
// all, on a type whose attribute lookup is the generic one.  The instance's
// dictionary is still read at each lookup, since an attribute of the
// instance comes first.  Any other case is left to the generic lookup.
// Reading the attribute this way spares the bound method that getattr makes.

// How a site's lookup of obj.name ended.
enum class Lookup {
    uncached,  // the entry does not hold, nothing has run: make the generic lookup
    method,  // `callable` is the type's function, to be called with obj in front
    attribute,  // `callable` is the instance's own attribute, to be called as it is
    missing,  // neither the type nor the instance has it (only for Probe::optional_attribute)
    error,  // an error is pending
};

// Whether the type's entry for a site may be the object `found`: a function
// that binds as a method, or none.
inline bool usable_entry(PyObject* found) noexcept {
    return found == nullptr || PyFunction_Check(found) || is_native_function(found);
}

// Whether a site's recorded tag stands for one state of one type: from
// 3.11 on always, from 3.7 to 3.9 while the run of tags that the site
// recorded goes on (tag_watch.hpp).  3.10 records none.
constexpr bool recorded_tags = compat::lasting_type_tags || watched_type_tags;

// Gives the site the entry of (type, name) if there is one to give (calls.cpp).
bool refill(MethodSite& site, PyTypeObject* type, PyObject* name) noexcept;

// The entry that the site holds for (type, name), told without a refill
// (which may run code: a key of the type's dictionary compared with
// `name`): true with `*found` as type_entry gives it, else false.
inline bool standing_entry(MethodSite& site, PyTypeObject* type, PyObject* name, PyObject** found) noexcept {
    if (!compat::cached_lookups || !recorded_tags || type != site.type || name != site.name.get() ||
        compat::type_version(type) != site.version || (watched_type_tags && tag_run() != site.run)) {
        return false;
    }
    *found = site.function;
    return true;
}

// The type's entry for `name` at `site`: true with `*found` (borrowed; null:
// the type has no such attribute), false when the site has none to give (as
// always in a build with PELM_GENERIC_LOOKUPS, or after the import's probe
// of the layouts found them changed).
// Where tags are recorded, the entry recorded at the site stands while the
// type keeps the tag it had: refill records only a type whose attribute
// lookup is the generic one, and only with the generic lookups not chosen,
// and the type's tag changes with its lookup (a __getattribute__ or
// __getattr__ given to it or to a base).  Elsewhere (3.10, or 3.7 to 3.9
// when the watch cannot tell) the interpreter's own method cache (one lookup
// by tag and name) is asked each time.
inline bool type_entry(MethodSite& site, PyTypeObject* type, PyObject* name, PyObject** found) noexcept {
    if (!compat::cached_lookups) {
        return false;
    }
    if (recorded_tags) {
        if (standing_entry(site, type, name, found)) {
            return true;
        }
        if (refill(site, type, name) && type == site.type) {
            *found = site.function;
            return true;
        }
        if (compat::lasting_type_tags) {
            return false;
        }
    }
    if (state.generic_lookups || type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    if (name != site.name.get()) {
        refill(site, type, name);
    }
    *found = _PyType_Lookup(type, name);
    return usable_entry(*found);
}

inline Lookup cached_lookup(MethodSite& site, PyObject* obj, PyObject* name, compat::Probe probe,
                            Ref& callable) noexcept {
    PyObject* found = nullptr;
    if (!type_entry(site, Py_TYPE(obj), name, &found)) {
        return Lookup::uncached;
    }
    // Held, as the generic lookup holds what the type gave: the instance's
    // dictionary is read next, and a key's comparison may change the type.
    Ref function = Ref::borrow(found);
    if (!function && probe != compat::Probe::optional_attribute) {
        return Lookup::uncached;  // the AttributeError is the generic lookup's to make
    }
    PyObject* own = nullptr;
    int present = compat::known_attribute(obj, site.mark, &own);
    if (present == 1) {
        Py_INCREF(own);
    } else if (present < 0) {
        present = compat::instance_attribute(obj, name, probe, &own, site.mark);
    }
    switch (present) {
        case 0:
            if (!function) {
                return Lookup::missing;
            }
            callable = std::move(function);
            return Lookup::method;
        case 1:
            callable = Ref::steal(own);
            return Lookup::attribute;
        case 2:
            return Lookup::uncached;
        default:
            return Lookup::error;
    }
}

// Whether the call of `function` through its vector entry holds it: a
// Python function with the entry that the interpreter gives them all (which
// is not exported: read at import from a function made for it), from 3.11
// on (compat::frames_hold_functions).  A function given another entry runs
// code that may not hold it.
inline bool frame_holds_function(PyObject* function) noexcept {
    return compat::frames_hold_functions && PyFunction_Check(function) &&
           compat::entry_of(function) == state.python_function_entry;
}

// Reads the interpreter's entry of Python functions into the state, once.
// False with an error pending.
bool note_python_function_entry() noexcept;

// call_method_vector_at when the entry does not hold at once.
Ref call_method_slow_path(MethodSite& site, PyObject* name, PyObject** stack, size_t nargs) noexcept;

// obj.name(*stack[1:nargs + 1]) for stack[0] = obj, as call_method_vector
// makes it, with the lookup cached at `site`.  The common case is inline at
// each place (each script line comes this way): the entry holds, and the
// instance is still known to lack the name; a Python function is called
// here, without the out-of-line call().
inline Ref call_method_vector_at(MethodSite& site, PyObject* name, PyObject** stack, size_t nargs) noexcept {
    PyObject* obj = stack[0];
    PyObject* own = nullptr;
    PyObject* found = nullptr;
    if (type_entry(site, Py_TYPE(obj), name, &found) && found != nullptr &&
        compat::known_attribute(obj, site.mark, &own) == 0) {
        if (frame_holds_function(found)) {
            return Ref::steal(compat::call_python_function(found, stack, nargs + 1));
        }
        // Held for the call, as the generic lookup holds what it found.
        Ref function = Ref::borrow(found);
        if (PyFunction_Check(function.get())) {
            return Ref::steal(compat::call_python_function(function.get(), stack, nargs + 1));
        }
        return call(function.get(), stack, nargs + 1);
    }
    return call_method_slow_path(site, name, stack, nargs);
}

template <typename... Args>
Ref call_method_at(MethodSite& site, PyObject* obj, PyObject* name, Args... args) noexcept {
    PyObject* stack[] = {obj, args...};
    return call_method_vector_at(site, name, stack, sizeof...(Args));
}

// call_method_vector_at with stack[1:nargs + 1] held for the lookup and the call.
Ref call_method_holding_at(MethodSite& site, PyObject* name, PyObject** stack, size_t nargs) noexcept;

// call_method_at with arguments borrowed from a container that code run by
// the lookup or the call may change (a list's items).  Where the entry
// holds at once and the call is to a Python function whose frame holds its
// arguments before any code runs, they are handed over as they are;
// anywhere else they are held for the lookup and the call.
template <typename... Args>
PELM_ALWAYS_INLINE Ref call_method_borrowing_at(MethodSite& site, PyObject* obj, PyObject* name,
                                                Args... args) noexcept {
    PyObject* stack[] = {obj, args...};
    if (!compat::frames_hold_functions) {
        const Ref held[] = {Ref::borrow(args)...};
        (void)held;
        return call_method_vector_at(site, name, stack, sizeof...(Args));
    }
    PyObject* found = nullptr;
    PyObject* own = nullptr;
    if (standing_entry(site, Py_TYPE(obj), name, &found) && found != nullptr && frame_holds_function(found) &&
        compat::known_attribute(obj, site.mark, &own) == 0) {
        return Ref::steal(compat::call_python_function(found, stack, sizeof...(Args) + 1));
    }
    return call_method_holding_at(site, name, stack, sizeof...(Args));
}

// getattr(obj, name) for a call that follows: with `prepend` set, the result
// is the type's function, to be called with obj in front (what calling the
// bound method that getattr gives does).
Ref attribute_for_call(MethodSite& site, PyObject* obj, PyObject* name, bool& prepend) noexcept;

// getattr(obj, name, None), with the lookup cached at `site`.
Ref optional_attribute(MethodSite& site, PyObject* obj, PyObject* name) noexcept;

// An exact dict's get cannot be overridden: `dict.get(key)` is its own
// lookup, made here without the method call.  1 found (new reference in
// `value`), 0 absent, -1 error.  (What this and the other short cuts of
// the module save: benchmarks/dispatch/README.md.)
inline int exact_dict_get(PyObject* dict, PyObject* key, Ref& value) noexcept {
    value = Ref::borrow(PyDict_GetItemWithError(dict, key));
    if (value) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// mapping[key] and mapping[key] = value: on an exact dict, which cannot
// override them, the dict's own operations (a KeyError as the subscript
// raises it).
Ref get_item(PyObject* mapping, PyObject* key) noexcept;
bool set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept;

// mapping.get(key): the method call, or the lookup of an exact dict.
Ref mapping_get(PyObject* mapping, PyObject* key) noexcept;

// A new reference to the value of the module global `name`: the module
// dictionary (through the cache of the place that reads it), then builtins,
// else NameError.
Ref lookup_global(GlobalSite& site, PyObject* name) noexcept;

// Starts tracking the version of a new module dictionary, for lookup_global
// (or of another dictionary, for version_of_watched).  False with an error
// pending.
bool watch_module_dict(PyObject* dict) noexcept;

// A number that changes whenever the watched `dict` changes (and, from 3.12
// on, whenever any watched dictionary changes or goes).
uint64_t version_of_watched(PyObject* dict) noexcept;

// The operand of a raise statement: an exception instance is raised as it
// is, an exception class is instantiated first; anything else is a
// TypeError.  Always leaves an exception pending.
void raise_object(PyObject* exc) noexcept;

// raise WrapperException(f"{opening}{value}' specified for wrapper '{wrapper_obj}'"),
// the refusal of a wrapper call, with WrapperException looked up through
// `site`.  Always leaves an exception pending.
void raise_refusal(GlobalSite& site, PyObject* opening, PyObject* value, PyObject* wrapper_obj) noexcept;

// format(obj, "") as an f-string field gives it.
Ref to_text(PyObject* obj) noexcept;

// The pieces (all str) joined with nothing between them, in one allocation
// of the exact size.  Made by hand, not by PyUnicode_Join, which wants them
// in a tuple.
Ref join(PyObject* const* pieces, size_t count) noexcept;

template <size_t N>
Ref join(PyObject* const (&pieces)[N]) noexcept {
    return join(pieces, N);
}

// A new tuple of the items.
Ref tuple_of(std::initializer_list<PyObject*> items) noexcept;

}  // namespace pelm

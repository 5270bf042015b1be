// The operations of the method bodies: calls, method calls, global-name lookup, raising, text and join.

#include "calls.hpp"

#include "native_function.hpp"

#include <cstring>

namespace pelm {

namespace {

// --- calls -----------------------------------------------------------------

// The plain call protocol: a tuple of the arguments and the call slot,
// counted against the recursion limit like any call from C.
Ref call_through_slot(PyObject* callable, PyObject* const* args, Py_ssize_t nargs) noexcept {
    ternaryfunc slot = Py_TYPE(callable)->tp_call;
    if (slot == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return Ref();
    }
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) {
        return Ref();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return Ref();
    }
    Ref result = Ref::steal(slot(callable, tuple.get(), nullptr));
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

// A bound method's function, called with the instance put into the
// caller's spare slot in front of the arguments.
Ref call_bound_method(PyObject* method, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject** slot = const_cast<PyObject**>(args) - 1;
    PyObject* saved = *slot;
    *slot = PyMethod_GET_SELF(method);
    Ref result = call(PyMethod_GET_FUNCTION(method), slot, static_cast<size_t>(nargs + 1));
    *slot = saved;
    return result;
}

}  // namespace

// --- method caches ---------------------------------------------------------

// Where tags are recorded: the type lookups run no code of their own, but a
// key of a class dictionary with a comparison in Python could: the second
// lookup, under the version (and the run of tags) read after the first,
// makes sure that what is recorded is what the version stands for.
// Elsewhere only the name is recorded (type_entry asks the type each time).
// A new name starts a new mark.
bool refill(MethodSite& site, PyTypeObject* type, PyObject* name) noexcept {
    if (name != site.name.get()) {
        site.name.set(Ref::borrow(name));
        site.mark = compat::AttributeMark();
        site.type = nullptr;
    }
    if (!recorded_tags) {
        return true;
    }
    const uint64_t run = tag_run();
    if ((watched_type_tags && run == 0) || state.generic_lookups || type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    PyObject* found = _PyType_Lookup(type, name);  // gives the type a version tag if it can
    unsigned int version = compat::type_version(type);
    if (version == 0 || !usable_entry(found) || _PyType_Lookup(type, name) != found ||
        compat::type_version(type) != version || tag_run() != run) {
        return false;
    }
    site.function = found;
    site.type = type;
    site.version = version;
    site.run = run;
    site.mark = compat::AttributeMark();
    return true;
}

bool note_python_function_entry() noexcept {
    if (!compat::frames_hold_functions || state.python_function_entry != nullptr) {
        return true;
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("pelm", "entry", 0)));
    Ref globals = Ref::steal(PyDict_New());
    if (!code || !globals) {
        return false;
    }
    Ref function = Ref::steal(PyFunction_New(code.get(), globals.get()));
    if (!function) {
        return false;
    }
    state.python_function_entry = compat::entry_of(function.get());
    return true;
}

namespace {

// --- global names ----------------------------------------------------------

uint64_t& dict_changes() noexcept { return state.dict_changes; }

Ref missing_name(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

Ref lookup_builtin(PyObject* name) noexcept {
    // Held: the lookup may run code that imports the module again, and an
    // exec step replaces the record.
    Ref builtins = Ref::borrow(state.builtins.get());
    PyObject* value = nullptr;
    int found = compat::lookup_optional_attr(builtins.get(), name, &value);
    if (found < 0) {
        return Ref();
    }
    if (found == 0) {
        return missing_name(name);
    }
    return Ref::steal(value);
}

}  // namespace

Ref call(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept {
    Py_ssize_t nargs = compat::vector_nargs(nargsf);
    // Python functions and the module's own through their entries, whose
    // results need no check.  Before 3.8 the interpreter has no vector entry
    // for the module's functions, and its plain call would make a tuple of
    // the arguments (what each such choice saves: benchmarks/dispatch/README.md).
    if (PyFunction_Check(callable)) {
        return Ref::steal(compat::call_python_function(callable, args, nargsf));
    }
    if (is_native_function(callable)) {
        return Ref::steal(call_native_function(callable, args, nargs, nullptr));
    }
    PyObject* result = nullptr;
    if (compat::try_vectorcall(callable, args, nargsf, &result)) {
        return Ref::steal(result);
    }
    // A bound method given a spare slot: 3.7 has no vector entry for it.
    if (PyMethod_Check(callable) && (nargsf & compat::arguments_offset)) {
        return call_bound_method(callable, args, nargs);
    }
    return call_through_slot(callable, args, nargs);
}

Ref call_method_vector(PyObject* name, PyObject** stack, size_t nargs) noexcept {
    PyObject* result = nullptr;
    if (compat::try_vectorcall_method(name, stack, nargs, &result)) {
        return Ref::steal(result);
    }
    bool unbound = false;
    Ref callable = Ref::steal(compat::find_method(stack[0], name, &unbound));
    if (!callable) {
        return callable;
    }
    if (unbound) {
        return call(callable.get(), stack, nargs + 1);
    }
    // stack[0] becomes the spare slot in front of the arguments.
    return call(callable.get(), stack + 1, nargs | compat::arguments_offset);
}

Ref call_method_slow_path(MethodSite& site, PyObject* name, PyObject** stack, size_t nargs) noexcept {
    Ref callable;
    switch (cached_lookup(site, stack[0], name, compat::Probe::method, callable)) {
        case Lookup::method:
            return call(callable.get(), stack, nargs + 1);
        case Lookup::attribute:
            // stack[0] becomes the spare slot in front of the arguments.
            return call(callable.get(), stack + 1, nargs | compat::arguments_offset);
        case Lookup::uncached:
            return call_method_vector(name, stack, nargs);
        case Lookup::missing:  // only for optional attributes
        case Lookup::error:
            break;
    }
    return Ref();
}

Ref call_method_holding_at(MethodSite& site, PyObject* name, PyObject** stack, size_t nargs) noexcept {
    for (size_t i = 1; i <= nargs; ++i) {
        Py_INCREF(stack[i]);
    }
    Ref result = call_method_vector_at(site, name, stack, nargs);
    for (size_t i = 1; i <= nargs; ++i) {
        Py_DECREF(stack[i]);
    }
    return result;
}

Ref attribute_for_call(MethodSite& site, PyObject* obj, PyObject* name, bool& prepend) noexcept {
    Ref callable;
    Lookup found = cached_lookup(site, obj, name, compat::Probe::attribute, callable);
    prepend = found == Lookup::method;
    if (found == Lookup::uncached) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    return callable;
}

Ref optional_attribute(MethodSite& site, PyObject* obj, PyObject* name) noexcept {
    Ref value;
    switch (cached_lookup(site, obj, name, compat::Probe::optional_attribute, value)) {
        case Lookup::attribute:
            return value;
        case Lookup::missing:
            return Ref::borrow(Py_None);
        case Lookup::error:
            return Ref();
        case Lookup::method:  // getattr gives a bound method: the generic lookup makes it
        case Lookup::uncached:
            break;
    }
    PyObject* found = nullptr;
    if (compat::lookup_optional_attr(obj, name, &found) < 0) {
        return Ref();
    }
    return found != nullptr ? Ref::steal(found) : Ref::borrow(Py_None);
}

Ref mapping_get(PyObject* mapping, PyObject* key) noexcept {
    if (!PyDict_CheckExact(mapping)) {
        return call_method(mapping, state.get.get(), key);
    }
    Ref value;
    int found = exact_dict_get(mapping, key, value);
    if (found == 0) {
        return Ref::borrow(Py_None);
    }
    return value;
}

Ref get_item(PyObject* mapping, PyObject* key) noexcept {
    if (!PyDict_CheckExact(mapping)) {
        return Ref::steal(PyObject_GetItem(mapping, key));
    }
    Ref value;
    if (exact_dict_get(mapping, key, value) == 0) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return value;
}

bool set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
    return (PyDict_CheckExact(mapping) ? PyDict_SetItem(mapping, key, value) : PyObject_SetItem(mapping, key, value)) ==
           0;
}

bool watch_module_dict(PyObject* dict) noexcept { return compat::watch_dict<dict_changes>(state.dict_watcher, dict); }

uint64_t version_of_watched(PyObject* dict) noexcept { return compat::dict_version<dict_changes>(dict); }

Ref lookup_global(GlobalSite& site, PyObject* name) noexcept {
    // Held: a key's __eq__ may import the module again, and an exec step
    // replaces the record.
    Ref held = Ref::borrow(state.module_dict.get());
    PyObject* dict = held.get();
    uint64_t version = compat::dict_version<dict_changes>(dict);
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

void raise_object(PyObject* exc) noexcept {
    if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return;
    }
    if (!PyExceptionClass_Check(exc)) {
        PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
        return;
    }
    Ref instance = call(exc, nullptr, 0);
    if (!instance) {
        return;
    }
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", exc,
                     reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
}

void raise_refusal(GlobalSite& site, PyObject* opening, PyObject* value, PyObject* wrapper_obj) noexcept {
    Ref exception_type = lookup_global(site, state.WrapperException.get());
    if (!exception_type) {
        return;
    }
    Ref value_text = to_text(value);
    if (!value_text) {
        return;
    }
    Ref wrapper_text = to_text(wrapper_obj);
    if (!wrapper_text) {
        return;
    }
    PyObject* const pieces[] = {opening, value_text.get(), state.specified_for_wrapper.get(), wrapper_text.get(),
                                state.quote.get()};
    Ref message = join(pieces);
    if (!message) {
        return;
    }
    Ref exception = call_with(exception_type.get(), message.get());
    if (exception) {
        raise_object(exception.get());
    }
}

Ref to_text(PyObject* obj) noexcept { return Ref::steal(PyObject_Format(obj, state.empty_str.get())); }

Ref join(PyObject* const* pieces, size_t count) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!compat::ready_text(pieces[i])) {
            return Ref();
        }
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(pieces[i]);
        if (piece_length > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return Ref();
        }
        length += piece_length;
        Py_UCS4 piece_max = PyUnicode_MAX_CHAR_VALUE(pieces[i]);
        if (piece_max > max_char) {
            max_char = piece_max;
        }
    }
    Ref result = Ref::steal(PyUnicode_New(length, max_char));
    if (!result) {
        return result;
    }
    int kind = PyUnicode_KIND(result.get());
    char* data = static_cast<char*>(PyUnicode_DATA(result.get()));
    Py_ssize_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        Py_ssize_t piece_length = PyUnicode_GET_LENGTH(pieces[i]);
        // Pieces of the result's width are copied as they are; narrower ones
        // are widened character by character.
        if (PyUnicode_KIND(pieces[i]) == kind) {
            std::memcpy(data + at * kind, PyUnicode_DATA(pieces[i]), static_cast<size_t>(piece_length * kind));
        } else if (PyUnicode_CopyCharacters(result.get(), at, pieces[i], 0, piece_length) < 0) {
            return Ref();
        }
        at += piece_length;
    }
    return result;
}

Ref tuple_of(std::initializer_list<PyObject*> items) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return tuple;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple;
}

}  // namespace pelm

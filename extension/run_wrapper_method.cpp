// Pelm.run_wrapper_method: a wrapper call, dispatched to the host's session handler or delegated to the base.
//
// A host may serve the wrappers of a session type itself, in a member
// "_<session type>_method" (a session handler).  With a handler, the wrapper
// is asked whether it can perform the requested method, the framework's
// activate_can prepares the call, and the handler carries it out; without
// one, the request goes unchanged to the inherited run_wrapper_method.  As
// Python, the method is Pelm.run_wrapper_method of the listing of the
// module's lines, standin/varnik_standin/baseline.py; each step sets the
// site of its line there (traceback.hpp) before it runs.

#include "arg_binding.hpp"
#include "calls.hpp"
#include "pelm_class.hpp"
#include "state.hpp"
#include "super_call.hpp"

#include <cstring>

namespace pelm {

namespace {

// --- the handler name ------------------------------------------------------

// "_" + format(session_type, "") + "_method"
Ref join_handler_name(PyObject* session_type) noexcept {
    Ref text = to_text(session_type);
    if (!text) {
        return text;
    }
    PyObject* const pieces[] = {state.underscore.get(), text.get(), state.method_suffix.get()};
    return join(pieces);
}

constexpr Py_ssize_t handler_affixes = 8;  // "_" and "_method"

// Whether `name` is "_" + `session_type` + "_method" (the suffix holds by
// construction).
bool names_handler_of(PyObject* name, PyObject* session_type) noexcept {
    Py_ssize_t length = PyUnicode_GET_LENGTH(session_type);
    int kind = PyUnicode_KIND(session_type);
    return PyUnicode_GET_LENGTH(name) == length + handler_affixes && PyUnicode_KIND(name) == kind &&
           std::memcmp(static_cast<const char*>(PyUnicode_DATA(name)) + kind, PyUnicode_DATA(session_type),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// The handler name, reusing the one made for the last session type that was
// an exact str.  For such a session type the conversion runs no Python
// code, so reusing a name of the same text is the same as making it anew;
// and handing one name object to every lookup lets the type's attribute
// cache, which matches names by identity, answer them.  Only the name is
// kept, not the session type.
Ref handler_name(PyObject* session_type) noexcept {
    if (!PyUnicode_CheckExact(session_type)) {
        return join_handler_name(session_type);
    }
    if (!compat::ready_text(session_type)) {
        return Ref();
    }
    PyObject* cached = state.last_handler_name.get();
    if (cached != nullptr && names_handler_of(cached, session_type)) {
        return Ref::borrow(cached);
    }
    Ref name = join_handler_name(session_type);
    if (name) {
        state.last_handler_name.set(Ref::borrow(name.get()));
    }
    return name;
}

// Whether `self` has a true attribute `name`, the handler's name.  The
// value is released at once: only its truth counts here.
int has_handler(PyObject* self, PyObject* name) noexcept {
    Ref handler;
    switch (cached_lookup(state.method_has_handler, self, name, compat::Probe::optional_attribute, handler)) {
        case Lookup::method:
            return 1;  // a function is true, as is the bound method that getattr gives
        case Lookup::attribute:
            return PyObject_IsTrue(handler.get());
        case Lookup::missing:
            return 0;  // getattr's default, None
        case Lookup::error:
            return -1;
        case Lookup::uncached:
            break;
    }
    PyObject* found = nullptr;
    int present = compat::lookup_optional_attr(self, name, &found);
    if (present <= 0) {
        return present;
    }
    handler = Ref::steal(found);
    return PyObject_IsTrue(handler.get());
}

// --- dispatch --------------------------------------------------------------

// The dispatch path, from the point where a true handler was seen.
Ref dispatch(PyObject* self, PyObject* params, PyObject* wrapper_obj, PyObject* session_type, PyObject* checked_name,
             Site& at) noexcept {
    at = Site::run_wrapper_get_method;
    Ref method = mapping_get(params, state.method.get());
    if (!method) {
        return method;
    }
    at = Site::run_wrapper_get_params;
    Ref raw_params;
    if (PyDict_CheckExact(params)) {
        int found = exact_dict_get(params, state.params.get(), raw_params);
        if (found < 0) {
            return Ref();
        }
        if (found == 0) {
            raw_params = Ref::steal(PyDict_New());
        }
    } else {
        Ref empty = Ref::steal(PyDict_New());
        if (!empty) {
            return empty;
        }
        raw_params = call_method(params, state.get.get(), state.params.get(), empty.get());
    }
    if (!raw_params) {
        return raw_params;
    }
    at = Site::run_wrapper_can;
    Ref can = call_method_at(state.method_can, wrapper_obj, state.can.get(), method.get());
    if (!can) {
        return can;
    }
    at = Site::run_wrapper_can_truth;
    int can_do = PyObject_IsTrue(can.get());
    if (can_do < 0) {
        return Ref();
    }
    if (!can_do) {
        at = Site::run_wrapper_refusal;
        raise_refusal(state.global_refusal_method, state.invalid_method_name.get(), method.get(), wrapper_obj);
        return Ref();
    }
    at = Site::run_wrapper_activate_can;
    Ref wrapper_func_result = call_method_at(state.method_activate_can, self, state.activate_can.get(), can.get(),
                                             wrapper_obj, raw_params.get());
    if (!wrapper_func_result) {
        return wrapper_func_result;
    }
    at = Site::run_wrapper_handler;
    // The name of the check once more for an exact str, whose conversion
    // runs no code; anything else is converted anew, as by the method's
    // second f-string.
    Ref name = PyUnicode_CheckExact(session_type) ? Ref::borrow(checked_name) : handler_name(session_type);
    if (!name) {
        return name;
    }
    bool prepend = false;
    method = attribute_for_call(state.method_handler, self, name.get(), prepend);
    if (!method) {
        return method;
    }
    at = Site::run_wrapper_handler_call;
    if (prepend) {
        return call_with(method.get(), self, wrapper_obj, wrapper_func_result.get());
    }
    return call_with(method.get(), wrapper_obj, wrapper_func_result.get());
}

// --- delegation ------------------------------------------------------------

// super().run_wrapper_method(params), with the class reference of the
// function through which the method was called.
Ref delegate(NativeFunction* function, PyObject* self, PyObject* params) noexcept {
    if (function->class_ref == nullptr) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return Ref();
    }
    // Held for the call: an exec step that runs meanwhile replaces the record.
    Ref super_type = Ref::borrow(state.cached_super.get());
    return call_inherited(super_type.get(), function->class_ref, self, state.run_wrapper_method.get(), params);
}

// --- the method ------------------------------------------------------------

Ref run_wrapper_steps(NativeFunction* function, PyObject* self, PyObject* params, Site& at) noexcept {
    at = Site::run_wrapper_get_wrapper;
    Ref wrapper_obj = mapping_get(params, state.wrapper.get());
    if (!wrapper_obj) {
        return wrapper_obj;
    }
    at = Site::run_wrapper_session_type;
    Ref session_type = optional_attribute(state.attribute_session_type, wrapper_obj.get(), state.session_type.get());
    if (!session_type) {
        return session_type;
    }
    at = Site::run_wrapper_has_handler;
    Ref name = handler_name(session_type.get());
    if (!name) {
        return name;
    }
    int handled = has_handler(self, name.get());
    if (handled < 0) {
        return Ref();
    }
    if (handled) {
        return dispatch(self, params, wrapper_obj.get(), session_type.get(), name.get(), at);
    }
    at = Site::run_wrapper_delegation;
    return delegate(function, self, params);
}

}  // namespace

PyObject* run_wrapper_method(NativeFunction* function, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    const ParameterList params{"run_wrapper_method", state.varnames_run_wrapper.get(), run_wrapper_parameters};
    return run_method<run_wrapper_parameters>(
        Site::run_wrapper_def, params, args, nargs, kwnames,
        [function](PyObject** bound, Site& at) { return run_wrapper_steps(function, bound[0], bound[1], at); });
}

}  // namespace pelm

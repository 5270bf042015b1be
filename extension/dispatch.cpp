// Pelm.run_wrapper_method: wrapper calls.  A host may serve the wrappers of
// a session type itself, in a member "_<session type>_method" (a session
// handler).  With a handler, the wrapper is asked whether it can perform the
// requested method, the framework's activate_can prepares the call, and the
// handler carries it out; without one, the request goes unchanged to the
// inherited run_wrapper_method.  As Python, the body reads:
//
//     def run_wrapper_method(self, params):                           # 40
//         wrapper_obj = params.get("wrapper")                          # 44
//         session_type = getattr(wrapper_obj, "session_type", None)    # 45
//         if getattr(self, f"_{session_type}_method", None):           # 46
//             method = params.get("method")                            # 47
//             raw_params = params.get("params", {})                    # 48
//             can = wrapper_obj.can(method)                            # 49
//             if not can:                                              # 50
//                 raise WrapperException(                              # 51
//                     f"Invalid method name '{method}' specified for wrapper '{wrapper_obj}'")
//             wrapper_func_result = self.activate_can(can, wrapper_obj, raw_params)  # 52
//             method = getattr(self, f"_{session_type}_method")        # 53
//             return method(wrapper_obj, wrapper_func_result)          # 54
//         return super().run_wrapper_method(params)                    # 56

#include "calls.hpp"
#include "host_methods.hpp"
#include "inherited_call.hpp"
#include "module_state.hpp"
#include "process_records.hpp"
#include "refusal.hpp"
#include "traceback_entry.hpp"

#include <cstring>

namespace pelm {

namespace {

GlobalSite wrapper_exception_site;

// "_" + format(session_type, "") + "_method"
Ref join_handler_name(PyObject* session_type) noexcept {
    Ref text = to_text(session_type);
    if (!text) {
        return text;
    }
    PyObject* const pieces[] = {state.underscore.get(), text.get(), state.method_suffix.get()};
    return join(pieces);
}

// The handler name made for the last session type that was an exact str.
// For such a session type the conversion runs no Python code, so reusing a
// name of the same text is the same as making it anew; and handing one name
// object to every lookup lets the type's attribute cache, which matches names
// by identity, answer them.  Only the name is kept, not the session type.
Record last_handler_name;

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

Ref handler_name(PyObject* session_type) noexcept {
    if (!PyUnicode_CheckExact(session_type)) {
        return join_handler_name(session_type);
    }
#if !PELM_PY_AT_LEAST(3, 12)
    if (PyUnicode_READY(session_type) == -1) {
        return Ref();
    }
#endif
    PyObject* cached = last_handler_name.get();
    if (cached != nullptr && names_handler_of(cached, session_type)) {
        return Ref::borrow(cached);
    }
    Ref name = join_handler_name(session_type);
    if (name) {
        last_handler_name.set(Ref::borrow(name.get()));
    }
    return name;
}

// Whether `self` has a true attribute of the handler's name.  The value is
// released at once: only its truth counts here.
int has_handler(PyObject* self, PyObject* session_type) noexcept {
    Ref name = handler_name(session_type);
    if (!name) {
        return -1;
    }
    PyObject* found = nullptr;
    int present = lookup_optional_attr(self, name.get(), &found);
    if (present <= 0) {
        return present;
    }
    Ref handler = Ref::steal(found);
    return is_true(handler.get());
}

// The dispatch path, from the point where a true handler was seen.
Ref dispatch(PyObject* self, PyObject* params, PyObject* wrapper_obj, PyObject* session_type, int& line) noexcept {
    line = 47;
    Ref method = call_method(params, state.get.get(), state.method.get());
    if (!method) {
        return method;
    }
    line = 48;
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) {
        return empty;
    }
    Ref raw_params = call_method(params, state.get.get(), state.params.get(), empty.get());
    empty.reset();  // survives only if get() returned it
    if (!raw_params) {
        return raw_params;
    }
    line = 49;
    Ref can = call_method(wrapper_obj, state.can.get(), method.get());
    if (!can) {
        return can;
    }
    line = 50;
    int can_do = is_true(can.get());
    if (can_do < 0) {
        return Ref();
    }
    if (!can_do) {
        line = 51;
        raise_refusal(wrapper_exception_site, state.invalid_method_name.get(), method.get(), wrapper_obj);
        return Ref();
    }
    line = 52;
    Ref wrapper_func_result =
        call_method(self, state.activate_can.get(), can.get(), wrapper_obj, raw_params.get());
    if (!wrapper_func_result) {
        return wrapper_func_result;
    }
    line = 53;
    Ref name = handler_name(session_type);
    if (!name) {
        return name;
    }
    method = Ref::steal(PyObject_GetAttr(self, name.get()));
    if (!method) {
        return method;
    }
    line = 54;
    return call_with(method.get(), wrapper_obj, wrapper_func_result.get());
}

// super().run_wrapper_method(params), with the class reference of the
// method object through which the method was called.
Ref delegate(MethodObject* function, PyObject* self, PyObject* params) noexcept {
    if (function->class_ref == nullptr) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return Ref();
    }
    // Held for the call: an exec step that runs meanwhile replaces the record.
    Ref super_type = Ref::borrow(cached_super.get());
    return call_inherited(super_type.get(), function->class_ref, self, state.run_wrapper_method.get(), params);
}

Ref run_wrapper_steps(MethodObject* function, PyObject* self, PyObject* params, int& line) noexcept {
    line = 44;
    Ref wrapper_obj = call_method(params, state.get.get(), state.wrapper.get());
    if (!wrapper_obj) {
        return wrapper_obj;
    }
    line = 45;
    PyObject* found = nullptr;
    if (lookup_optional_attr(wrapper_obj.get(), state.session_type.get(), &found) < 0) {
        return Ref();
    }
    Ref session_type = found != nullptr ? Ref::steal(found) : Ref::borrow(Py_None);
    line = 46;
    int handled = has_handler(self, session_type.get());
    if (handled < 0) {
        return Ref();
    }
    if (handled) {
        return dispatch(self, params, wrapper_obj.get(), session_type.get(), line);
    }
    line = 56;
    return delegate(function, self, params);
}

}  // namespace

PyObject* run_wrapper_body(MethodObject* function, PyObject* self, PyObject* params) noexcept {
    int line = 0;
    Ref result = run_wrapper_steps(function, self, params, line);
    if (!result) {
        add_traceback(traceback_name_run_wrapper, line);
    }
    return result.release();
}

}  // namespace pelm

#include "calls.hpp"

#include "method_object.hpp"
#include "module_state.hpp"

#include <cstring>

namespace pelm {

namespace {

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

#if !PELM_HAS_VECTORCALL
// Before vectorcall, a bound method is taken apart here so that its function
// gets the instance in the caller's spare slot, in front of the arguments.
Ref call_bound_method(PyObject* method, PyObject* const* args, Py_ssize_t nargs) noexcept {
    PyObject** slot = const_cast<PyObject**>(args) - 1;
    PyObject* saved = *slot;
    *slot = PyMethod_GET_SELF(method);
    Ref result = call(PyMethod_GET_FUNCTION(method), slot, static_cast<size_t>(nargs + 1));
    *slot = saved;
    return result;
}
#endif

}  // namespace

Ref call(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept {
    Py_ssize_t nargs = vector_nargs(nargsf);
#if PELM_HAS_VECTORCALL
    if (PyVectorcall_Function(callable) != nullptr) {
        return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, nullptr));
    }
#else
    if (Py_TYPE(callable) == method_object_type()) {
        return Ref::steal(method_object_call(callable, args, nargs, nullptr));
    }
    if (PyFunction_Check(callable) || PyCFunction_Check(callable)) {
        return Ref::steal(_PyObject_FastCall(callable, const_cast<PyObject**>(args), nargs));
    }
    if (Py_TYPE(callable) == &PyMethodDescr_Type) {
        return Ref::steal(_PyMethodDescr_FastCallKeywords(callable, args, nargs, nullptr));
    }
    // Without a spare slot the bound method's own call slot puts it in front.
    if (PyMethod_Check(callable) && (nargsf & PELM_VECTORCALL_ARGUMENTS_OFFSET)) {
        return call_bound_method(callable, args, nargs);
    }
#endif
    return call_through_slot(callable, args, nargs);
}

#if !PELM_PY_AT_LEAST(3, 9)
namespace {

bool is_plain_method(PyObject* descr) noexcept {
    return PyFunction_Check(descr) || Py_TYPE(descr) == &PyMethodDescr_Type
#if PELM_HAS_VECTORCALL
           || PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)
#endif
        ;
}

// The attribute `name` of `obj` for a call.  Before 3.9 the C API has no
// method call that spares the bound method; this is the lookup that the
// interpreter's own method calls make.  A plain function found on the type,
// and not shadowed by the instance's dict (a function is no data
// descriptor), comes back unbound, to be called with `obj` in front.
Ref find_method(PyObject* obj, PyObject* name, bool& unbound) noexcept {
    unbound = false;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    Ref descr = Ref::borrow(_PyType_Lookup(type, name));
    if (!descr || !is_plain_method(descr.get())) {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    PyObject** dict_slot = _PyObject_GetDictPtr(obj);
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        Ref dict = Ref::borrow(*dict_slot);
        PyObject* shadow = PyDict_GetItemWithError(dict.get(), name);
        if (shadow != nullptr) {
            return Ref::borrow(shadow);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    unbound = true;
    return descr;
}

}  // namespace
#endif

Ref call_method_vector(PyObject* name, PyObject** stack, size_t nargs) noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    return Ref::steal(PyObject_VectorcallMethod(name, stack, (nargs + 1) | PELM_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
#else
    bool unbound = false;
    Ref callable = find_method(stack[0], name, unbound);
    if (!callable) {
        return callable;
    }
    if (unbound) {
        return call(callable.get(), stack, nargs + 1);
    }
    // stack[0] becomes the spare slot in front of the arguments.
    return call(callable.get(), stack + 1, nargs | PELM_VECTORCALL_ARGUMENTS_OFFSET);
#endif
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
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R",
                     exc, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
}

Ref to_text(PyObject* obj) noexcept {
    if (PyUnicode_CheckExact(obj)) {
        return Ref::borrow(obj);
    }
    if (PyLong_CheckExact(obj) || PyFloat_CheckExact(obj)) {
        return Ref::steal(PyObject_Str(obj));
    }
    return Ref::steal(PyObject_Format(obj, state.empty_str.get()));
}

Ref join(PyObject* const* pieces, size_t count) noexcept {
    Py_ssize_t length = 0;
    Py_UCS4 max_char = 0;
    for (size_t i = 0; i < count; ++i) {
#if !PELM_PY_AT_LEAST(3, 12)
        if (PyUnicode_READY(pieces[i]) == -1) {
            return Ref();
        }
#endif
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

}  // namespace pelm

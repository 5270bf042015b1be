// The function objects of Pelm's methods: native code that presents itself
// to Python as a function written in Python (name, qualified name, module,
// code object, globals, docstring; binding to an instance as a method).
#pragma once

#include "refs.hpp"

namespace pelm {

struct MethodObject;

// A method's body behind argument binding: called with the method object
// (the body of run_wrapper_method reads its class reference) and the
// arguments of a vector call.
using MethodEntry = PyObject* (*)(MethodObject* function, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) noexcept;

// One record of the method table.
struct MethodRecord {
    const char* name;
    MethodEntry entry;
    int flags;  // METH_FASTCALL | METH_KEYWORDS: a vector and keyword names
    const char* doc;
};

struct MethodObject {
    PyObject_HEAD
#if PELM_HAS_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    const MethodRecord* record;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    PyObject* dict;
    PyObject* annotations;
    PyObject* is_coroutine;
    PyObject* class_ref;  // the class `super()` starts from, or null
    PyObject* weakrefs;
};

PyTypeObject* method_object_type() noexcept;

// Makes the type ready; false with an error pending.
bool ready_method_object_type() noexcept;

// A new method object for `record`.
// A new method object for `record`; `name` is its bare name as a string.
Ref make_method_object(const MethodRecord* record, PyObject* name, PyObject* qualname, PyObject* module,
                       PyObject* globals, PyObject* code) noexcept;

// Sets the class reference, releasing a class held before.
void set_class_ref(PyObject* method, PyObject* cls) noexcept;

// Calls a method object with a vector of arguments (new reference or null).
PyObject* method_object_call(PyObject* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace pelm

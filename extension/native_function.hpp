// native_function: the type of Pelm's methods, native code that Python sees as a function written in Python.
//
// A native_function has what a Python function has (name, qualified name,
// module, code object, globals, docstring), binds to an instance as a method
// when read through one, and calls its entry with a vector of arguments.
#pragma once

#include "refs.hpp"

namespace pelm {

struct NativeFunction;

// A method's argument binding and body: called with the function (the body
// of run_wrapper_method reads its class reference) and the arguments of a
// vector call.
using FunctionEntry = PyObject* (*)(NativeFunction* function, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept;

// One record of the method table.
struct FunctionRecord {
    const char* name;
    FunctionEntry entry;
    const char* doc;
};

struct NativeFunction {
    PyObject_HEAD compat::vectorcall_t vectorcall;
    const FunctionRecord* record;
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

// Makes the type ready; false with an error pending.
bool ready_native_function_type() noexcept;

bool is_native_function(PyObject* obj) noexcept;

// A new function for `record`; `name` is its bare name as a string.
Ref make_native_function(const FunctionRecord* record, PyObject* name, PyObject* qualname, PyObject* module,
                         PyObject* globals, PyObject* code) noexcept;

// Sets the class reference, releasing a class held before.
void set_class_ref(PyObject* function, PyObject* cls) noexcept;

// Calls a native_function with a vector of arguments (new reference or null).
PyObject* call_native_function(PyObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace pelm

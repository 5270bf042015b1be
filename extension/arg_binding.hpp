// Argument binding of the methods: positional arguments and keywords bound
// to the parameters as a Python function without defaults binds them.
#pragma once

#include "python.hpp"

namespace pelm {

struct ParameterList {
    const char* bare_name;       // the method's name in messages
    PyObject* const* names;      // interned parameter names, in order
    Py_ssize_t count;
};

// Binds a vector call's arguments (`kwnames` may be null) to the
// parameters: on success, out[i] is the (borrowed) value of parameter i.
// On failure a TypeError (or the error of a comparison) is pending.
bool bind_arguments(const ParameterList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept;

}  // namespace pelm

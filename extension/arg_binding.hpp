// Argument binding: positional arguments and keywords bound to a method's parameters as Python binds them.
//
// The methods' parameters have no defaults and are neither positional-only
// nor keyword-only; a bad call fails with the TypeError texts of a Python
// function.
#pragma once

#include "refs.hpp"
#include "traceback.hpp"

namespace pelm {

// A method's parameters: the first `count` variable names of its code
// object, interned strings of the state.
struct ParameterList {
    const char* bare_name;  // the method's name in messages
    PyObject* varnames;
    Py_ssize_t count;
};

// Binds a vector call's arguments (`kwnames` may be null) to the
// parameters: on success, out[i] is the (borrowed) value of parameter i.
// On failure a TypeError (or the error of a comparison) is pending.
bool bind_arguments(const ParameterList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept;

// A method's entry: binds the arguments, then runs `steps(bound, at)` with
// the values of the N parameters.  A bad call fails at `def`, the site of the
// method's definition; either failure adds the method's traceback entry.
template <Py_ssize_t N, typename Steps>
PyObject* run_method(Site def, const ParameterList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Steps steps) noexcept {
    return run_steps([&](Site& at) {
               at = def;
               PyObject* bound[N];
               if (!bind_arguments(params, args, nargs, kwnames, bound)) {
                   return Ref();
               }
               return steps(bound, at);
           })
        .release();
}

}  // namespace pelm

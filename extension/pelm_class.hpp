// The class Pelm: its code objects, its method table and the class statement that makes it.
#pragma once

#include "native_function.hpp"
#include "traceback.hpp"

namespace pelm {

// The methods' parameters, counted once for their code objects and for the
// calls that bind them: (self, wrapper_obj, wrapper_func_result), (self, params).
constexpr int raspi_cmd_parameters = 3;
constexpr int run_wrapper_parameters = 2;

// The two methods, argument binding and body, each in the file named for it.
PyObject* run_wrapper_method(NativeFunction* function, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept;
PyObject* raspi_cmd_method(NativeFunction* function, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) noexcept;

// The methods' variable-name tuples and code objects, into the state.  False
// with an error pending.
bool make_code_objects() noexcept;

// Makes the class and binds it as the module global "Pelm".  On failure the
// error is pending and `at` is the site of the statement that failed.
bool create_pelm_class(Site& at) noexcept;

}  // namespace pelm

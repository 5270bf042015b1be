// The two methods of Pelm: their table records (name, entry, docstring) and
// their parameter lists.
#pragma once

#include "arg_binding.hpp"
#include "method_object.hpp"

namespace pelm {

// Source lines of the methods' definitions: binding failures report them,
// and they are the first lines of the methods' code objects.
constexpr int line_run_wrapper = 40;
constexpr int line_raspi_cmd = 20;

extern const MethodRecord run_wrapper_record;
extern const MethodRecord raspi_cmd_record;

// The parameters are the leading entries of each code object's variable
// names (module state).
ParameterList run_wrapper_parameters() noexcept;
ParameterList raspi_cmd_parameters() noexcept;

// The method bodies, behind argument binding.
PyObject* run_wrapper_body(MethodObject* function, PyObject* self, PyObject* params) noexcept;
PyObject* raspi_cmd_body(PyObject* self, PyObject* wrapper_obj, PyObject* wrapper_func_result) noexcept;

}  // namespace pelm

/*
 * Adapts vector calls to the two method bodies: each entry binds positional and keyword arguments
 * into a fixed array, then hands its slots on in order. Parameter names come from tuples in module
 * state, which must be filled before either method is called.
 */
#include "host_methods.hpp"

#include "module_state.hpp"
#include "traceback_entry.hpp"

namespace pelm {

namespace {

// Points into the tuple's own storage without taking a reference: the tuple must outlive the list
// and hold at least `count` names.
ParameterList leading_varnames(const char* bare_name, PyObject* varnames, Py_ssize_t count) noexcept {
    return ParameterList{bare_name, &PyTuple_GET_ITEM(varnames, 0), count};
}

PyObject* run_wrapper_entry(MethodObject* function, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    PyObject* bound[2];
    if (!bind_arguments(run_wrapper_parameters(), args, nargs, kwnames, bound)) {
        // The body has not run, so the entry itself reports the method's definition line.
        add_traceback(traceback_name_run_wrapper, line_run_wrapper);
        return nullptr;
    }
    return run_wrapper_body(function, bound[0], bound[1]);
}

PyObject* raspi_cmd_entry(MethodObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyObject* bound[3];
    if (!bind_arguments(raspi_cmd_parameters(), args, nargs, kwnames, bound)) {
        add_traceback(traceback_name_raspi_cmd, line_raspi_cmd);
        return nullptr;
    }
    return raspi_cmd_body(bound[0], bound[1], bound[2]);
}

}  // namespace

const MethodRecord run_wrapper_record = {
    "run_wrapper_method",
    run_wrapper_entry,
    METH_FASTCALL | METH_KEYWORDS,
    "\n        pelm\xe6\x89\xa7\xe8\xa1\x8cWrapper\xe6\x96\xb9\xe6\xb3\x95\n        ",
};

// The null docstring becomes None in make_method_object.
const MethodRecord raspi_cmd_record = {
    "_raspi_cmd_method",
    raspi_cmd_entry,
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

ParameterList run_wrapper_parameters() noexcept {
    // The count must equal the size of `bound` in run_wrapper_entry: self and params.
    return leading_varnames("run_wrapper_method", state.varnames_run_wrapper.get(), 2);
}

ParameterList raspi_cmd_parameters() noexcept {
    return leading_varnames("_raspi_cmd_method", state.varnames_raspi_cmd.get(), 3);
}

}  // namespace pelm

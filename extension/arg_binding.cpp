// Argument binding: the vector call's arguments matched to the parameters, and the TypeErrors of bad calls.

#include "arg_binding.hpp"

namespace pelm {

namespace {

bool fail_count(const ParameterList& params, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", params.bare_name,
                 "exactly", params.count, params.count == 1 ? "" : "s", given);
    return false;
}

// Equal texts, for two str objects.
bool same_text(PyObject* a, PyObject* b) noexcept {
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
}

// The index of the keyword naming `param`, -1 if none, -2 on error.  The
// interned names make identity the usual match; text comes second.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* param) noexcept {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == param) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CheckExact(name)) {
            if (same_text(name, param)) {
                return i;
            }
            continue;
        }
        int equal = PyObject_RichCompareBool(name, param, Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return i;
        }
    }
    return -1;
}

bool names_parameter(PyObject* name, PyObject* param) noexcept { return name == param || same_text(name, param); }

// Keywords that bound no parameter: a second binding of a parameter that a
// keyword already bound is passed over; the first other one is an error.
bool check_leftover_keywords(const ParameterList& params, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", params.bare_name);
            return false;
        }
        bool bound_by_keyword = false;
        for (Py_ssize_t p = nargs; p < params.count && !bound_by_keyword; ++p) {
            bound_by_keyword = names_parameter(name, PyTuple_GET_ITEM(params.varnames, p));
        }
        if (bound_by_keyword) {
            continue;
        }
        for (Py_ssize_t p = 0; p < nargs; ++p) {
            if (names_parameter(name, PyTuple_GET_ITEM(params.varnames, p))) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", params.bare_name,
                             name);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.bare_name, name);
        return false;
    }
    return true;
}

}  // namespace

bool bind_arguments(const ParameterList& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) noexcept {
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) {
        if (nargs != params.count) {
            return fail_count(params, nargs);
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            out[i] = args[i];
        }
        return true;
    }
    if (nargs > params.count) {
        return fail_count(params, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    PyObject* const* kwvalues = args + nargs;
    for (Py_ssize_t p = nargs; p < params.count; ++p) {
        Py_ssize_t at = find_keyword(kwnames, PyTuple_GET_ITEM(params.varnames, p));
        if (at == -2) {
            return false;
        }
        if (at == -1) {
            return fail_count(params, p);
        }
        out[p] = kwvalues[at];
    }
    if (nkw > params.count - nargs) {
        return check_leftover_keywords(params, nargs, kwnames);
    }
    return true;
}

}  // namespace pelm

// The operations from which the method bodies are built: calls, method
// calls, raising, the text conversion of format() and the join of pieces.
// Each returns an owned result, or an empty Ref / false with the
// interpreter's exception pending.
#pragma once

#include "refs.hpp"

#include <cstddef>

namespace pelm {

// Calls `callable` with positional arguments only.  `args` may be preceded by
// one writable spare slot, announced by PELM_VECTORCALL_ARGUMENTS_OFFSET in
// `nargsf`, which lets a bound method put its instance in front for free.
Ref call(PyObject* callable, PyObject* const* args, size_t nargsf) noexcept;

// Calls `callable` with the arguments given; a spare slot is provided.
template <typename... Args>
Ref call_with(PyObject* callable, Args... args) noexcept {
    PyObject* stack[] = {nullptr, args...};
    return call(callable, stack + 1, sizeof...(Args) | PELM_VECTORCALL_ARGUMENTS_OFFSET);
}

// Reads the attribute `name` of `obj` and calls it with positional
// arguments.  `stack[0]` must be `obj`, followed by the `nargs` arguments.  A
// method found on the type is called with `obj` put in front, without making
// a bound method object.
Ref call_method_vector(PyObject* name, PyObject** stack, size_t nargs) noexcept;

template <typename... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) noexcept {
    PyObject* stack[] = {obj, args...};
    return call_method_vector(name, stack, sizeof...(Args));
}

// The operand of a raise statement: an exception instance is raised as it
// is, an exception class is instantiated first; anything else is a
// TypeError.  Always leaves an exception pending.
void raise_object(PyObject* exc) noexcept;

// format(obj, "") as an f-string field gives it.
Ref to_text(PyObject* obj) noexcept;

// The pieces (all str) joined with nothing between them, in one allocation
// of the exact size.
Ref join(PyObject* const* pieces, size_t count) noexcept;

template <size_t N>
Ref join(PyObject* const (&pieces)[N]) noexcept {
    return join(pieces, N);
}

// Python's truth test, with the three singletons answered directly.
inline int is_true(PyObject* obj) noexcept {
    if (obj == Py_True) {
        return 1;
    }
    if (obj == Py_False || obj == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(obj);
}

}  // namespace pelm

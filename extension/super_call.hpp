// super(cls, self).name(arg): the call of an inherited method.
#pragma once

#include "refs.hpp"

namespace pelm {

// Calls `super_type(cls, self)`, reads `name` from the proxy and calls it
// with `arg`.  When `super_type` is the interpreter's own super and `self` an
// instance of `cls`, the method is looked up the way super does it, without
// making the proxy or a bound method.  Kept in a file of its own: inlined
// into run_wrapper_method, it made the compiler leave Ref's destructor out
// of line there.
Ref call_inherited(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, PyObject* arg) noexcept;

}  // namespace pelm

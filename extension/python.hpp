// The interpreter's headers and the version gates of the module.
//
// The module is built for one interpreter at a time; where the C API of
// CPython 3.7 to 3.13 differs, the choice is made here, at compile time, and
// the rest of the module uses the names below.  What Python code can observe
// is the same on every version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#define PELM_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

#if !PELM_PY_AT_LEAST(3, 7)
#error "pelm needs CPython 3.7 or newer"
#endif

// Vectorcall: 3.8 has it under provisional names, 3.9 made it public.
#define PELM_HAS_VECTORCALL PELM_PY_AT_LEAST(3, 8)
// Dictionary version tags are deprecated from 3.12; dict watchers replace them.
#define PELM_USE_DICT_WATCHER PELM_PY_AT_LEAST(3, 12)
// Code objects: 3.8 added positional-only arguments, 3.11 the qualified name
// and exception table, 3.12 renamed the constructor as unstable API.
#define PELM_CODE_HAS_POSONLY PELM_PY_AT_LEAST(3, 8)
#define PELM_CODE_HAS_QUALNAME PELM_PY_AT_LEAST(3, 11)
// 3.12 replaced the (type, value, traceback) triple of the pending exception.
#define PELM_SINGLE_EXCEPTION_OBJECT PELM_PY_AT_LEAST(3, 12)

#if PELM_HAS_VECTORCALL && !PELM_PY_AT_LEAST(3, 9)
#define PELM_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#define PyObject_Vectorcall _PyObject_Vectorcall
#define PyVectorcall_Function _PyVectorcall_Function
#elif PELM_HAS_VECTORCALL
#define PELM_TPFLAGS_HAVE_VECTORCALL Py_TPFLAGS_HAVE_VECTORCALL
#endif

#if PELM_HAS_VECTORCALL
#define PELM_TPFLAGS_METHOD_DESCRIPTOR Py_TPFLAGS_METHOD_DESCRIPTOR
#define PELM_VECTORCALL_ARGUMENTS_OFFSET PY_VECTORCALL_ARGUMENTS_OFFSET
#else
#define PELM_TPFLAGS_METHOD_DESCRIPTOR 0
#define PELM_VECTORCALL_ARGUMENTS_OFFSET ((size_t)1 << (8 * sizeof(size_t) - 1))
#endif

namespace pelm {

// Number of positional arguments of a vector call, without the offset flag.
inline Py_ssize_t vector_nargs(size_t nargsf) noexcept {
    return static_cast<Py_ssize_t>(nargsf & ~PELM_VECTORCALL_ARGUMENTS_OFFSET);
}

// Attribute lookup that reports absence without raising: 1 found (new
// reference in *result), 0 absent (AttributeError or a subclass was raised
// and cleared), -1 another error.
inline int lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PELM_PY_AT_LEAST(3, 13)
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

inline PyInterpreterState* current_interpreter() noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// The pending exception, set aside and put back unchanged.
class PendingError {
public:
    PendingError() noexcept {
#if PELM_SINGLE_EXCEPTION_OBJECT
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    // Makes it pending again.
    void restore() noexcept {
#if PELM_SINGLE_EXCEPTION_OBJECT
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
#endif
    }
    // Drops it (another error has taken its place).
    ~PendingError() {
#if PELM_SINGLE_EXCEPTION_OBJECT
        Py_XDECREF(exc_);
#else
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
#endif
    }

private:
#if PELM_SINGLE_EXCEPTION_OBJECT
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace pelm

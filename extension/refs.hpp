// Reference ownership, written down once for the whole module.
//
//  * A plain `PyObject*` parameter or local is BORROWED: the code using it
//    neither increments nor decrements it, and must not keep it beyond the
//    lifetime of whoever lent it (the caller, a container, the module state).
//  * `Ref` OWNS exactly one strong reference (or holds nothing).  It is
//    released when the `Ref` goes out of scope, so an early `return nullptr`
//    on an error path releases everything acquired so far.  A `Ref` is made
//    from a NEW reference with `Ref::steal` (what most C-API calls return)
//    or from a borrowed one with `Ref::borrow` (which increments it).
//    `release()` hands the reference on to a caller that takes ownership,
//    e.g. as the return value of a function of the interpreter's protocol.
//  * `Record` is a process-wide owned reference that is never released by a
//    destructor: module state outlives every interpreter shutdown path, and a
//    static destructor running after finalisation must not touch an object.
//    Replacing its value releases the old one.
#pragma once

#include "compat.hpp"

#include <utility>

namespace pelm {

class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    // Takes over a new reference (which may be null after a failed call).
    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    PyObject* release() noexcept {
        PyObject* obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Releases what is held; takes over `obj` (a new reference) instead.
    void reset(PyObject* obj = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = obj;
        Py_XDECREF(old);
    }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A process-wide reference, see the rules above.
class Record {
public:
    constexpr Record() noexcept = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Stores a new value, releasing the previous one afterwards (so that a
    // destructor run by the release never sees a dangling field).
    void set(Ref value) noexcept {
        PyObject* old = obj_;
        obj_ = value.release();
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }
    // Stores a new value and hands back the previous one, unreleased: the
    // caller releases it once everything that goes with it is in place.
    Ref exchange(Ref value) noexcept {
        Ref old = Ref::steal(obj_);
        obj_ = value.release();
        return old;
    }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace pelm

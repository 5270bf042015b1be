// super(cls, self).name(arg): the inherited method found the way super() finds it, without the proxy.

#include "super_call.hpp"

#include "calls.hpp"

namespace pelm {

namespace {

// What super(cls, self) finds for `name` in the classes after `cls` in the
// method resolution order of type(self), or empty (no error) if none has it.
Ref find_after(PyTypeObject* start, PyObject* cls, PyObject* name) noexcept {
    PyObject* mro = start->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return Ref();
    }
    Ref hold = Ref::borrow(mro);  // a lookup may run code that replaces it
    Py_ssize_t count = PyTuple_GET_SIZE(mro);
    Py_ssize_t i = 0;
    while (i < count && PyTuple_GET_ITEM(mro, i) != cls) {
        ++i;
    }
    for (++i; i < count; ++i) {
        Ref dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        if (!dict) {
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    return Ref();
}

Ref call_through_proxy(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, PyObject* arg) noexcept {
    Ref proxy = call_with(super_type, cls, self);
    if (!proxy) {
        return proxy;
    }
    return call_method(proxy.get(), name, arg);
}

}  // namespace

Ref call_inherited(PyObject* super_type, PyObject* cls, PyObject* self, PyObject* name, PyObject* arg) noexcept {
    bool plain_instance = super_type == reinterpret_cast<PyObject*>(&PySuper_Type) && PyType_Check(cls) &&
                          !PyType_Check(self) && PyType_IsSubtype(Py_TYPE(self), reinterpret_cast<PyTypeObject*>(cls));
    if (!plain_instance) {
        return call_through_proxy(super_type, cls, self, name, arg);
    }
    PyTypeObject* start = Py_TYPE(self);
    Ref found = find_after(start, cls, name);
    if (!found) {
        if (PyErr_Occurred()) {
            return found;
        }
        // Not inherited: the proxy's own lookup gives the error super gives.
        return call_through_proxy(super_type, cls, self, name, arg);
    }
    if (PyFunction_Check(found.get())) {
        return call_with(found.get(), self, arg);
    }
    descrgetfunc bind = Py_TYPE(found.get())->tp_descr_get;
    if (bind == nullptr) {
        return call_with(found.get(), arg);
    }
    Ref bound = Ref::steal(bind(found.get(), self, reinterpret_cast<PyObject*>(start)));
    if (!bound) {
        return bound;
    }
    return call_with(bound.get(), arg);
}

}  // namespace pelm

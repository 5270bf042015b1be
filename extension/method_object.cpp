#include "method_object.hpp"

#include <cstddef>

namespace pelm {

namespace {

MethodObject* as_method(PyObject* obj) noexcept { return reinterpret_cast<MethodObject*>(obj); }

PyObject* new_ref(PyObject* obj) noexcept {
    Py_INCREF(obj);
    return obj;
}

// --- calling ---------------------------------------------------------------

#if PELM_HAS_VECTORCALL
// A call with a dict of keywords reaches the vector entry directly.  From 3.9
// on the interpreter refuses keys that are not strings on the way; 3.8 hands
// them on, so they are refused here, as the interpreter would.
bool keyword_names_are_strings(PyObject* kwnames) noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    (void)kwnames;
#else
    for (Py_ssize_t i = 0; kwnames != nullptr && i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, i))) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
    }
#endif
    return true;
}

PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!keyword_names_are_strings(kwnames)) {
        return nullptr;
    }
    return method_object_call(callable, args, vector_nargs(nargsf), kwnames);
}
#endif

// The plain call protocol (a tuple and a dict of keywords), turned into a
// vector call.  The keyword values are held for the duration of the call:
// the dict belongs to the caller, and the body may run code that changes it.
PyObject* call_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return method_object_call(callable, positional, nargs, nullptr);
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
    if (!kwnames) {
        return nullptr;
    }
    size_t total = static_cast<size_t>(nargs + nkw);
    PyObject** stack = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * total));
    if (stack == nullptr) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        stack[i] = new_ref(positional[i]);
    }
    Py_ssize_t pos = 0;
    Py_ssize_t filled = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool keys_are_strings = true;
    while (filled < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            keys_are_strings = false;
            break;
        }
        PyTuple_SET_ITEM(kwnames.get(), filled, new_ref(key));
        stack[nargs + filled] = new_ref(value);
        ++filled;
    }
    PyObject* result = nullptr;
    if (!keys_are_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = method_object_call(callable, stack, nargs, kwnames.get());
    }
    for (Py_ssize_t i = 0; i < nargs + filled; ++i) {
        Py_DECREF(stack[i]);
    }
    PyMem_Free(stack);
    return result;
}

// --- descriptor ------------------------------------------------------------

// Read through an instance, a method object gives the interpreter's bound
// method; read through the class (or with None), the object itself.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return new_ref(self);
    }
    return PyMethod_New(self, obj);
}

// --- attributes ------------------------------------------------------------

void replace(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    Py_XINCREF(value);
    field = value;
    Py_XDECREF(old);
}

// __name__ and __qualname__ take a string, and cannot be deleted.
int set_string(PyObject*& field, PyObject* value, const char* attribute) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    replace(field, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept { return new_ref(as_method(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_method(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return new_ref(as_method(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_method(self)->qualname, value, "__qualname__");
}

PyObject* get_module(PyObject* self, void*) noexcept { return new_ref(as_method(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_method(self)->module, value == nullptr ? Py_None : value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept { return new_ref(as_method(self)->doc); }

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_method(self)->doc, value == nullptr ? Py_None : value);
    return 0;
}

PyObject* get_code(PyObject* self, void*) noexcept { return new_ref(as_method(self)->code); }

PyObject* get_globals(PyObject* self, void*) noexcept { return new_ref(as_method(self)->globals); }

// No closure, no defaults, no keyword defaults.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) noexcept {
    MethodObject* method = as_method(self);
    if (method->annotations == nullptr) {
        method->annotations = PyDict_New();
        if (method->annotations == nullptr) {
            return nullptr;
        }
    }
    return new_ref(method->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;  // made afresh, empty, on the next read
    } else if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace(as_method(self)->annotations, value);
    return 0;
}

PyObject* get_is_coroutine(PyObject* self, void*) noexcept {
    PyObject* value = as_method(self)->is_coroutine;
    return new_ref(value == nullptr ? Py_False : value);
}

int set_is_coroutine(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_method(self)->is_coroutine, value);
    return 0;
}

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, set_is_coroutine, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A method object pickles as a reference to its qualified name.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return new_ref(as_method(self)->qualname); }

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<native_function %U at %p>", as_method(self)->qualname, self);
}

// --- lifetime --------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    MethodObject* method = as_method(self);
    Py_VISIT(method->name);
    Py_VISIT(method->qualname);
    Py_VISIT(method->module);
    Py_VISIT(method->doc);
    Py_VISIT(method->globals);
    Py_VISIT(method->code);
    Py_VISIT(method->dict);
    Py_VISIT(method->annotations);
    Py_VISIT(method->is_coroutine);
    Py_VISIT(method->class_ref);
    return 0;
}

int clear(PyObject* self) noexcept {
    MethodObject* method = as_method(self);
    Py_CLEAR(method->dict);
    Py_CLEAR(method->annotations);
    Py_CLEAR(method->is_coroutine);
    Py_CLEAR(method->class_ref);
    Py_CLEAR(method->globals);
    Py_CLEAR(method->code);
    Py_CLEAR(method->module);
    Py_CLEAR(method->doc);
    // The names stay: repr and the attributes read them until deallocation.
    return 0;
}

void dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    clear(self);
    Py_CLEAR(as_method(self)->name);
    Py_CLEAR(as_method(self)->qualname);
    PyObject_GC_Del(self);
}

// C++17 has no designated initialisers: the slots are filled in by name.
PyTypeObject make_type() noexcept {
    const PyVarObject heads[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    PyTypeObject type{};
    type.ob_base = heads[0];
    type.tp_name = "varnik.host.service.pelm.native_function";
    type.tp_basicsize = sizeof(MethodObject);
    type.tp_dealloc = dealloc;
#if PELM_HAS_VECTORCALL
    type.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
#endif
    type.tp_repr = repr;
    type.tp_call = call_with_tuple;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | PELM_TPFLAGS_METHOD_DESCRIPTOR
#if PELM_HAS_VECTORCALL
                    | PELM_TPFLAGS_HAVE_VECTORCALL
#endif
        ;
    type.tp_doc = "A method of Pelm, implemented in native code.";
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_weaklistoffset = offsetof(MethodObject, weakrefs);
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_descr_get = descr_get;
    type.tp_dictoffset = offsetof(MethodObject, dict);
    // Set here rather than by PyType_Ready, which takes a reference to a base
    // it fills in on some versions and not on others.
    type.tp_base = &PyBaseObject_Type;
    return type;
}

PyTypeObject type_object = make_type();

}  // namespace

PyTypeObject* method_object_type() noexcept { return &type_object; }

bool ready_method_object_type() noexcept {
    if (PyType_Ready(&type_object) == 0) {
        return true;
    }
    // A static type that failed to get ready keeps what was made for it so
    // far, and the next attempt makes it again: release it now, so that the
    // import that retries starts from a clean type.  No instance exists yet.
    Py_CLEAR(type_object.tp_dict);
    Py_CLEAR(type_object.tp_bases);
    Py_CLEAR(type_object.tp_mro);
    return false;
}

Ref make_method_object(const MethodRecord* record, PyObject* name, PyObject* qualname, PyObject* module,
                       PyObject* globals, PyObject* code) noexcept {
    Ref doc = record->doc == nullptr ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(record->doc));
    if (!doc) {
        return Ref();
    }
    MethodObject* method = PyObject_GC_New(MethodObject, &type_object);
    if (method == nullptr) {
        return Ref();
    }
#if PELM_HAS_VECTORCALL
    method->vectorcall = vectorcall;
#endif
    method->record = record;
    method->name = new_ref(name);
    method->qualname = new_ref(qualname);
    method->module = new_ref(module);
    method->doc = doc.release();
    method->globals = new_ref(globals);
    method->code = new_ref(code);
    method->dict = nullptr;
    method->annotations = nullptr;
    method->is_coroutine = nullptr;
    method->class_ref = nullptr;
    method->weakrefs = nullptr;
    PyObject_GC_Track(method);
    return Ref::steal(reinterpret_cast<PyObject*>(method));
}

void set_class_ref(PyObject* method, PyObject* cls) noexcept { replace(as_method(method)->class_ref, cls); }

PyObject* method_object_call(PyObject* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    MethodObject* function = as_method(method);
    return function->record->entry(function, args, nargs, kwnames);
}

}  // namespace pelm

// native_function: the type, its attributes, its calls and its lifetime.

#include "native_function.hpp"

#include <cstddef>

namespace pelm {

namespace {

NativeFunction* as_function(PyObject* obj) noexcept { return reinterpret_cast<NativeFunction*>(obj); }

PyObject* new_ref(PyObject* obj) noexcept {
    Py_INCREF(obj);
    return obj;
}

// --- calling ---------------------------------------------------------------

// The vector entry: the interpreter calls it directly from 3.8 on.
PyObject* vectorcall_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (!compat::keyword_names_are_strings(kwnames)) {
        return nullptr;
    }
    return call_native_function(callable, args, compat::vector_nargs(nargsf), kwnames);
}

// --- descriptor ------------------------------------------------------------

// Read through an instance, a native_function gives the interpreter's bound
// method; read through the class (or with None), the function itself.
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

PyObject* get_name(PyObject* self, void*) noexcept { return new_ref(as_function(self)->name); }

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_function(self)->name, value, "__name__");
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return new_ref(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_string(as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_module(PyObject* self, void*) noexcept { return new_ref(as_function(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_function(self)->module, value == nullptr ? Py_None : value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept { return new_ref(as_function(self)->doc); }

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_function(self)->doc, value == nullptr ? Py_None : value);
    return 0;
}

PyObject* get_code(PyObject* self, void*) noexcept { return new_ref(as_function(self)->code); }

PyObject* get_globals(PyObject* self, void*) noexcept { return new_ref(as_function(self)->globals); }

// No closure, no defaults, no keyword defaults.
PyObject* get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) noexcept {
    NativeFunction* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return new_ref(function->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) {
        value = nullptr;  // made afresh, empty, on the next read
    } else if (value == nullptr || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    replace(as_function(self)->annotations, value);
    return 0;
}

PyObject* get_is_coroutine(PyObject* self, void*) noexcept {
    PyObject* value = as_function(self)->is_coroutine;
    return new_ref(value == nullptr ? Py_False : value);
}

int set_is_coroutine(PyObject* self, PyObject* value, void*) noexcept {
    replace(as_function(self)->is_coroutine, value);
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

// A native_function pickles as a reference to its qualified name.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return new_ref(as_function(self)->qualname); }

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<native_function %U at %p>", as_function(self)->qualname, self);
}

// --- lifetime --------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    NativeFunction* function = as_function(self);
    Py_VISIT(function->name);
    Py_VISIT(function->qualname);
    Py_VISIT(function->module);
    Py_VISIT(function->doc);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->dict);
    Py_VISIT(function->annotations);
    Py_VISIT(function->is_coroutine);
    Py_VISIT(function->class_ref);
    return 0;
}

int clear(PyObject* self) noexcept {
    NativeFunction* function = as_function(self);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->is_coroutine);
    Py_CLEAR(function->class_ref);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->module);
    Py_CLEAR(function->doc);
    // The names stay: repr and the attributes read them until deallocation.
    return 0;
}

void dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    clear(self);
    Py_CLEAR(as_function(self)->name);
    Py_CLEAR(as_function(self)->qualname);
    PyObject_GC_Del(self);
}

PyTypeObject type_object{};

// C++17 has no designated initialisers: the slots are filled in by name, in
// place (a copy of the struct would touch 3.8's deprecated tp_print).
void fill_type(PyTypeObject& type) noexcept {
    const PyVarObject heads[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.ob_base = heads[0];
    type.tp_name = "varnik.host.service.pelm.native_function";
    type.tp_basicsize = sizeof(NativeFunction);
    type.tp_dealloc = dealloc;
    compat::set_vectorcall_offset(type, offsetof(NativeFunction, vectorcall));
    type.tp_repr = repr;
    type.tp_call = compat::call_slot_for<vectorcall_entry>();
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::vectorcall_type_flags;
    type.tp_doc = "A method of Pelm, implemented in native code.";
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_weaklistoffset = offsetof(NativeFunction, weakrefs);
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_descr_get = descr_get;
    type.tp_dictoffset = offsetof(NativeFunction, dict);
    // Set here rather than by PyType_Ready, which takes a reference to a base
    // it fills in on some versions and not on others.
    type.tp_base = &PyBaseObject_Type;
}

}  // namespace

bool ready_native_function_type() noexcept {
    if (type_object.tp_name == nullptr) {
        fill_type(type_object);
    }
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

bool is_native_function(PyObject* obj) noexcept { return Py_TYPE(obj) == &type_object; }

Ref make_native_function(const FunctionRecord* record, PyObject* name, PyObject* qualname, PyObject* module,
                         PyObject* globals, PyObject* code) noexcept {
    Ref doc = record->doc == nullptr ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(record->doc));
    if (!doc) {
        return Ref();
    }
    NativeFunction* function = PyObject_GC_New(NativeFunction, &type_object);
    if (function == nullptr) {
        return Ref();
    }
    function->vectorcall = vectorcall_entry;
    function->record = record;
    function->name = new_ref(name);
    function->qualname = new_ref(qualname);
    function->module = new_ref(module);
    function->doc = doc.release();
    function->globals = new_ref(globals);
    function->code = new_ref(code);
    function->dict = nullptr;
    function->annotations = nullptr;
    function->is_coroutine = nullptr;
    function->class_ref = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

void set_class_ref(PyObject* function, PyObject* cls) noexcept { replace(as_function(function)->class_ref, cls); }

PyObject* call_native_function(PyObject* function, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept {
    NativeFunction* self = as_function(function);
    // Counted as the interpreter counts the call of a builtin: the module's
    // functions call one another with no Python frame between them, so a
    // cycle of them (a host whose write_to_file is _raspi_cmd_method) would
    // otherwise only end when the C stack does.
    PyThreadState* thread = compat::enter_call();
    if (thread == nullptr) {
        return nullptr;
    }
    PyObject* result = self->record->entry(self, args, nargs, kwnames);
    compat::leave_call(thread);
    return result;
}

}  // namespace pelm

// The watch on the restarts of the type version tags (tag_watch.hpp): its class, and the run it stands for.

#include "tag_watch.hpp"

#include "state.hpp"

namespace pelm {

#if !PELM_PY_AT_LEAST(3, 10)

namespace tag_watch {

PyTypeObject type{};
uint64_t run = 0;

namespace {

uint64_t runs = 0;

void fill_type(PyTypeObject& watch) noexcept {
    const PyVarObject heads[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    watch.ob_base = heads[0];
    watch.tp_name = "varnik.host.service.pelm.tag_watch";
    watch.tp_basicsize = sizeof(PyObject);
    watch.tp_flags = Py_TPFLAGS_DEFAULT;  // neither instances nor subclasses
    watch.tp_doc = "Tells the module when the interpreter's type version tags start again.";
    watch.tp_base = &PyBaseObject_Type;
}

}  // namespace

// Through a lookup that the interpreter caches, with the flag that allows a
// tag set for that lookup alone.  The lookup runs no code: the dictionaries
// of the class and of object hold str keys only.
void arm() noexcept {
    type.tp_flags |= Py_TPFLAGS_HAVE_VERSION_TAG;
    (void)_PyType_Lookup(&type, state.dunder_module.get());
    type.tp_flags &= ~Py_TPFLAGS_HAVE_VERSION_TAG;
    run = PyType_HasFeature(&type, Py_TPFLAGS_VALID_VERSION_TAG) ? ++runs : 0;
}

}  // namespace tag_watch

#endif

bool ready_tag_watch() noexcept {
#if !PELM_PY_AT_LEAST(3, 10)
    PyTypeObject& watch = tag_watch::type;
    if (watch.tp_name == nullptr) {
        tag_watch::fill_type(watch);
    }
    if (!PyType_HasFeature(&watch, Py_TPFLAGS_READY) && PyType_Ready(&watch) < 0) {
        // As for native_function: the next attempt starts from a clean type.
        Py_CLEAR(watch.tp_dict);
        Py_CLEAR(watch.tp_bases);
        Py_CLEAR(watch.tp_mro);
        return false;
    }
    (void)tag_run();
#endif
    return true;
}

}  // namespace pelm

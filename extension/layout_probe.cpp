// The import's probe of the interpreter layouts: an object's attributes read as the caches read them, and compared.

#include "layout_probe.hpp"

#include "calls.hpp"
#include "state.hpp"

namespace pelm {

namespace {

#if PELM_SHARED_KEYS

// What the caches' reading gives for obj.name: 1 found (`expected` must be
// the value), 0 absent, -1 error; -2 when it differs from `expected`.
int read_as_cached(PyObject* obj, PyObject* name, PyObject* expected) noexcept {
    compat::AttributeMark mark;
    PyObject* value = nullptr;
    int found = compat::instance_attribute(obj, name, compat::Probe::attribute, &value, mark);
    Ref held = Ref::steal(value);
    if (found < 0) {
        return -1;
    }
    if (found == 2 || (found == 1) != (expected != nullptr) || value != expected) {
        return -2;
    }
    if (found == 1) {
        return 1;
    }
    // Found absent: the mark must tell it again without a lookup, unless it
    // recorded nothing it could tell from.
    PyObject* again = nullptr;
    int known = compat::known_attribute(obj, mark, &again);
    return known == 0 || (known < 0 && mark.where == nullptr) ? 0 : -2;
}

// Whether the object keeps its attributes in itself (no dictionary) exactly
// when `in_object` says it should, and its dictionary is `dict` otherwise.
bool kept_as(PyObject* obj, bool in_object, PyObject* dict) noexcept {
    PyObject* seen = nullptr;
    Py_ssize_t room = 0;
    PyObject* const* values = compat::values_in_object(obj, &seen, &room);
    return in_object ? values != nullptr && seen == nullptr && room > 0 : values == nullptr && seen == dict;
}

// The probe proper: true when every answer agrees.
bool answers_agree(PyObject* obj, PyObject* a, PyObject* b, PyObject* c, PyObject* one, PyObject* two,
                   bool& failed) noexcept {
    auto check = [&](PyObject* name, PyObject* expected) {
        int result = read_as_cached(obj, name, expected);
        failed = failed || result == -1;
        return result >= 0;
    };
    if (PyObject_SetAttr(obj, a, one) < 0 || PyObject_SetAttr(obj, b, two) < 0) {
        failed = true;
        return false;
    }
    if (!kept_as(obj, true, nullptr) || !check(a, one) || !check(b, two) || !check(c, nullptr)) {
        return false;
    }
    if (PyObject_SetAttr(obj, a, two) < 0 || PyObject_DelAttr(obj, b) < 0) {  // replaced, deleted
        failed = true;
        return false;
    }
    if (!kept_as(obj, true, nullptr) || !check(a, two) || !check(b, nullptr)) {
        return false;
    }
    // Asked for, the dictionary takes the values over (3.11, 3.12) or is
    // made around them (3.13): from then on it is what is read.
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict) {
        failed = true;
        return false;
    }
    if (PyObject_SetAttr(obj, c, one) < 0) {
        failed = true;
        return false;
    }
    return kept_as(obj, false, dict.get()) && check(a, two) && check(b, nullptr) && check(c, one);
}

Ref text(const char* s) noexcept { return Ref::steal(PyUnicode_InternFromString(s)); }

#endif

}  // namespace

bool probe_layouts() noexcept {
#if PELM_SHARED_KEYS
    if (state.layouts_probed) {
        return true;
    }
    Ref a = text("a");
    Ref b = text("b");
    Ref c = text("c");
    Ref one = Ref::steal(PyLong_FromLong(1000001));
    Ref two = Ref::steal(PyLong_FromLong(1000002));
    Ref class_name = text("_layout_probe");
    Ref namespace_ = Ref::steal(PyDict_New());
    if (!a || !b || !c || !one || !two || !class_name || !namespace_) {
        return false;
    }
    // A class of its own: its table of names is the probe's alone.
    Ref cls = call_with(reinterpret_cast<PyObject*>(&PyType_Type), class_name.get(), state.empty_tuple.get(),
                        namespace_.get());
    if (!cls) {
        return false;
    }
    Ref obj = call(cls.get(), nullptr, 0);
    if (!obj) {
        return false;
    }
    bool failed = false;
    bool agree = answers_agree(obj.get(), a.get(), b.get(), c.get(), one.get(), two.get(), failed);
    if (failed) {
        return false;
    }
    state.generic_lookups = !agree;
    state.layouts_probed = true;
#endif
    return true;
}

}  // namespace pelm

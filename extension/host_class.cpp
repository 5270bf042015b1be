// The class Pelm, made the way the class statement makes a class:
//
//     class Pelm(Linux):                                 # 15
//         host_type = HostType.PELM                      # 16
//         os_version = OSVersion.Linux                   # 17
//         expect_cmds = (CommandType.DUALSSH,)           # 18
//         def _raspi_cmd_method(self, wrapper_obj, wrapper_func_result): ...   # 20
//         def run_wrapper_method(self, params): ...      # 40
//
// Bases are resolved (__mro_entries__), the most derived metaclass is chosen,
// its __prepare__ makes the namespace, the entries are set in that order and
// the metaclass is called; run_wrapper_method then gets the class reference
// that its super() call needs.

#include "host_class.hpp"

#include "calls.hpp"
#include "host_methods.hpp"
#include "module_state.hpp"
#include "name_lookup.hpp"

namespace pelm {

namespace {

// Each site is handed to lookup_global with one global name only. state.Linux also serves as the
// attribute read from OSVersion, and that use goes through no site.
GlobalSite linux_site;
GlobalSite host_type_site;
GlobalSite os_version_site;
GlobalSite command_type_site;

// PEP 560: a base that is not a class may stand for others.  Returns the
// bases as written when no base was replaced.
Ref resolve_bases(PyObject* bases, bool& replaced) noexcept {
    replaced = false;
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) {
        return resolved;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        PyObject* found = nullptr;
        // Classes skip the lookup because a class that defines __mro_entries__ for its instances
        // would also show that attribute on itself, though it is already a usable base.
        int has_entries = PyType_Check(base) ? 0 : lookup_optional_attr(base, state.dunder_mro_entries.get(), &found);
        if (has_entries < 0) {
            return Ref();
        }
        if (has_entries == 0) {
            if (PyList_Append(resolved.get(), base) < 0) {
                return Ref();
            }
            continue;
        }
        Ref mro_entries = Ref::steal(found);
        // The hook gets the whole tuple as written, not the list resolved so far.
        Ref entries = call_with(mro_entries.get(), bases);
        if (!entries) {
            return entries;
        }
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return Ref();
        }
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        // The empty slice at the end makes this an append of several items. With bases (A, x, B),
        // where x answers (C, D), the list grows from [A] to [A, C, D] to [A, C, D, B]. An empty
        // tuple drops the base and still counts as a replacement.
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
            return Ref();
        }
        replaced = true;
    }
    if (!replaced) {
        return Ref::borrow(bases);
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived of the bases' types.
Ref choose_metaclass(PyObject* bases) noexcept {
    PyTypeObject* winner = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // A later type wins only if it derives from the current winner. For types (type, ABCMeta)
        // the winner moves to ABCMeta; for (ABCMeta, type) neither branch is taken and ABCMeta
        // stays. Two types of which neither derives from the other are a conflict.
        if (winner == nullptr || PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
        } else if (!PyType_IsSubtype(winner, candidate)) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                            "subclass of the metaclasses of all its bases");
            return Ref();
        }
    }
    if (winner == nullptr) {
        // Reached only with no bases at all, as when every __mro_entries__ answered an empty
        // tuple.
        winner = &PyType_Type;
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(PyObject* metaclass, PyObject* bases) noexcept {
    PyObject* found = nullptr;
    int has_prepare = lookup_optional_attr(metaclass, state.dunder_prepare.get(), &found);
    if (has_prepare < 0) {
        return Ref();
    }
    // type itself has __prepare__, but a base that is not a class contributes its own type as
    // candidate, and that type may lack one.
    if (has_prepare == 0) {
        return Ref::steal(PyDict_New());
    }
    Ref prepare = Ref::steal(found);
    return call_with(prepare.get(), state.Pelm.get(), bases);
}

// An item assignment; a plain dict takes the key's cached hash directly.
bool store(PyObject* ns, PyObject* key, PyObject* value) noexcept {
    // The check is for an exact dict because __prepare__ may return any mapping; on a dict
    // subclass, PyDict_SetItem would bypass an overridden __setitem__.
    if (PyDict_CheckExact(ns)) {
        return PyDict_SetItem(ns, key, value) == 0;
    }
    return PyObject_SetItem(ns, key, value) == 0;
}

// namespace[key] = <global>.<attribute>
bool store_member(PyObject* ns, PyObject* key, GlobalSite& site, PyObject* global, PyObject* attribute,
                  bool as_tuple) noexcept {
    Ref holder = lookup_global(site, global);
    if (!holder) {
        return false;
    }
    Ref value = Ref::steal(PyObject_GetAttr(holder.get(), attribute));
    if (!value) {
        return false;
    }
    if (as_tuple) {
        // The tuple takes its own reference to the member, so the old value can be released when
        // the tuple replaces it.
        value = Ref::steal(PyTuple_Pack(1, value.get()));
        if (!value) {
            return false;
        }
    }
    return store(ns, key, value.get());
}

bool store_method(PyObject* ns, const MethodRecord* record, PyObject* name, PyObject* qualname, PyObject* code,
                  PyObject* needs_class) noexcept {
    Ref method = make_method_object(record, name, qualname, state.module_name.get(), state.module_dict.get(), code);
    if (!method) {
        return false;
    }
    // The method object itself is collected, so its class reference can be set later without
    // searching the finished class, where the metaclass may have put something else under that
    // name. Null means that the method needs no class reference.
    if (needs_class != nullptr && PyList_Append(needs_class, method.get()) < 0) {
        return false;
    }
    return store(ns, name, method.get());
}

// Steps 7 to 11 of the class statement: the body's entries, in order.
bool fill_namespace(PyObject* ns, PyObject* needs_class, int& line) noexcept {
    // line is set ahead of each entry, so that after a failure the caller finds the line of the
    // entry that failed.
    line = 16;
    if (!store_member(ns, state.host_type.get(), host_type_site, state.HostType.get(), state.PELM.get(), false)) {
        return false;
    }
    line = 17;
    if (!store_member(ns, state.os_version.get(), os_version_site, state.OSVersion.get(), state.Linux.get(), false)) {
        return false;
    }
    line = 18;
    if (!store_member(ns, state.expect_cmds.get(), command_type_site, state.CommandType.get(), state.DUALSSH.get(),
                      true)) {
        return false;
    }
    line = line_raspi_cmd;
    if (!store_method(ns, &raspi_cmd_record, state.raspi_cmd_method.get(), state.qualname_raspi_cmd.get(),
                      state.code_raspi_cmd.get(), nullptr)) {
        return false;
    }
    line = line_run_wrapper;
    return store_method(ns, &run_wrapper_record, state.run_wrapper_method.get(), state.qualname_run_wrapper.get(),
                        state.code_run_wrapper.get(), needs_class);
}

}  // namespace

// Returns false with line at the failing statement. The module's name is bound as the last step,
// so a failure before it does not write that entry.
bool create_host_class(int& line) noexcept {
    line = 15;
    Ref base = lookup_global(linux_site, state.Linux.get());
    if (!base) {
        return false;
    }
    Ref bases = Ref::steal(PyTuple_Pack(1, base.get()));
    if (!bases) {
        return false;
    }
    bool replaced = false;
    Ref resolved = resolve_bases(bases.get(), replaced);
    if (!resolved) {
        return false;
    }
    Ref metaclass = choose_metaclass(resolved.get());
    if (!metaclass) {
        return false;
    }
    Ref ns = prepare_namespace(metaclass.get(), resolved.get());
    // The null test comes first, so nothing is stored into a namespace that could not be made.
    if (!ns || !store(ns.get(), state.dunder_module.get(), state.module_name.get()) ||
        !store(ns.get(), state.dunder_qualname.get(), state.Pelm.get())) {
        return false;
    }
    // Keeps the bases as written, since the class itself will only know the resolved ones.
    if (replaced && PyMapping_SetItemString(ns.get(), "__orig_bases__", bases.get()) < 0) {
        return false;
    }
    Ref needs_class = Ref::steal(PyList_New(0));
    if (!needs_class || !fill_namespace(ns.get(), needs_class.get(), line)) {
        return false;
    }
    // fill_namespace left line at its last method, but an error from the metaclass call belongs to
    // the class statement.
    line = 15;
    Ref cls = call_with(metaclass.get(), state.Pelm.get(), resolved.get(), ns.get());
    if (!cls) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(needs_class.get()); ++i) {
        // Possible only now that the class exists. delegate in dispatch.cpp raises SystemError
        // when it meets a null class_ref, so this must come before the class is published under
        // its name.
        set_class_ref(PyList_GET_ITEM(needs_class.get(), i), cls.get());
    }
    return PyDict_SetItem(state.module_dict.get(), state.Pelm.get(), cls.get()) == 0;
}

}  // namespace pelm

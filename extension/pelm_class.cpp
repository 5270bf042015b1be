// The class Pelm, made as the class statement makes a class, with its method table and code objects.
//
// As Python, the class statement of the listing of the module's lines,
// standin/varnik_standin/baseline.py.  Bases are resolved (__mro_entries__),
// the most derived metaclass is chosen, its __prepare__ makes the namespace,
// the entries are set in that order and the metaclass is called;
// run_wrapper_method then gets the class reference that its super() call
// needs.

#include "pelm_class.hpp"

#include "calls.hpp"
#include "state.hpp"

namespace pelm {

namespace {

// The entry must be the function whose body reads the class reference, since this record goes to
// the one method that fill_namespace registers for it. The docstring's non-ASCII text is spelled
// as UTF-8 bytes in hex escapes; such an escape takes in every hex digit after it, so text edited
// in behind one must not begin with 0-9 or a-f.
const FunctionRecord run_wrapper_record = {
    "run_wrapper_method",
    run_wrapper_method,
    "\n        pelm\xe6\x89\xa7\xe8\xa1\x8cWrapper\xe6\x96\xb9\xe6\xb3\x95\n        ",
};

const FunctionRecord raspi_cmd_record = {
    "_raspi_cmd_method",
    raspi_cmd_method,
    nullptr,
};

// --- code objects ----------------------------------------------------------

// The variable-name tuple and the code object of one method.  They carry no
// byte code: they are the methods' __code__, from which introspection reads
// the parameters.
bool make_method_code(std::initializer_list<PyObject*> varnames, int argcount, PyObject* name, PyObject* qualname,
                      Site def, Record& varnames_field, Record& code_field) noexcept {
    // The order matters: the second lambda reads varnames_field, which the first step has filled
    // by then, and && skips the code object when the tuple could not be made.
    return make_once(varnames_field, [varnames] { return tuple_of(varnames); }) && make_once(code_field, [&] {
               return Ref::steal(compat::new_code(argcount, CO_OPTIMIZED | CO_NEWLOCALS, varnames_field.get(),
                                                  state.code_filename.get(), name, qualname, info(def).line,
                                                  state.empty_tuple.get(), state.empty_bytes.get()));
           });
}

// --- the class statement ---------------------------------------------------

// PEP 560: a base that is not a class may stand for others.  Returns the
// bases as written when no base was replaced.
Ref resolve_bases(PyObject* bases, bool& replaced) noexcept {
    // Set before the first return, so the caller's flag has a value on failure too.
    replaced = false;
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) {
        return resolved;
    }
    // The walk is over the bases as written; what gets spliced into the list is not itself asked
    // for __mro_entries__.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        PyObject* found = nullptr;
        // A class is taken as it is, without a lookup: a class that defines __mro_entries__ for
        // its instances would otherwise have that function found on itself.
        int has_entries =
            PyType_Check(base) ? 0 : compat::lookup_optional_attr(base, state.dunder_mro_entries.get(), &found);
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
        // The hook receives the whole tuple as written, not just its own base.
        Ref entries = call_with(mro_entries.get(), bases);
        if (!entries) {
            return entries;
        }
        // PyList_SetSlice would accept any iterable, so the tuple rule has to be enforced here.
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return Ref();
        }
        // The slice from end to end is empty, so the entries are inserted and nothing is
        // overwritten: with [A] so far and (B, C) returned, end is 1 and the list becomes [A, B,
        // C]. An empty tuple makes the base vanish, which still counts as replaced.
        Py_ssize_t end = PyList_GET_SIZE(resolved.get());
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
    // The winner only moves to a subtype of itself. For base types (type, M, type), with M derived
    // from type, it goes from type to M and stays there, as M is a subtype of the third candidate.
    // Two types of which neither derives from the other raise the conflict error.
    PyTypeObject* winner = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (winner == nullptr || PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
        } else if (!PyType_IsSubtype(winner, candidate)) {
            PyErr_SetString(PyExc_TypeError,
                            "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                            "subclass of the metaclasses of all its bases");
            return Ref();
        }
    }
    // Reached with an empty tuple, which resolve_bases gives when every base was replaced by no
    // entries.
    if (winner == nullptr) {
        winner = &PyType_Type;
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// Returns an owned namespace, or null with an error pending. The result of __prepare__ need not be
// a dict, so later writes go through the general item protocol.
Ref prepare_namespace(PyObject* metaclass, PyObject* bases) noexcept {
    PyObject* found = nullptr;
    int has_prepare = compat::lookup_optional_attr(metaclass, state.dunder_prepare.get(), &found);
    if (has_prepare < 0) {
        return Ref();
    }
    if (has_prepare == 0) {
        return Ref::steal(PyDict_New());
    }
    Ref prepare = Ref::steal(found);
    return call_with(prepare.get(), state.Pelm.get(), bases);
}

bool store(PyObject* ns, PyObject* key, PyObject* value) noexcept { return PyObject_SetItem(ns, key, value) == 0; }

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
        // The tuple is built while value still holds the attribute; the assignment releases that
        // reference only afterwards.
        value = tuple_of({value.get()});
        if (!value) {
            return false;
        }
    }
    return store(ns, key, value.get());
}

bool store_method(PyObject* ns, const FunctionRecord* record, PyObject* name, PyObject* qualname, PyObject* code,
                  PyObject* needs_class) noexcept {
    Ref method = make_native_function(record, name, qualname, state.module_name.get(), state.module_dict.get(), code);
    if (!method) {
        return false;
    }
    // The list takes its own reference to the function, so the class reference can be set later
    // without reading the method back from a namespace that may have its own item access.
    if (needs_class != nullptr && PyList_Append(needs_class, method.get()) < 0) {
        return false;
    }
    return store(ns, name, method.get());
}

// The body's entries, in order.
bool fill_namespace(PyObject* ns, PyObject* needs_class, Site& at) noexcept {
    // The site is moved before each entry is evaluated, so a failure is reported at the statement
    // that caused it.
    at = Site::class_host_type;
    if (!store_member(ns, state.host_type.get(), state.global_host_type, state.HostType.get(), state.PELM.get(),
                      false)) {
        return false;
    }
    at = Site::class_os_version;
    if (!store_member(ns, state.os_version.get(), state.global_os_version, state.OSVersion.get(), state.Linux.get(),
                      false)) {
        return false;
    }
    // The only entry stored as a tuple: its value is (CommandType.DUALSSH,).
    at = Site::class_expect_cmds;
    if (!store_member(ns, state.expect_cmds.get(), state.global_command_type, state.CommandType.get(),
                      state.DUALSSH.get(), true)) {
        return false;
    }
    at = Site::class_def_raspi_cmd;
    if (!store_method(ns, &raspi_cmd_record, state.raspi_cmd_method.get(), state.qualname_raspi_cmd.get(),
                      state.code_raspi_cmd.get(), nullptr)) {
        return false;
    }
    at = Site::class_def_run_wrapper;
    return store_method(ns, &run_wrapper_record, state.run_wrapper_method.get(), state.qualname_run_wrapper.get(),
                        state.code_run_wrapper.get(), needs_class);
}

}  // namespace

// Has to succeed before create_pelm_class, whose methods are made with these code objects. Each
// list names the parameters first and then the locals, because the argument count marks off the
// leading names: 3 of 8 for the first method, 2 of 8 for the second.
bool make_code_objects() noexcept {
    return make_method_code(
               {state.self.get(), state.wrapper_obj.get(), state.wrapper_func_result.get(), state._command_path.get(),
                state.line.get(), state.run_params.get(), state.info.get(), state.std.get()},
               raspi_cmd_parameters, state.raspi_cmd_method.get(), state.qualname_raspi_cmd.get(), Site::raspi_cmd_def,
               state.varnames_raspi_cmd, state.code_raspi_cmd) &&
           make_method_code(
               {state.self.get(), state.params.get(), state.wrapper_obj.get(), state.session_type.get(),
                state.method.get(), state.raw_params.get(), state.can.get(), state.wrapper_func_result.get()},
               run_wrapper_parameters, state.run_wrapper_method.get(), state.qualname_run_wrapper.get(),
               Site::run_wrapper_def, state.varnames_run_wrapper, state.code_run_wrapper);
}

bool create_pelm_class(Site& at) noexcept {
    at = Site::class_statement;
    Ref base = lookup_global(state.global_linux, state.Linux.get());
    if (!base) {
        return false;
    }
    Ref bases = tuple_of({base.get()});
    if (!bases) {
        return false;
    }
    bool replaced = false;
    Ref resolved = resolve_bases(bases.get(), replaced);
    if (!resolved) {
        return false;
    }
    // Chosen from the resolved bases, since an object standing in for a class has a type that says
    // nothing about the metaclass.
    Ref metaclass = choose_metaclass(resolved.get());
    if (!metaclass) {
        return false;
    }
    Ref ns = prepare_namespace(metaclass.get(), resolved.get());
    if (!ns || !store(ns.get(), state.dunder_module.get(), state.module_name.get()) ||
        !store(ns.get(), state.dunder_qualname.get(), state.Pelm.get())) {
        return false;
    }
    // Keeps the tuple as written, which the class's own bases no longer show after a replacement.
    if (replaced && PyMapping_SetItemString(ns.get(), "__orig_bases__", bases.get()) < 0) {
        return false;
    }
    Ref needs_class = Ref::steal(PyList_New(0));
    if (!needs_class || !fill_namespace(ns.get(), needs_class.get(), at)) {
        return false;
    }
    // fill_namespace left the site at its last entry; a failure in the metaclass call belongs to
    // the class statement again.
    at = Site::class_statement;
    Ref cls = call_with(metaclass.get(), state.Pelm.get(), resolved.get(), ns.get());
    if (!cls) {
        return false;
    }
    // The class exists only now, so code run by the metaclass call above meets the function before
    // its class reference is set. It is set before the global is bound.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(needs_class.get()); ++i) {
        set_class_ref(PyList_GET_ITEM(needs_class.get(), i), cls.get());
    }
    // The dict takes its own reference, and cls drops its one on return. Binding comes last, so a
    // failure in an earlier step returns without reaching it.
    return PyDict_SetItem(state.module_dict.get(), state.Pelm.get(), cls.get()) == 0;
}

}  // namespace pelm

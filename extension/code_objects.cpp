// The code objects of the two methods.  They carry no byte code: they are
// the methods' __code__, from which introspection reads the parameters.

#include "code_objects.hpp"

#include "host_methods.hpp"
#include "module_state.hpp"

#include <initializer_list>
#include <utility>

namespace pelm {

namespace {

// Gives a new tuple with its own reference to each item, or an empty Ref with the allocation's
// error pending. The items must not be null, since Py_INCREF does not test for it.
Ref make_tuple(std::initializer_list<PyObject*> items) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) {
        return tuple;
    }
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        // PyTuple_SET_ITEM takes over a reference, and the items are only borrowed from the
        // caller: without this, freeing the tuple would release references it never owned.
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple.get(), i++, item);
    }
    return tuple;
}

// The first `argcount` entries of `varnames` are the parameters and the rest plain locals. The
// state's empty tuple, empty bytes and file name are read here, so they must already be made.
Ref make_code(int argcount, PyObject* varnames, PyObject* name, PyObject* qualname, int firstlineno) noexcept {
    // Neither CO_VARARGS nor CO_VARKEYWORDS is set, so a signature read from the code shows no
    // *args or **kwargs.
    const int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    PyObject* empty_tuple = state.empty_tuple.get();
    PyObject* empty_bytes = state.empty_bytes.get();
    PyObject* filename = state.code_filename.get();
#if PELM_CODE_HAS_QUALNAME
#if PELM_PY_AT_LEAST(3, 12)
#define PELM_CODE_NEW PyUnstable_Code_NewWithPosOnlyArgs
#else
#define PELM_CODE_NEW PyCode_NewWithPosOnlyArgs
#endif
    // The two zeros after `argcount` say that there are no positional-only and no keyword-only
    // parameters; the zero after `nlocals` is the stack size.
    PyCodeObject* code = PELM_CODE_NEW(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple,
                                       varnames, empty_tuple, empty_tuple, filename, name, qualname, firstlineno,
                                       empty_bytes, empty_bytes);
#undef PELM_CODE_NEW
#elif PELM_CODE_HAS_POSONLY
    (void)qualname;
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                                   empty_tuple, varnames, empty_tuple, empty_tuple, filename, name,
                                                   firstlineno, empty_bytes);
#else
    (void)qualname;
    PyCodeObject* code = PyCode_New(argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
                                    empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes);
#endif
#if !PELM_CODE_HAS_QUALNAME
    // Before 3.11 the constructor adds CO_NOFREE by itself; these code
    // objects never run, and their flags are to read as given.
    if (code != nullptr) {
        code->co_flags = flags;
    }
#endif
    return Ref::steal(reinterpret_cast<PyObject*>(code));
}

// The variable-name tuple and the code object of one method.
bool make_method_code(std::initializer_list<PyObject*> varnames, int argcount, PyObject* name, PyObject* qualname,
                      int firstlineno, Record& varnames_field, Record& code_field) noexcept {
    // The order matters: the second step reads the tuple that the first has put in
    // `varnames_field`, and && skips it when the tuple could not be made.
    return make_once(varnames_field, [varnames] { return make_tuple(varnames); }) &&
           make_once(code_field, [&] { return make_code(argcount, varnames_field.get(), name, qualname, firstlineno); });
}

}  // namespace

// Stops at the first step that fails and returns false. The names in the state must be set before
// the call. For raspi_cmd, 3 of the eight names are parameters (self, wrapper_obj,
// wrapper_func_result); for run_wrapper, 2 of eight (self, params).
bool make_code_objects() noexcept {
    return make_once(state.std_keys, [] { return make_tuple({state.stdout_.get(), state.stderr_.get()}); }) &&
           make_method_code({state.self.get(), state.wrapper_obj.get(), state.wrapper_func_result.get(),
                             state._command_path.get(), state.line.get(), state.run_params.get(), state.info.get(),
                             state.std.get()},
                            3, state.raspi_cmd_method.get(), state.qualname_raspi_cmd.get(), line_raspi_cmd,
                            state.varnames_raspi_cmd, state.code_raspi_cmd) &&
           make_method_code({state.self.get(), state.params.get(), state.wrapper_obj.get(), state.session_type.get(),
                             state.method.get(), state.raw_params.get(), state.can.get(),
                             state.wrapper_func_result.get()},
                            2, state.run_wrapper_method.get(), state.qualname_run_wrapper.get(), line_run_wrapper,
                            state.varnames_run_wrapper, state.code_run_wrapper);
}

}  // namespace pelm

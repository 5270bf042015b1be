// Pelm._raspi_cmd_method: the session handler of "raspi_cmd", which writes a script to the target and runs it.
//
// The wrapper's result is a script, an iterable of lines of Python source;
// it is written to the target and run there with "python", all through the
// host's operations.  A line that is not a str is refused.  As Python, the
// method is Pelm._raspi_cmd_method of the listing of the module's lines,
// standin/varnik_standin/baseline.py; each step sets the site of its line
// there (traceback.hpp) before it runs.

#include "arg_binding.hpp"
#include "calls.hpp"
#include "pelm_class.hpp"
#include "state.hpp"

namespace pelm {

namespace {

// One item of the script, borrowed from the script: written if it is a str
// (held wherever code may run before the call's frame holds it), refused
// otherwise (held while the refusal's text is made).
PELM_ALWAYS_INLINE bool write_line(PyObject* self, PyObject* wrapper_obj, PyObject* line, Site& at) noexcept {
    if (!PyUnicode_Check(line)) {
        at = Site::raspi_cmd_refusal;
        Ref held = Ref::borrow(line);
        raise_refusal(state.global_refusal_line, state.invalid_raspi_cmd.get(), line, wrapper_obj);
        return false;
    }
    at = Site::raspi_cmd_write_line;
    return bool(call_method_borrowing_at(state.method_write_to_file, self, state.write_to_file.get(),
                                         state.script_path.get(), line));
}

// Lists are walked by index with their length read anew (items appended
// during the walk are visited, as by a list's iterator), tuples by index,
// anything else through the iterator protocol; no iterator is made for the
// two exact kinds.
bool write_script(PyObject* self, PyObject* wrapper_obj, PyObject* script, Site& at) noexcept {
    if (PyList_CheckExact(script)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(script); ++i) {
            if (!write_line(self, wrapper_obj, PyList_GET_ITEM(script, i), at)) {
                return false;
            }
        }
        return true;
    }
    if (PyTuple_CheckExact(script)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(script); ++i) {
            if (!write_line(self, wrapper_obj, PyTuple_GET_ITEM(script, i), at)) {
                return false;
            }
        }
        return true;
    }
    at = Site::raspi_cmd_for_line;
    Ref iterator = Ref::steal(PyObject_GetIter(script));
    if (!iterator) {
        return false;
    }
    for (;;) {
        at = Site::raspi_cmd_for_line;
        // The slot is read for each item, as the interpreter's loop reads
        // it: a __next__ given to the iterator's class, or another class,
        // takes effect at the next item.
        Ref line = Ref::steal(Py_TYPE(iterator.get())->tp_iternext(iterator.get()));
        if (!line) {
            if (PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
                    return false;
                }
                PyErr_Clear();
            }
            return true;
        }
        if (!write_line(self, wrapper_obj, line.get(), at)) {
            return false;
        }
    }
}

// A run request: {"command": ["python", "/opt/custom_raspi_cmd.py"], "checkrc": 0}.
struct RunRequest {
    Ref dict;
    PyObject* command = nullptr;  // the list, held by the dict
    uint64_t version = 0;  // the dict's, when it was handed to the runner
};

bool make_run_request(RunRequest& request) noexcept {
    Ref run_params = Ref::steal(PyDict_New());
    if (!run_params) {
        return false;
    }
    Ref command = Ref::steal(PyList_New(2));
    if (!command) {
        return false;
    }
    Py_INCREF(state.python.get());
    PyList_SET_ITEM(command.get(), 0, state.python.get());
    Py_INCREF(state.script_path.get());
    PyList_SET_ITEM(command.get(), 1, state.script_path.get());
    if (PyDict_SetItem(run_params.get(), state.command.get(), command.get()) < 0 ||
        PyDict_SetItem(run_params.get(), state.checkrc.get(), state.int_zero.get()) < 0 ||
        !watch_module_dict(run_params.get())) {
        return false;
    }
    request.command = command.get();
    request.dict = std::move(run_params);
    return true;
}

// A new run request, or the one the last dispatch kept.  Plain Python makes
// a new dict and list for each request; one that nothing but this module has
// seen since it was made, and that is unchanged (the same version, the same
// list with the same items and room), cannot be told from a new one: the
// two makings and the two releases are spared.
bool take_run_request(RunRequest& request) noexcept {
    Ref spare = state.spare_run_request.exchange(Ref());
    if (spare && Py_REFCNT(spare.get()) == 1) {
        PyObject_GC_Track(state.spare_command);
        PyObject_GC_Track(spare.get());
        request.command = state.spare_command;
        request.dict = std::move(spare);
    } else if (!make_run_request(request)) {
        return false;
    }
    request.version = version_of_watched(request.dict.get());
    return true;
}

// Keeps the request, after the runner returned, if no one else holds it or
// its list and neither changed: the collector is no longer shown them, so
// that they stay unseen until the next dispatch takes them.
void keep_run_request(RunRequest& request) noexcept {
    PyObject* dict = request.dict.get();
    PyObject* command = request.command;
    if (state.spare_run_request || Py_REFCNT(dict) != 1 || version_of_watched(dict) != request.version) {
        return;  // unchanged, the dict still holds the list: it may be read
    }
    if (Py_REFCNT(command) != 1 || PyList_GET_SIZE(command) != 2 ||
        reinterpret_cast<PyListObject*>(command)->allocated != 2 || PyList_GET_ITEM(command, 0) != state.python.get() ||
        PyList_GET_ITEM(command, 1) != state.script_path.get()) {
        return;
    }
    PyObject_GC_UnTrack(command);
    PyObject_GC_UnTrack(dict);
    state.spare_command = command;
    state.spare_run_request.set(std::move(request.dict));
}

// info[std] = self.split(info[std]) if info.get(std) else []
bool split_output(PyObject* self, PyObject* info, PyObject* std, Site& at) noexcept {
    at = Site::raspi_cmd_output_get;
    Ref answer = mapping_get(info, std);
    if (!answer) {
        return false;
    }
    int present = PyObject_IsTrue(answer.get());
    answer.reset();
    if (present < 0) {
        return false;
    }
    if (!present) {
        at = Site::raspi_cmd_no_output;
        Ref empty = Ref::steal(PyList_New(0));
        return empty && set_item(info, std, empty.get());
    }
    at = Site::raspi_cmd_split;
    bool prepend = false;
    Ref split = attribute_for_call(state.method_split, self, state.split.get(), prepend);
    if (!split) {
        return false;
    }
    Ref output = get_item(info, std);
    if (!output) {
        return false;
    }
    Ref lines = prepend ? call_with(split.get(), self, output.get()) : call_with(split.get(), output.get());
    return lines && set_item(info, std, lines.get());
}

Ref raspi_cmd_steps(PyObject* self, PyObject* wrapper_obj, PyObject* wrapper_func_result, Site& at) noexcept {
    PyObject* command_path = state.script_path.get();
    at = Site::raspi_cmd_delete_file;
    if (!call_method_at(state.method_delete_file, self, state.delete_file.get(), command_path)) {
        return Ref();
    }
    at = Site::raspi_cmd_create_file;
    if (!call_method_at(state.method_create_file, self, state.create_file.get(), command_path)) {
        return Ref();
    }
    if (!write_script(self, wrapper_obj, wrapper_func_result, at)) {
        return Ref();
    }
    at = Site::raspi_cmd_run_params;
    RunRequest request;
    if (!take_run_request(request)) {
        return Ref();
    }
    at = Site::raspi_cmd_run;
    Ref info = call_method_at(state.method_run, self, state.run.get(), request.dict.get());
    keep_run_request(request);
    if (!info) {
        return info;
    }
    PyObject* std_keys = state.std_keys.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(std_keys); ++i) {
        if (!split_output(self, info.get(), PyTuple_GET_ITEM(std_keys, i), at)) {
            return Ref();
        }
    }
    at = Site::raspi_cmd_result;
    Ref result = Ref::steal(PyList_New(1));
    if (!result) {
        return result;
    }
    PyList_SET_ITEM(result.get(), 0, info.release());
    return result;
}

}  // namespace

PyObject* raspi_cmd_method(NativeFunction*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const ParameterList params{"_raspi_cmd_method", state.varnames_raspi_cmd.get(), raspi_cmd_parameters};
    return run_method<raspi_cmd_parameters>(
        Site::raspi_cmd_def, params, args, nargs, kwnames,
        [](PyObject** bound, Site& at) { return raspi_cmd_steps(bound[0], bound[1], bound[2], at); });
}

}  // namespace pelm

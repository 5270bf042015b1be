// The one process-wide state: records of the import, the string table and shared objects, the caches.
//
// There is one `state` per process, read by direct field access.  Its parts
// differ in how long they hold:
//  * the records of the import are set and cleared by the create and exec
//    steps (module.cpp);
//  * the module dictionary, the builtins module and the cached super belong
//    to the import under way, and each exec step replaces them: a use that
//    may run Python code meanwhile holds its own reference;
//  * the texts, constants and code objects do not depend on the import: the
//    first exec step that gets to them makes them, and they are kept for the
//    process, since a method of a failed import may still run and
//    read them (make_once);
//  * the caches live for the process.
#pragma once

#include "refs.hpp"
#include "traceback.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace pelm {

// The string table: field, text, interned.  Names are interned (they are
// attribute names, dictionary keys and parameter names); message and path
// pieces are plain strings.
#define PELM_STRING_TABLE(X)                                                                                           \
    /* framework modules and the names taken from them */                                                              \
    X(mod_config_enum, "varnik.config.enum", true)                                                                     \
    X(mod_wrapper_exception, "varnik.exception.wrapper_exception", true)                                               \
    X(mod_linux, "varnik.host.linux.linux", true)                                                                      \
    X(HostType, "HostType", true)                                                                                      \
    X(CommandType, "CommandType", true)                                                                                \
    X(OSVersion, "OSVersion", true)                                                                                    \
    X(WrapperException, "WrapperException", true)                                                                      \
    X(Linux, "Linux", true)                                                                                            \
    X(PELM, "PELM", true)                                                                                              \
    X(DUALSSH, "DUALSSH", true)                                                                                        \
    /* the module and its class */                                                                                     \
    X(module_name, "varnik.host.service.pelm", true)                                                                   \
    X(Pelm, "Pelm", true)                                                                                              \
    X(qualname_raspi_cmd, "Pelm._raspi_cmd_method", true)                                                              \
    X(qualname_run_wrapper, "Pelm.run_wrapper_method", true)                                                           \
    X(host_type, "host_type", true)                                                                                    \
    X(os_version, "os_version", true)                                                                                  \
    X(expect_cmds, "expect_cmds", true)                                                                                \
    X(raspi_cmd_method, "_raspi_cmd_method", true)                                                                     \
    X(run_wrapper_method, "run_wrapper_method", true)                                                                  \
    X(dunder_module, "__module__", true)                                                                               \
    X(dunder_qualname, "__qualname__", true)                                                                           \
    X(dunder_prepare, "__prepare__", true)                                                                             \
    X(dunder_mro_entries, "__mro_entries__", true)                                                                     \
    X(dunder_test, "__test__", true)                                                                                   \
    X(dunder_spec, "__spec__", true)                                                                                   \
    X(dunder_builtins, "__builtins__", true)                                                                           \
    X(super, "super", true)                                                                                            \
    X(dot, ".", false)                                                                                                 \
    /* file name of the methods' code objects */                                                                       \
    X(code_filename, "src\\varnik\\host\\service\\pelm.py", false)                                                     \
    /* parameter and local variable names */                                                                           \
    X(self, "self", true)                                                                                              \
    X(wrapper_obj, "wrapper_obj", true)                                                                                \
    X(wrapper_func_result, "wrapper_func_result", true)                                                                \
    X(_command_path, "_command_path", true)                                                                            \
    X(line, "line", true)                                                                                              \
    X(run_params, "run_params", true)                                                                                  \
    X(info, "info", true)                                                                                              \
    X(std, "std", true)                                                                                                \
    X(params, "params", true)                                                                                          \
    X(session_type, "session_type", true)                                                                              \
    X(method, "method", true)                                                                                          \
    X(raw_params, "raw_params", true)                                                                                  \
    X(can, "can", true)                                                                                                \
    /* names used by the method bodies */                                                                              \
    X(activate_can, "activate_can", true)                                                                              \
    X(checkrc, "checkrc", true)                                                                                        \
    X(command, "command", true)                                                                                        \
    X(create_file, "create_file", true)                                                                                \
    X(delete_file, "delete_file", true)                                                                                \
    X(get, "get", true)                                                                                                \
    X(python, "python", true)                                                                                          \
    X(run, "run", true)                                                                                                \
    X(split, "split", true)                                                                                            \
    X(stdout_, "stdout", true)                                                                                         \
    X(stderr_, "stderr", true)                                                                                         \
    X(write_to_file, "write_to_file", true)                                                                            \
    X(wrapper, "wrapper", true)                                                                                        \
    X(underscore, "_", true)                                                                                           \
    X(method_suffix, "_method", true)                                                                                  \
    /* message and path pieces */                                                                                      \
    X(quote, "'", false)                                                                                               \
    X(invalid_method_name, "Invalid method name '", false)                                                             \
    X(invalid_raspi_cmd, "Invalid raspi cmd '", false)                                                                 \
    X(specified_for_wrapper, "' specified for wrapper '", false)                                                       \
    X(script_path, "/opt/custom_raspi_cmd.py", false)

// The cache of one place in the code that reads a module global.  It holds
// no reference: the value is valid while the dictionary's version is
// unchanged, since the dictionary itself holds it then.
struct GlobalSite {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* value = nullptr;
};

// The cache of one place in the code that reads an attribute `name` of an
// object (calls.hpp).  From 3.11 on, and from 3.7 to 3.9 while the run of
// tags that it recorded goes on (tag_watch.hpp): the function that the type
// of the last object gave for it (or none, the type having no such
// attribute), valid while that same type keeps the version tag it had then.
// Neither the type nor the function is held: the type is compared, never
// read, and a type made later has another tag; the function is only read
// while the tag says that the type, which holds it, is unchanged, so that the
// site keeps nothing alive that the class does not.  On 3.10 the type's entry
// is asked of the interpreter each time, and only the name and the mark are
// kept.  The name is held.
struct MethodSite {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Record name;
    PyObject* function = nullptr;  // borrowed, see above
    uint64_t run = 0;  // of the tags, from 3.7 to 3.9 (tag_watch.hpp)
    compat::AttributeMark mark;  // where the last instance was found to have or lack `name`
};

// The last frame made for a failure site's traceback entries
// (traceback.cpp), from 3.11 on (compat::reusable_frames): handed out again
// while nothing else holds it and nothing has changed it, nor the globals
// it was made with.  `globals` is held by the frame; `fixed` is a copy of
// the frame's fixed part after its object head, as it was made.
constexpr size_t kept_frame_bytes = 192;
struct KeptFrame {
    Record frame;
    PyObject* globals = nullptr;
    uint64_t version = 0;  // of the globals, as version_of_watched gives it
    size_t size = 0;
    unsigned char fixed[kept_frame_bytes] = {};
};

struct State {
    // --- records of the import
    Record registered_module;  // the module that the exec step is filling or has filled
    int64_t owning_interpreter_id = -1;  // of the first interpreter that created the module
    bool interpreter_finalised = false;  // the owning interpreter is gone: no import succeeds again
    // While a later import that got the registered module runs: the module's
    // `__spec__` as it was (null: none), and the one this import hands it.
    Record details_before_reimport;
    Record details_of_reimport;

    // --- belonging to the import under way, replaced by each exec step
    Record module_dict;
    Record builtins;
    Record cached_super;  // builtins.super as the exec step found it; run_wrapper_method calls it

    // --- made once and kept
    Record empty_tuple;
    Record empty_bytes;
    Record empty_str;
#define PELM_DECLARE_STRING(field, text, interned) Record field;
    PELM_STRING_TABLE(PELM_DECLARE_STRING)
#undef PELM_DECLARE_STRING
    Record int_zero;
    Record std_keys;  // ("stdout", "stderr")
    Record varnames_raspi_cmd;
    Record varnames_run_wrapper;
    Record code_raspi_cmd;
    Record code_run_wrapper;

    // --- caches
    // Whether the import's probe of the interpreter layouts has run, and
    // found them other than layouts.h writes them: then every method lookup
    // is the generic one (layout_probe.hpp).
    bool layouts_probed = false;
    bool generic_lookups = false;
    // The vector entry that the interpreter gives every Python function, from
    // 3.11 on (calls.hpp, frame_holds_function); null before.
    compat::vectorcall_t python_function_entry = nullptr;
    // The places that read a module global.
    GlobalSite global_linux;  // the class statement's base
    GlobalSite global_host_type;
    GlobalSite global_os_version;
    GlobalSite global_command_type;
    GlobalSite global_refusal_method;  // WrapperException of run_wrapper_method
    GlobalSite global_refusal_line;  // WrapperException of _raspi_cmd_method
    // The places that look up a method (calls.hpp).
    MethodSite method_delete_file;
    MethodSite method_create_file;
    MethodSite method_write_to_file;
    MethodSite method_run;
    MethodSite method_split;
    MethodSite method_activate_can;
    MethodSite method_can;  // of the wrapper object
    MethodSite attribute_session_type;  // of the wrapper object
    MethodSite method_has_handler;
    MethodSite method_handler;
    // The run request of the last dispatch, kept when the runner kept no
    // reference to it and nothing changed it, out of the collector's sight
    // (raspi_cmd_method.cpp); and its command list, which it holds.
    Record spare_run_request;
    PyObject* spare_command = nullptr;
    // The handler name made for the last session type that was an exact str
    // (run_wrapper_method.cpp).
    Record last_handler_name;
    // The versions of watched module dictionaries, where the interpreter
    // offers no version tags (compat.hpp).
    int dict_watcher = -1;
    uint64_t dict_changes = 1;
    // The code object of each failure site's traceback entries.
    Record site_code[site_count];
    // The frame of each failure site's last entry.
    KeptFrame site_frame[site_count];
};

// The one state of the process.
extern State state;

// Sets `field` from `make()` unless it is set already (see above).  False
// with the interpreter's error pending when `make` fails.
template <typename Make>
bool make_once(Record& field, Make make) noexcept {
    if (field) {
        return true;
    }
    Ref value = make();
    if (!value) {
        return false;
    }
    field.set(std::move(value));
    return true;
}

// The empty tuple, bytes and str.  False with the interpreter's error pending.
bool make_constants() noexcept;

// The texts of the string table, each hashed at once, then the integer 0.
// False with the interpreter's error pending.
bool make_texts() noexcept;

}  // namespace pelm

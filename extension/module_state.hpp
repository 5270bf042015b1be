// The module state: every fixed name, text and constant that the module's
// code uses, made once by the exec step and read by direct field access.
#pragma once

#include "refs.hpp"

#include <utility>

namespace pelm {

// The string table: field, text, interned.  Names are interned (they are
// attribute names, dictionary keys and parameter names); message and path
// pieces are plain strings.
#define PELM_STRING_TABLE(X)                                                   \
    /* framework modules and the names taken from them */                      \
    X(mod_config_enum, "varnik.config.enum", true)                             \
    X(mod_wrapper_exception, "varnik.exception.wrapper_exception", true)       \
    X(mod_linux, "varnik.host.linux.linux", true)                              \
    X(HostType, "HostType", true)                                              \
    X(CommandType, "CommandType", true)                                        \
    X(OSVersion, "OSVersion", true)                                            \
    X(WrapperException, "WrapperException", true)                              \
    X(Linux, "Linux", true)                                                    \
    X(PELM, "PELM", true)                                                      \
    X(DUALSSH, "DUALSSH", true)                                                \
    /* the module and its class */                                             \
    X(module_name, "varnik.host.service.pelm", true)                           \
    X(Pelm, "Pelm", true)                                                      \
    X(qualname_raspi_cmd, "Pelm._raspi_cmd_method", true)                      \
    X(qualname_run_wrapper, "Pelm.run_wrapper_method", true)                   \
    X(host_type, "host_type", true)                                            \
    X(os_version, "os_version", true)                                          \
    X(expect_cmds, "expect_cmds", true)                                        \
    X(raspi_cmd_method, "_raspi_cmd_method", true)                            \
    X(run_wrapper_method, "run_wrapper_method", true)                          \
    X(dunder_module, "__module__", true)                                          \
    X(dunder_qualname, "__qualname__", true)                                      \
    X(dunder_prepare, "__prepare__", true)                                        \
    X(dunder_mro_entries, "__mro_entries__", true)                                \
    X(dunder_test, "__test__", true)                                              \
    X(dunder_spec, "__spec__", true)                                              \
    X(super, "super", true)                                                    \
    X(dot, ".", false)                                                         \
    /* file name of the methods' code objects */                               \
    X(code_filename, "src\\varnik\\host\\service\\pelm.py", false)            \
    /* parameter and local variable names */                                   \
    X(self, "self", true)                                                      \
    X(wrapper_obj, "wrapper_obj", true)                                        \
    X(wrapper_func_result, "wrapper_func_result", true)                        \
    X(_command_path, "_command_path", true)                                    \
    X(line, "line", true)                                                      \
    X(run_params, "run_params", true)                                          \
    X(info, "info", true)                                                      \
    X(std, "std", true)                                                        \
    X(params, "params", true)                                                  \
    X(session_type, "session_type", true)                                      \
    X(method, "method", true)                                                  \
    X(raw_params, "raw_params", true)                                          \
    X(can, "can", true)                                                        \
    /* names used by the method bodies */                                      \
    X(activate_can, "activate_can", true)                                      \
    X(checkrc, "checkrc", true)                                                \
    X(command, "command", true)                                                \
    X(create_file, "create_file", true)                                        \
    X(delete_file, "delete_file", true)                                        \
    X(get, "get", true)                                                        \
    X(python, "python", true)                                                  \
    X(run, "run", true)                                                        \
    X(split, "split", true)                                                    \
    X(stdout_, "stdout", true)                                                 \
    X(stderr_, "stderr", true)                                                 \
    X(write_to_file, "write_to_file", true)                                    \
    X(wrapper, "wrapper", true)                                                \
    X(underscore, "_", true)                                                   \
    X(method_suffix, "_method", true)                                          \
    /* message and path pieces */                                              \
    X(quote, "'", false)                                                       \
    X(invalid_method_name, "Invalid method name '", false)                     \
    X(invalid_raspi_cmd, "Invalid raspi cmd '", false)                         \
    X(specified_for_wrapper, "' specified for wrapper '", false)               \
    X(script_path, "/opt/custom_raspi_cmd.py", false)

struct ModuleState {
    Record module_dict;
    Record builtins;
    Record empty_tuple;
    Record empty_bytes;
    Record empty_str;
    Record method_type;
#define PELM_DECLARE_STRING(field, text, interned) Record field;
    PELM_STRING_TABLE(PELM_DECLARE_STRING)
#undef PELM_DECLARE_STRING
    Record int_zero;
    Record std_keys;              // ("stdout", "stderr")
    Record varnames_raspi_cmd;
    Record varnames_run_wrapper;
    Record code_raspi_cmd;
    Record code_run_wrapper;
};

// The one module state of the process.
extern ModuleState state;

// Sets `field` from `make()` unless it is set already: what the state holds
// is made by the first exec step that gets to it and kept for the process.
// A method object of a failed import may still be running, and its body
// reads the state; a later exec step must not release what it uses.
// False with the interpreter's error pending when `make` fails.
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

// Makes the texts of the string table, each hashed at once, then the integer
// 0.  Returns false with the interpreter's error pending.
bool make_state_texts() noexcept;

}  // namespace pelm

// Process-wide records of the module, besides its state: one each per
// process, kept for the rest of it.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace pelm {

// The module that the exec step is filling or has filled.
extern Record registered_module;
// The id of the first interpreter that created the module, -1 before.
extern int64_t owning_interpreter_id;
// builtins.super as the exec step found it; run_wrapper_method calls this
// object, so a later rebinding of builtins.super changes nothing.
extern Record cached_super;
// While a later import that got the registered module runs: the __spec__
// the module had (null: none), and the __spec__ that this import hands it.
extern Record spec_before_reimport;
extern Record spec_of_reimport;
// Set when the interpreter that created the module has been finalised: what
// the records hold belonged to it, and the module cannot start again.
extern bool interpreter_finalised;

}  // namespace pelm

// Module-level name lookup: a global of the module is resolved at each use,
// through the module dictionary (with a per-site cache that one comparison
// of version tags validates), then the builtins module, else NameError.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace pelm {

// The cache of one place in the code that reads a global name.  It holds no
// reference: the value is valid while the dictionary's version is unchanged,
// since the dictionary itself holds it then.
struct GlobalSite {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    PyObject* value = nullptr;
};

// Starts tracking the version of a new module dictionary.  Returns false
// with an error pending.
bool watch_module_dict(PyObject* dict) noexcept;

// A new reference to the value of the global `name`, or empty with
// NameError (or the error of the lookup) pending.
Ref lookup_global(GlobalSite& site, PyObject* name) noexcept;

}  // namespace pelm

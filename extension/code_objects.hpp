// The tuple ("stdout", "stderr"), the methods' variable-name tuples and
// their code objects, made once into the module state.
#pragma once

#include "python.hpp"

namespace pelm {

bool make_code_objects() noexcept;

}  // namespace pelm

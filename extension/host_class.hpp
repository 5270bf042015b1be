// Creation of the host class Pelm, derived from the framework's Linux.
#pragma once

#include "python.hpp"

namespace pelm {

// Makes the class and binds it as the module global "Pelm".  On failure the
// error is pending and `line` is the source line of the statement that
// failed.
bool create_host_class(int& line) noexcept;

}  // namespace pelm

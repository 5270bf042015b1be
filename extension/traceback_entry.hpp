// Traceback entries: every function of the module that a failure leaves adds
// one frame (its full dotted name, the Python source line, the module's
// source file name) to the pending exception.
#pragma once

#include "python.hpp"

namespace pelm {

// The full dotted names that entries carry.  They are compared by address.
extern const char* const traceback_name_run_wrapper;
extern const char* const traceback_name_raspi_cmd;
extern const char* const traceback_name_init;

// Adds an entry to the pending exception.  If the entry cannot be made, the
// error of making it is pending instead.
void add_traceback(const char* function_name, int line) noexcept;

}  // namespace pelm

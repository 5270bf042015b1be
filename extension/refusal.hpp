// The refusals of a wrapper call: WrapperException raised with a message
// "<opening><value>' specified for wrapper '<wrapper>'".
#pragma once

#include "name_lookup.hpp"

namespace pelm {

// Looks up the global WrapperException (through the caller's site), makes
// the message from `opening`, the texts of `value` and `wrapper_obj`, calls
// it and raises the result.  Always leaves an exception pending.
void raise_refusal(GlobalSite& site, PyObject* opening, PyObject* value, PyObject* wrapper_obj) noexcept;

}  // namespace pelm

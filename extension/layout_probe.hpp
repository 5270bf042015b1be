// The import's probe of the interpreter layouts that the method caches read (layouts.h).
#pragma once

namespace pelm {

// Tries the layouts once per process on a probe object: an attribute set,
// replaced, deleted, read before and after its dictionary is asked for,
// each answer compared with the interpreter's own.  When any answer differs
// (a patch release that moved a field, say), every lookup of the process is
// the generic one from then on (state.generic_lookups): slower, never wrong.
// False with an error pending when the probe cannot be made.
bool probe_layouts() noexcept;

}  // namespace pelm

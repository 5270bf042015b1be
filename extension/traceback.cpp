// Traceback entries: the frame of a failure site added to the pending exception, one kept code object per site.

#include "traceback.hpp"

#include "refs.hpp"
#include "state.hpp"

namespace pelm {

namespace {

// The file name of entries: the parts joined by two backslash characters.
const char* const entry_filename = "src\\\\varnik\\\\host\\\\service\\\\pelm.py";

// The code object of `site`, made at its first failure and kept for the
// process (a borrowed reference), or null with the error pending.
PyObject* code_of(Site site) noexcept {
    Record& kept = state.site_code[static_cast<size_t>(site)];
    if (!kept) {
        const SiteInfo& where = info(site);
        kept.set(Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(entry_filename, where.function, where.line))));
    }
    return kept.get();
}

}  // namespace

void add_traceback(Site site) noexcept {
    if (site == Site::none) {
        return;
    }
    // Set the pending exception aside: making objects with an exception set
    // is not allowed, and an error on the way replaces it.
    compat::PendingError pending;
    PyObject* code = code_of(site);
    if (code == nullptr) {
        return;
    }
    // The frame's line is its code object's first line, the site's line.  The
    // globals are held: an exec step that runs meanwhile replaces the record.
    Ref globals = Ref::borrow(state.module_dict.get());
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    if (!frame) {
        return;
    }
    pending.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace pelm

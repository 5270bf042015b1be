// Traceback entries: the frame of a failure site added to the pending exception, one kept code object per site.

#include "traceback.hpp"

#include "calls.hpp"
#include "refs.hpp"
#include "state.hpp"

#include <cstring>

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

// The bytes of a frame after its object head, up to its variable part
// (which a frame of a site's code, without variables, does not use).
unsigned char* fixed_part(PyObject* frame) noexcept {
    return reinterpret_cast<unsigned char*>(frame) + sizeof(PyObject);
}

size_t fixed_size(PyObject* frame) noexcept {
    return static_cast<size_t>(Py_TYPE(frame)->tp_basicsize) - sizeof(PyObject);
}

// The site's last frame (borrowed), if it can be handed out for a new one:
// no one else holds it, so that no one can tell the two apart by identity;
// it is as it was made; and a new frame would be made the same, with the
// same globals, unchanged since (their "__builtins__" gives the frame its
// builtins).
PyObject* reusable_frame(const KeptFrame& kept, PyObject* globals) noexcept {
    PyObject* frame = kept.frame.get();
    if (!compat::reusable_frames || frame == nullptr || Py_REFCNT(frame) != 1 || kept.globals != globals ||
        version_of_watched(globals) != kept.version || std::memcmp(fixed_part(frame), kept.fixed, kept.size) != 0) {
        return nullptr;
    }
    return frame;
}

// Keeps a frame just made for the site, as it is now, to be handed out
// again, if the globals are still at the `version` they had before it was
// made (the lookups of their keys may run code).  Not when they lack
// "__builtins__": the frame's builtins are then those of the frame running
// when it was made.
void keep_frame(KeptFrame& kept, PyObject* frame, PyObject* globals, uint64_t version) noexcept {
    if (!compat::reusable_frames || fixed_size(frame) > kept_frame_bytes) {
        return;
    }
    PyObject* builtins = PyDict_GetItemWithError(globals, state.dunder_builtins.get());
    if (builtins == nullptr || version_of_watched(globals) != version) {
        PyErr_Clear();
        return;
    }
    kept.globals = globals;
    kept.version = version;
    kept.size = fixed_size(frame);
    std::memcpy(kept.fixed, fixed_part(frame), kept.size);
    kept.frame.set(Ref::borrow(frame));  // the frame kept before is released last, as it may run code
}

}  // namespace

void add_traceback(Site site) noexcept {
    if (site == Site::none) {
        return;
    }
    KeptFrame& kept = state.site_frame[static_cast<size_t>(site)];
    PyObject* reused = reusable_frame(kept, state.module_dict.get());
    if (reused != nullptr) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(reused));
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
    uint64_t version = version_of_watched(globals.get());
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals.get(), nullptr)));
    if (!frame) {
        return;
    }
    keep_frame(kept, frame.get(), globals.get(), version);
    pending.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace pelm

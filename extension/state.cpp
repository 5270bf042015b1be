// The module's one process-wide state, and the making of its texts and constants.

#include "state.hpp"

#include <cstring>

namespace pelm {

State state;

namespace {

// The member pointer lets one loop fill separate Record fields. Field and text are kept apart
// because they can differ: `underscore` holds "_".
struct StringEntry {
    Record State::*field;
    const char* text;
    bool interned;
};

const StringEntry string_table[] = {
#define PELM_STRING_ENTRY(field, text, interned) {&State::field, text, interned},
    PELM_STRING_TABLE(PELM_STRING_ENTRY)
#undef PELM_STRING_ENTRY
};

// Returns an empty Ref with the error pending if creation or hashing fails, so a text that could
// not be hashed is never stored.
Ref make_text(const StringEntry& entry) noexcept {
    Ref text = Ref::steal(
        entry.interned ? PyUnicode_InternFromString(entry.text)
                       : PyUnicode_FromStringAndSize(entry.text, static_cast<Py_ssize_t>(std::strlen(entry.text))));
    // Hashing now leaves the hash cached for every later dictionary operation.
    if (text && PyObject_Hash(text.get()) == -1) {
        return Ref();
    }
    return text;
}

}  // namespace

// The && chain stops at the first failure, which leaves that error pending and the constants
// already made in place.
bool make_constants() noexcept {
    return make_once(state.empty_tuple, [] { return Ref::steal(PyTuple_New(0)); }) &&
           make_once(state.empty_bytes, [] { return Ref::steal(PyBytes_FromStringAndSize("", 0)); }) &&
           make_once(state.empty_str, [] { return Ref::steal(PyUnicode_FromStringAndSize("", 0)); });
}

bool make_texts() noexcept {
    for (const StringEntry& entry : string_table) {
        // Fields already set are skipped, so a call after a failure at the third entry keeps the
        // first two objects and resumes at the third.
        if (!make_once(state.*entry.field, [&entry] { return make_text(entry); })) {
            return false;
        }
    }
    return make_once(state.int_zero, [] { return Ref::steal(PyLong_FromLong(0)); });
}

}  // namespace pelm

/*
 * Fills the text fields of the shared state by walking one table of member pointers; a repeated
 * call makes only what is still unset.
 */
#include "module_state.hpp"

#include <cstring>

namespace pelm {

ModuleState state;

namespace {

struct StringEntry {
    Record ModuleState::*field;
    const char* text;
    bool interned;
};

const StringEntry string_table[] = {
#define PELM_STRING_ENTRY(field, text, interned) {&ModuleState::field, text, interned},
    PELM_STRING_TABLE(PELM_STRING_ENTRY)
#undef PELM_STRING_ENTRY
};

Ref make_text(const StringEntry& entry) noexcept {
    // Interning lets dictionary lookups by these names usually succeed on pointer identity,
    // without comparing characters.
    Ref text = Ref::steal(entry.interned
                              ? PyUnicode_InternFromString(entry.text)
                              : PyUnicode_FromStringAndSize(entry.text, static_cast<Py_ssize_t>(std::strlen(entry.text))));
    // Hashing now leaves the hash cached for every later dictionary operation.
    if (text && PyObject_Hash(text.get()) == -1) {
        // The empty result makes make_once leave the field unset and report failure.
        return Ref();
    }
    return text;
}

}  // namespace

bool make_state_texts() noexcept {
    for (const StringEntry& entry : string_table) {
        if (!make_once(state.*entry.field, [&entry] { return make_text(entry); })) {
            return false;
        }
    }
    // Reached only when every text is set; if this fails, they stay for the next call.
    return make_once(state.int_zero, [] { return Ref::steal(PyLong_FromLong(0)); });
}

}  // namespace pelm

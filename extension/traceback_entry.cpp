#include "traceback_entry.hpp"

#include "module_state.hpp"
#include "refs.hpp"

#include <cstring>
#include <functional>

namespace pelm {

const char* const traceback_name_run_wrapper = "varnik.host.service.pelm.Pelm.run_wrapper_method";
const char* const traceback_name_raspi_cmd = "varnik.host.service.pelm.Pelm._raspi_cmd_method";
const char* const traceback_name_init = "init varnik.host.service.pelm";

namespace {

// The file name of entries: the parts joined by two backslash characters.
const char* const traceback_filename = "src\\\\varnik\\\\host\\\\service\\\\pelm.py";

// One code object per (line, function): the module's functions share some
// lines, and an entry must name the function that failed.  Kept sorted by
// line, then by name, for bisection; grown 64 entries at a time; never freed.
struct CachedCode {
    int line;
    const char* function_name;
    PyObject* code;
};

struct CodeCache {
    CachedCode* entries = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;
};

CodeCache code_cache;
constexpr Py_ssize_t code_cache_step = 64;

bool precedes(const CachedCode& entry, int line, const char* function_name) noexcept {
    if (entry.line != line) {
        return entry.line < line;
    }
    return std::less<const char*>()(entry.function_name, function_name);
}

// The index of the first entry not before (line, name).
Py_ssize_t lower_bound(int line, const char* function_name) noexcept {
    Py_ssize_t low = 0;
    Py_ssize_t high = code_cache.count;
    while (low < high) {
        Py_ssize_t mid = low + (high - low) / 2;
        if (precedes(code_cache.entries[mid], line, function_name)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

PyObject* find_code(int line, const char* function_name) noexcept {
    Py_ssize_t at = lower_bound(line, function_name);
    if (at < code_cache.count && code_cache.entries[at].line == line &&
        code_cache.entries[at].function_name == function_name) {
        return code_cache.entries[at].code;
    }
    return nullptr;
}

// Keeps `code` for later entries; without memory for the cache it serves
// this entry only.
void remember_code(int line, const char* function_name, PyObject* code) noexcept {
    if (code_cache.count == code_cache.capacity) {
        Py_ssize_t capacity = code_cache.capacity + code_cache_step;
        void* grown = PyMem_Realloc(code_cache.entries, sizeof(CachedCode) * static_cast<size_t>(capacity));
        if (grown == nullptr) {
            return;
        }
        code_cache.entries = static_cast<CachedCode*>(grown);
        code_cache.capacity = capacity;
    }
    Py_ssize_t at = lower_bound(line, function_name);
    std::memmove(code_cache.entries + at + 1, code_cache.entries + at,
                 sizeof(CachedCode) * static_cast<size_t>(code_cache.count - at));
    Py_INCREF(code);
    code_cache.entries[at] = CachedCode{line, function_name, code};
    ++code_cache.count;
}

}  // namespace

void add_traceback(const char* function_name, int line) noexcept {
    // Set the pending exception aside: making objects with an exception set
    // is not allowed, and an error on the way replaces it.
    PendingError pending;
    Ref code = Ref::borrow(find_code(line, function_name));
    if (!code) {
        code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(traceback_filename, function_name, line)));
        if (!code) {
            return;
        }
        remember_code(line, function_name, code.get());
    }
    // The frame's line is its code object's first line, which is `line`.  The
    // globals are held: an exec step replaces the record.
    Ref globals = Ref::borrow(state.module_dict.get());
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
    if (!frame) {
        return;
    }
    pending.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace pelm

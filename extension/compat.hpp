// The interpreter's headers, and every difference between the CPython versions the module supports.
//
// The module is built for one interpreter at a time.  Where the C API of
// CPython 3.7 to 3.13 differs, the choice is made here, at compile time, and
// nowhere else: the rest of the module uses the names below.  What Python
// code can observe is the same on every version.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "layouts.h"

#include <cstddef>
#include <cstdint>

#define PELM_PY_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

#if !PELM_PY_AT_LEAST(3, 7)
#error "pelm needs CPython 3.7 or newer"
#endif

// The one exported symbol: before 3.9 the headers do not mark it visible.
#if PELM_PY_AT_LEAST(3, 9) || !defined(__GNUC__)
#define PELM_MODINIT_FUNC PyMODINIT_FUNC
#else
#define PELM_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#endif

// A function whose body belongs in each of its callers, whatever the
// compiler's measure of its size says (each script line's step).
#if defined(_MSC_VER)
#define PELM_ALWAYS_INLINE __forceinline
#elif defined(__GNUC__)
#define PELM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PELM_ALWAYS_INLINE inline
#endif

namespace pelm {
namespace compat {

// --- vector calls: 3.8 has them under provisional names, 3.9 made them public

#if PELM_PY_AT_LEAST(3, 8)
using vectorcall_t = vectorcallfunc;
constexpr size_t arguments_offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PELM_PY_AT_LEAST(3, 9)
constexpr unsigned long vectorcall_type_flags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#else
constexpr unsigned long vectorcall_type_flags = _Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif
#else
// 3.7 has no vector calls of its own; the module's calls among its own
// functions use the same convention.
using vectorcall_t = PyObject* (*)(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames);
constexpr size_t arguments_offset = size_t(1) << (8 * sizeof(size_t) - 1);
constexpr unsigned long vectorcall_type_flags = 0;
#endif

// Number of positional arguments of a vector call, without the offset flag.
inline Py_ssize_t vector_nargs(size_t nargsf) noexcept { return static_cast<Py_ssize_t>(nargsf & ~arguments_offset); }

// Where the instances of `type` keep their vector entry (3.8 and newer).
inline void set_vectorcall_offset(PyTypeObject& type, Py_ssize_t offset) noexcept {
#if PELM_PY_AT_LEAST(3, 8)
    type.tp_vectorcall_offset = offset;
#else
    (void)type;
    (void)offset;
#endif
}

// Calls `callable` through the vector entry that the interpreter has for it:
// true, with the result (or null and the error) in `*result`; false when it
// has none.  3.7 has entries of this kind for its functions, builtins and
// method descriptors only; taking them spares a tuple per call.
inline bool try_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject** result) noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    if (PyVectorcall_Function(callable) == nullptr) {
        return false;
    }
    *result = PyObject_Vectorcall(callable, args, nargsf, nullptr);
#elif PELM_PY_AT_LEAST(3, 8)
    if (_PyVectorcall_Function(callable) == nullptr) {
        return false;
    }
    *result = _PyObject_Vectorcall(callable, args, nargsf, nullptr);
#else
    Py_ssize_t nargs = vector_nargs(nargsf);
    if (PyFunction_Check(callable) || PyCFunction_Check(callable)) {
        *result = _PyObject_FastCall(callable, const_cast<PyObject**>(args), nargs);
    } else if (Py_TYPE(callable) == &PyMethodDescr_Type) {
        *result = _PyMethodDescr_FastCallKeywords(callable, args, nargs, nullptr);
    } else {
        return false;
    }
#endif
    return true;
}

// Calls a Python function through its own entry, as the generic call would
// once it has found that entry (whose results a function always gives
// consistently: with an error pending exactly when there is none).
inline PyObject* call_python_function(PyObject* function, PyObject* const* args, size_t nargsf) noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    return PyVectorcall_Function(function)(function, args, nargsf, nullptr);
#elif PELM_PY_AT_LEAST(3, 8)
    return _PyVectorcall_Function(function)(function, args, nargsf, nullptr);
#else
    return _PyFunction_FastCallKeywords(function, const_cast<PyObject**>(args), vector_nargs(nargsf), nullptr);
#endif
}

// Whether a Python function called through the vector entry that the
// interpreter gives every Python function is held for the call by the
// frame that the entry pushes: from 3.11 on, as the interpreter's own calls
// hand their reference on to the frame they push.  A caller that holds it
// too only delays its release to the same moment.  Before 3.11 the frame
// holds the code and the globals only.
#if PELM_PY_AT_LEAST(3, 11)
constexpr bool frames_hold_functions = true;
#else
constexpr bool frames_hold_functions = false;
#endif

// The vector entry of a Python function (3.8 on; null before).
inline vectorcall_t entry_of(PyObject* function) noexcept {
#if PELM_PY_AT_LEAST(3, 8)
    return reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
#else
    (void)function;
    return nullptr;
#endif
}

// stack[0].name(*stack[1:nargs + 1]) made by the interpreter in one step,
// without a bound method: true with `*result` as above; false before 3.9,
// which has no such call.
inline bool try_vectorcall_method(PyObject* name, PyObject* const* stack, size_t nargs, PyObject** result) noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    *result = PyObject_VectorcallMethod(name, stack, (nargs + 1) | arguments_offset, nullptr);
    return true;
#else
    (void)name;
    (void)stack;
    (void)nargs;
    (void)result;
    return false;
#endif
}

// The attribute `name` of `obj` for a method call (new reference), where
// try_vectorcall_method has no call to make.  Before 3.9 this is the lookup
// that the interpreter's own method calls make: a plain function found on
// the type, and not shadowed by the instance's dict (a function is no data
// descriptor), comes back unbound (`*unbound` set), to be called with `obj`
// in front, sparing the bound method.
inline PyObject* find_method(PyObject* obj, PyObject* name, bool* unbound) noexcept {
    *unbound = false;
#if !PELM_PY_AT_LEAST(3, 9)
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) {
        return PyObject_GetAttr(obj, name);
    }
    PyObject* descr = _PyType_Lookup(type, name);
    bool plain = descr != nullptr && (PyFunction_Check(descr) || Py_TYPE(descr) == &PyMethodDescr_Type
#if PELM_PY_AT_LEAST(3, 8)
                                      || PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)
#endif
                                     );
    if (!plain) {
        return PyObject_GetAttr(obj, name);
    }
    Py_INCREF(descr);  // the lookup below may run code that changes the type
    PyObject** dict_slot = _PyObject_GetDictPtr(obj);
    if (dict_slot != nullptr && *dict_slot != nullptr) {
        PyObject* dict = *dict_slot;
        Py_INCREF(dict);
#if PELM_PY_AT_LEAST(3, 8)
        PyObject* shadow = PyDict_GetItemWithError(dict, name);
#else
        PyObject* shadow = PyDict_GetItem(dict, name);  // 3.7's method calls pass over a key's errors
#endif
        Py_XINCREF(shadow);
        Py_DECREF(dict);
        if (shadow != nullptr || PyErr_Occurred()) {
            Py_DECREF(descr);
            return shadow;
        }
    }
    *unbound = true;
    return descr;
#else
    return PyObject_GetAttr(obj, name);
#endif
}

// --- traceback entries

// Whether a frame that PyFrame_New made for a traceback entry may be handed
// out again once nothing but the module holds it, if its fixed part is
// byte for byte what it was when it was made: from 3.11 on such a frame has
// no link to the frame that ran when it was made (its f_back is None), and
// everything of it that Python code can change (f_trace, f_trace_lines,
// f_trace_opcodes, f_lineno and the place it stands at, a dict made as its
// f_locals) lives in that fixed part.  Before, PyFrame_New links it to the
// running frame.  A build without the global lock could see its count of
// references change under it.
#if PELM_PY_AT_LEAST(3, 11) && !defined(Py_GIL_DISABLED)
constexpr bool reusable_frames = true;
#else
constexpr bool reusable_frames = false;
#endif

// --- the recursion limit

// The count of C calls that the recursion limit bounds, in the thread
// state (3.11 on): the interpreter's own inline check, which a builtin's call
// makes, reads it the same way.
#if PELM_PY_AT_LEAST(3, 12)
inline int& c_calls_left(PyThreadState* thread) noexcept { return thread->c_recursion_remaining; }
#elif PELM_PY_AT_LEAST(3, 11)
inline int& c_calls_left(PyThreadState* thread) noexcept { return thread->recursion_remaining; }
#endif

// How many of the interpreter's C calls one call of the module's functions
// counts as.  3.13 allows 10,000 nested C calls, a budget sized for its own
// frames; one level of a cycle of the module's functions takes a dozen
// frames (the method, its steps, the cached call), too many for 10,000 of
// them on an 8 MB stack once a sanitizer widens them.  Counted as ten, a
// cycle ends after about 1,000 levels, where the same cycle of Python
// functions ends under the default recursion limit.  Up to 3.12 the budget
// is 1,500 C calls (3.12) or shared with the Python calls (before).
#if PELM_PY_AT_LEAST(3, 13)
constexpr int calls_per_entry = 10;
#else
constexpr int calls_per_entry = 1;
#endif

// Counts one call of the module's own functions, as Py_EnterRecursiveCall
// does (calls_per_entry times): the thread's state, to be given to
// leave_call, or null with a RecursionError pending.
inline PyThreadState* enter_call() noexcept {
    PyThreadState* thread = PyThreadState_Get();
#if PELM_PY_AT_LEAST(3, 11)
    if (c_calls_left(thread) > calls_per_entry) {
        c_calls_left(thread) -= calls_per_entry;
        return thread;
    }
#endif
    // Near the limit: the interpreter's own check, once per count, raises.
    for (int i = 0; i < calls_per_entry; ++i) {
        if (Py_EnterRecursiveCall("") != 0) {
            for (int j = 0; j < i; ++j) {
                Py_LeaveRecursiveCall();
            }
            return nullptr;
        }
    }
    return thread;
}

inline void leave_call(PyThreadState* thread) noexcept {
#if PELM_PY_AT_LEAST(3, 11)
    c_calls_left(thread) += calls_per_entry;
#else
    (void)thread;
    Py_LeaveRecursiveCall();
#endif
}

// --- the parts of a method lookup, for the method caches of calls.cpp

// The version tag of `type`, or 0 when it has no valid one (the caches then
// stay empty).  Any change to the type's dict, to a base's or to the order
// of its bases gives it another tag.  Up to 3.12 a tag is valid only with
// the type's flag: 3.12 may leave a tag without the flag on a type whose
// bases got none when the tags ran out, and never takes it away when a base
// changes.  From 3.13 on, 0 is the tag of a type without one.
inline unsigned int type_version(PyTypeObject* type) noexcept {
#if PELM_PY_AT_LEAST(3, 13)
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// Whether the method caches are built at all: a build with
// PELM_GENERIC_LOOKUPS makes every lookup the generic one, on every version.
#if defined(PELM_GENERIC_LOOKUPS)
constexpr bool cached_lookups = false;
#else
constexpr bool cached_lookups = true;
#endif

// Whether a valid tag stands for one state of one type for the life of the
// process.  From 3.11 on the interpreter stops giving tags when they run out;
// before, the counter starts again after 2^32 tags, and a type may be given
// a tag it had before a change, or that a type since freed had.  (The
// interpreter then empties its own method cache: _PyType_Lookup stays exact;
// from 3.7 to 3.9 the module sees when, tag_watch.hpp.)
#if PELM_PY_AT_LEAST(3, 11)
constexpr bool lasting_type_tags = true;
#else
constexpr bool lasting_type_tags = false;
#endif

// What the instance's own dictionary holds under `name` (an exact str), as
// each kind of generic lookup reads it; they differ only in the errors a
// key's comparison may raise:
enum class Probe {
    method,  // obj.name(...): 3.7 passes over every error, later versions raise it
    attribute,  // getattr(obj, name): the same
    optional_attribute,  // getattr(obj, name, None): 3.7 passes over every error, later ones AttributeError
};

// From 3.11 on, an instance of a class keeps its attributes in the object,
// in the order of a table of names that all instances of the class share
// (the type's ht_cached_keys), until something asks for its dictionary.
// Asking would move them into a dictionary of their own (3.11, 3.12), after
// which the byte code's cached attribute reads of that object (the
// framework's `self.files`) take the slow path on each script line (3.11),
// or give it one that shares them (3.13).  So the object
// is not asked: its attributes are read where the interpreter keeps them.
// The layouts below are the interpreter's own (Include/internal); each is
// checked against the version it belongs to by the module's tests, which
// set, shadow and delete attributes of hosts in every form, by a check at
// build time and by a probe at import (layouts.h).  Only the versions whose
// layouts are written there read them: a later one, a build without the
// global lock or one with PELM_GENERIC_LOOKUPS takes the generic lookup.
#if PELM_LAYOUTS
#define PELM_SHARED_KEYS 1
using KeysHead = pelm_keys_head;
using KeysEntry = pelm_keys_entry;

inline const KeysEntry* keys_entries(const KeysHead* keys) noexcept {
    const char* indices = reinterpret_cast<const char*>(keys) + sizeof(KeysHead);
    return reinterpret_cast<const KeysEntry*>(indices + (size_t(1) << keys->log2_index_bytes));
}

// The attributes of `obj` when it keeps them in the object: their values,
// in the order of the type's shared table of names, and how many there is
// room for.  Null otherwise, with `*dict` its dictionary (borrowed; null:
// it has none).
inline PyObject* const* values_in_object(PyObject* obj, PyObject** dict, Py_ssize_t* room) noexcept {
    PyObject** pre_header = reinterpret_cast<PyObject**>(obj);
    *room = PY_SSIZE_T_MAX;  // before 3.13 the array is made as long as the table can grow
#if PELM_PY_AT_LEAST(3, 13)
    *dict = pre_header[PELM_MANAGED_DICT_SLOT];
    if (*dict != nullptr || !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES)) {
        return nullptr;
    }
    const pelm_inline_values* values =
        reinterpret_cast<const pelm_inline_values*>(reinterpret_cast<char*>(obj) + PELM_INLINE_VALUES_OFFSET);
    *room = values->capacity;
    return values->valid != 0 ? values->values : nullptr;
#elif PELM_PY_AT_LEAST(3, 12)
    uintptr_t dict_or_values = reinterpret_cast<uintptr_t>(pre_header[PELM_MANAGED_DICT_SLOT]);
    if ((dict_or_values & 1) == 0) {  // else the values' address less 1
        *dict = pre_header[PELM_MANAGED_DICT_SLOT];
        return nullptr;
    }
    *dict = nullptr;
    return reinterpret_cast<PyObject* const*>(dict_or_values + 1);
#else
    *dict = pre_header[PELM_MANAGED_DICT_SLOT];
    return reinterpret_cast<PyObject* const*>(pre_header[PELM_VALUES_SLOT]);
#endif
}
#else
#define PELM_SHARED_KEYS 0
#endif

// Where a name was last found among an instance's attributes, or found
// absent: the type's shared table of names (3.11 on, attributes kept in the
// object), which only ever grows, with the number of names it had and the
// name's place in it (-1: not there); or, before 3.12, the instance's
// dictionary with its version tag, which any change of the dictionary
// replaces by a tag no dictionary had before (absence only).  While the
// table or the dictionary is the same and unchanged, so is the answer.
struct AttributeMark {
    const void* where = nullptr;
    uint64_t stamp = 0;
    Py_ssize_t index = -1;
};

#if PELM_SHARED_KEYS
inline const KeysHead* shared_keys(PyTypeObject* type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    const KeysHead* keys = reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    return keys != nullptr && keys->kind == PELM_SPLIT_KEYS_KIND ? keys : nullptr;
}

// The place of `name` in the type's shared table, recorded in `mark`: true,
// or false (nothing recorded) when the type has no such table.
inline bool find_in_shared_keys(PyTypeObject* type, PyObject* name, AttributeMark& mark) noexcept {
    const KeysHead* keys = shared_keys(type);
    if (keys == nullptr) {
        return false;
    }
    const KeysEntry* entries = keys_entries(keys);
    Py_ssize_t index = -1;
    for (Py_ssize_t i = 0; i < keys->nentries && index < 0; ++i) {
        // The table's keys are exact strs: comparing them runs no code.
        PyObject* key = entries[i].key;
        if (key == name || (key != nullptr && PyUnicode_Compare(key, name) == 0)) {
            index = i;
        }
    }
    mark.where = keys;
    mark.stamp = static_cast<uint64_t>(keys->nentries);
    mark.index = index;
    return true;
}

// The value under the mark's place (borrowed; null: none), of an instance
// whose values are `values`.
inline PyObject* value_at(PyObject* const* values, Py_ssize_t room, const AttributeMark& mark) noexcept {
    return mark.index >= 0 && mark.index < room ? values[mark.index] : nullptr;
}
#endif

// The dictionary slot of an instance whose type keeps it at a fixed place.
inline PyObject** fixed_dict_slot(PyObject* obj) noexcept {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) : nullptr;
}

#if !PELM_PY_AT_LEAST(3, 12)
constexpr bool dict_versions = true;
inline uint64_t dict_version_tag(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#else
constexpr bool dict_versions = false;  // 3.12 deprecated the tags
inline uint64_t dict_version_tag(PyObject*) noexcept { return 0; }
#endif

// Records that `dict`, at `version` before a lookup, lacked the name: if
// the lookup changed nothing, and the dictionary shares its keys with the
// other instances, which makes them all strs (a key of another kind could
// run code of its own at each lookup, which is not to be skipped).
inline void remember_absence(AttributeMark& mark, PyObject* dict, uint64_t version) noexcept {
#if !PELM_PY_AT_LEAST(3, 12)
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr && dict_version_tag(dict) == version) {
        mark.where = dict;
        mark.stamp = version;
        mark.index = -1;
    }
#else
    (void)mark;
    (void)dict;
    (void)version;
#endif
}

// The instance's attribute under the name that `mark` records, told from
// the mark alone: 1 it has it (borrowed in *value), 0 it lacks it, -1 that
// cannot be told so.
inline int known_attribute(PyObject* obj, const AttributeMark& mark, PyObject** value) noexcept {
    *value = nullptr;
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* dict = nullptr;
#if PELM_SHARED_KEYS
    // Only a heap type has the table, and a mark is made of split tables
    // only: one test of the flags finds the common case.  (A type with a
    // managed dictionary always has a dictionary offset: only the other
    // kinds need to test it.)
    constexpr unsigned long managed_heap_type = Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HEAPTYPE;
    if ((type->tp_flags & managed_heap_type) == managed_heap_type) {
        Py_ssize_t room = 0;
        PyObject* const* values = values_in_object(obj, &dict, &room);
        if (values != nullptr) {
            const KeysHead* keys =
                reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
            if (keys == nullptr || keys != mark.where || static_cast<uint64_t>(keys->nentries) != mark.stamp) {
                return -1;
            }
            *value = value_at(values, room, mark);
            return *value != nullptr ? 1 : 0;
        }
    } else
#endif
    {
        if (type->tp_dictoffset == 0) {
            return 0;
        }
        PyObject** slot = fixed_dict_slot(obj);
        if (slot == nullptr) {
            return -1;
        }
        dict = *slot;
    }
    if (dict == nullptr) {
        return 0;
    }
    return dict_versions && dict == mark.where && dict_version_tag(dict) == mark.stamp ? 0 : -1;
}

// 1 found (new reference in *value), 0 absent (or an error passed over, as
// the lookup of `probe` does), -1 error; 2 when the attribute is not to be
// had without asking for a dictionary, with nothing run: the caller then
// makes the generic lookup.  A name found absent is recorded in `mark`
// where that can be done (see above).
inline int instance_attribute(PyObject* obj, PyObject* name, Probe probe, PyObject** value,
                              AttributeMark& mark) noexcept {
    *value = nullptr;
    if (Py_TYPE(obj)->tp_dictoffset == 0) {
        return 0;
    }
    PyObject* dict = nullptr;
#if PELM_SHARED_KEYS
    if (PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) {
        Py_ssize_t room = 0;
        PyObject* const* values = values_in_object(obj, &dict, &room);
        if (values != nullptr) {
            if (!find_in_shared_keys(Py_TYPE(obj), name, mark)) {
                return 2;
            }
            *value = value_at(values, room, mark);
            Py_XINCREF(*value);
            return *value != nullptr ? 1 : 0;
        }
    } else
#endif
    {
        PyObject** slot = _PyObject_GetDictPtr(obj);
        if (slot == nullptr) {
            return 2;
        }
        dict = *slot;
    }
    if (dict == nullptr) {
        return 0;
    }
    const uint64_t version = dict_version_tag(dict);
    Py_INCREF(dict);  // a key's comparison may replace it
#if !PELM_PY_AT_LEAST(3, 8)
    (void)probe;
    *value = PyDict_GetItem(dict, name);
    Py_XINCREF(*value);
    if (*value == nullptr) {
        remember_absence(mark, dict, version);
    }
    Py_DECREF(dict);
    return *value != nullptr ? 1 : 0;
#else
#if PELM_PY_AT_LEAST(3, 13)
    int found = PyDict_GetItemRef(dict, name, value);
#else
    *value = PyDict_GetItemWithError(dict, name);
    Py_XINCREF(*value);
    int found = *value != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
    if (found == 0) {
        remember_absence(mark, dict, version);
    }
    Py_DECREF(dict);
    if (found < 0 && probe == Probe::optional_attribute && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return found;
#endif
}

// 3.8 hands a vector entry the keys of a keyword dict without checking them;
// the interpreter refuses keys that are not strings itself from 3.9 on.
inline bool keyword_names_are_strings(PyObject* kwnames) noexcept {
#if PELM_PY_AT_LEAST(3, 8) && !PELM_PY_AT_LEAST(3, 9)
    for (Py_ssize_t i = 0; kwnames != nullptr && i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, i))) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
    }
#else
    (void)kwnames;
#endif
    return true;
}

#if !PELM_PY_AT_LEAST(3, 9)
// The plain call protocol (a tuple and a dict of keywords) turned into a call
// of `Entry` with a vector.  3.7 has no PyVectorcall_Call; 3.8's passes the
// keyword values on borrowed from the dict.  Here they are held for the
// duration of the call: the dict belongs to the caller, and the callee may
// run code that changes it (a keyword name's __eq__, say).
template <vectorcall_t Entry>
PyObject* call_entry_with_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) noexcept {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        return Entry(callable, positional, static_cast<size_t>(nargs), nullptr);
    }
    Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    PyObject* kwnames = PyTuple_New(nkw);
    if (kwnames == nullptr) {
        return nullptr;
    }
    PyObject** stack = static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(nargs + nkw)));
    if (stack == nullptr) {
        Py_DECREF(kwnames);
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(positional[i]);
        stack[i] = positional[i];
    }
    Py_ssize_t pos = 0;
    Py_ssize_t filled = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool keys_are_strings = true;
    while (filled < nkw && PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            keys_are_strings = false;
            break;
        }
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, filled, key);
        Py_INCREF(value);
        stack[nargs + filled] = value;
        ++filled;
    }
    PyObject* result = nullptr;
    if (!keys_are_strings) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    } else {
        result = Entry(callable, stack, static_cast<size_t>(nargs), kwnames);
    }
    for (Py_ssize_t i = 0; i < nargs + filled; ++i) {
        Py_DECREF(stack[i]);
    }
    PyMem_Free(stack);
    Py_DECREF(kwnames);
    return result;
}
#endif

// The call slot (tp_call) of a type whose instances are called by `Entry`.
template <vectorcall_t Entry>
inline ternaryfunc call_slot_for() noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    return PyVectorcall_Call;
#else
    return call_entry_with_tuple<Entry>;
#endif
}

// --- objects

// Attribute lookup that reports absence without raising: 1 found (new
// reference in *result), 0 absent (AttributeError or a subclass was raised
// and cleared), -1 another error.
inline int lookup_optional_attr(PyObject* obj, PyObject* name, PyObject** result) noexcept {
#if PELM_PY_AT_LEAST(3, 13)
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

inline PyInterpreterState* current_interpreter() noexcept {
#if PELM_PY_AT_LEAST(3, 9)
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// Makes a str's characters readable by the macros of the canonical form
// (before 3.12 a str could still be in the legacy form).  False on error.
inline bool ready_text(PyObject* text) noexcept {
#if PELM_PY_AT_LEAST(3, 12)
    (void)text;
    return true;
#else
    return PyUnicode_READY(text) == 0;
#endif
}

// The dictionary of a class (new reference): static builtin types keep
// theirs elsewhere from 3.12 on.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PELM_PY_AT_LEAST(3, 12)
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// A code object without byte code, whose flags read as given.  3.8 added
// positional-only arguments, 3.11 the qualified name and the exception
// table, 3.12 renamed the constructor as unstable API.
inline PyObject* new_code(int argcount, int flags, PyObject* varnames, PyObject* filename, PyObject* name,
                          PyObject* qualname, int firstlineno, PyObject* empty_tuple, PyObject* empty_bytes) noexcept {
    const int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
#if PELM_PY_AT_LEAST(3, 12)
    PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                                            empty_tuple, varnames, empty_tuple, empty_tuple, filename,
                                                            name, qualname, firstlineno, empty_bytes, empty_bytes);
#elif PELM_PY_AT_LEAST(3, 11)
    PyCodeObject* code = PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                                   empty_tuple, varnames, empty_tuple, empty_tuple, filename, name,
                                                   qualname, firstlineno, empty_bytes, empty_bytes);
#elif PELM_PY_AT_LEAST(3, 8)
    (void)qualname;
    PyCodeObject* code =
        PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
                                  empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes);
#else
    (void)qualname;
    PyCodeObject* code = PyCode_New(argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
                                    empty_tuple, empty_tuple, filename, name, firstlineno, empty_bytes);
#endif
#if !PELM_PY_AT_LEAST(3, 11)
    // The constructor adds CO_NOFREE by itself; these code objects never
    // run, and their flags are to read as given.
    if (code != nullptr) {
        code->co_flags = flags;
    }
#endif
    return reinterpret_cast<PyObject*>(code);
}

// --- dictionary versions, by which a cached global is known to hold still

#if PELM_PY_AT_LEAST(3, 12)
// From 3.12 on, version tags are no longer offered to extensions; a dict
// watcher counts every change of the watched dictionaries in `Counter()`.
template <uint64_t& (*Counter)()>
int count_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    ++Counter();
    return 0;
}
#endif

// Starts tracking the version of `dict`; `watcher` is the id of the
// watcher, made at the first call.  False with an error pending.
template <uint64_t& (*Counter)()>
bool watch_dict(int& watcher, PyObject* dict) noexcept {
#if PELM_PY_AT_LEAST(3, 12)
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(count_dict_change<Counter>);
        if (watcher < 0) {
            return false;
        }
    }
    ++Counter();  // a new dictionary invalidates every cached value
    return PyDict_Watch(watcher, dict) == 0;
#else
    (void)watcher;
    (void)dict;
    return true;
#endif
}

// The version of a watched `dict`: it changes whenever the dict changes.
template <uint64_t& (*Counter)()>
uint64_t dict_version(PyObject* dict) noexcept {
#if PELM_PY_AT_LEAST(3, 12)
    (void)dict;
    return Counter();
#else
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// --- the pending exception

// The pending exception, set aside and put back unchanged: 3.12 replaced the
// (type, value, traceback) triple by one object.
class PendingError {
public:
    PendingError() noexcept {
#if PELM_PY_AT_LEAST(3, 12)
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    // Makes it pending again.
    void restore() noexcept {
#if PELM_PY_AT_LEAST(3, 12)
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
#endif
    }
    // Drops it (another error has taken its place).
    ~PendingError() {
#if PELM_PY_AT_LEAST(3, 12)
        Py_XDECREF(exc_);
#else
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
#endif
    }

private:
#if PELM_PY_AT_LEAST(3, 12)
    PyObject* exc_ = nullptr;
#else
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace compat
}  // namespace pelm

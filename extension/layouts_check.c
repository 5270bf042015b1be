/* The layouts of layouts.h, checked at build time against the interpreter's own internal headers.

   Compiled as a part of the build (CMakeLists.txt) for 3.11 to 3.13 when the
   interpreter's internal headers are installed: a size or an offset that
   differs from the interpreter's stops the build.  Nothing of it goes into
   the module. */
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

#include <stddef.h>

#include "layouts.h"

#if !PELM_LAYOUTS
#error "layouts_check.c is for the versions whose layouts layouts.h writes out"
#endif

#define SAME_FIELD(ours, field, theirs, their_field)                                 \
    _Static_assert(offsetof(ours, field) == offsetof(theirs, their_field),          \
                   #ours "." #field " is not at the offset of " #theirs "." #their_field)

SAME_FIELD(pelm_keys_head, refcnt, PyDictKeysObject, dk_refcnt);
SAME_FIELD(pelm_keys_head, log2_size, PyDictKeysObject, dk_log2_size);
SAME_FIELD(pelm_keys_head, log2_index_bytes, PyDictKeysObject, dk_log2_index_bytes);
SAME_FIELD(pelm_keys_head, kind, PyDictKeysObject, dk_kind);
SAME_FIELD(pelm_keys_head, version, PyDictKeysObject, dk_version);
SAME_FIELD(pelm_keys_head, usable, PyDictKeysObject, dk_usable);
SAME_FIELD(pelm_keys_head, nentries, PyDictKeysObject, dk_nentries);
_Static_assert(sizeof(pelm_keys_head) == offsetof(PyDictKeysObject, dk_indices),
               "the indices of a table of names do not follow pelm_keys_head");

SAME_FIELD(pelm_keys_entry, key, PyDictUnicodeEntry, me_key);
SAME_FIELD(pelm_keys_entry, value, PyDictUnicodeEntry, me_value);
_Static_assert(sizeof(pelm_keys_entry) == sizeof(PyDictUnicodeEntry), "pelm_keys_entry is not PyDictUnicodeEntry");

_Static_assert(PELM_SPLIT_KEYS_KIND == DICT_KEYS_SPLIT, "PELM_SPLIT_KEYS_KIND is not DICT_KEYS_SPLIT");

/* Before the object's head: the garbage collector's (two pointers), then,
   nearer the object... */
_Static_assert(sizeof(PyGC_Head) == 2 * sizeof(PyObject *), "the garbage collector's head is not two pointers");
#if PY_VERSION_HEX >= 0x030D0000
_Static_assert(PELM_MANAGED_DICT_SLOT * (Py_ssize_t)sizeof(PyObject *) == MANAGED_DICT_OFFSET,
               "PELM_MANAGED_DICT_SLOT is not MANAGED_DICT_OFFSET");
#elif PY_VERSION_HEX >= 0x030C0000
/* ...the weak references and the dictionary or values (3.12 names only the
   first; _PyObject_DictOrValuesPointer reads the slot after it)... */
_Static_assert((PELM_MANAGED_DICT_SLOT - 1) * (Py_ssize_t)sizeof(PyObject *) == MANAGED_WEAKREF_OFFSET,
               "PELM_MANAGED_DICT_SLOT is not the slot after MANAGED_WEAKREF_OFFSET");
#else
/* ...the values and the dictionary, in the two slots before the garbage
   collector's head (3.11 names neither). */
_Static_assert(PELM_MANAGED_DICT_SLOT == -(Py_ssize_t)(sizeof(PyGC_Head) / sizeof(PyObject *)) - 1,
               "PELM_MANAGED_DICT_SLOT is not the slot before the garbage collector's head");
_Static_assert(PELM_VALUES_SLOT == PELM_MANAGED_DICT_SLOT - 1, "PELM_VALUES_SLOT is not the slot before the dict's");
_Static_assert(offsetof(PyDictValues, values) == 0, "PyDictValues does not start with its values");
#endif

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
_Static_assert(sizeof(PyDictOrValues) == sizeof(PyObject *), "PyDictOrValues is not one pointer");
_Static_assert(offsetof(PyDictValues, values) == 0, "PyDictValues does not start with its values");
#endif

#if PY_VERSION_HEX >= 0x030D0000
SAME_FIELD(pelm_inline_values, capacity, PyDictValues, capacity);
SAME_FIELD(pelm_inline_values, size, PyDictValues, size);
SAME_FIELD(pelm_inline_values, embedded, PyDictValues, embedded);
SAME_FIELD(pelm_inline_values, valid, PyDictValues, valid);
SAME_FIELD(pelm_inline_values, values, PyDictValues, values);
_Static_assert(sizeof(PyManagedDictPointer) == sizeof(PyObject *), "PyManagedDictPointer is not one pointer");
#endif

/* ISO C wants a translation unit to declare something. */
int pelm_layouts_checked(void);
int pelm_layouts_checked(void) { return 1; }

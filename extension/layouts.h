/* The interpreter's own layouts that the module reads (CPython 3.11 to 3.13), with named offsets.

   From 3.11 on, an instance of a class keeps its attributes in the object,
   in the order of a table of names that the class's instances share, until
   something asks for its dictionary (compat.hpp says why the module reads
   them there).  The layouts of that table and of where the object keeps the
   values are the interpreter's internal ones (Include/internal): they are
   written out here, and nowhere else, in C that both the module and
   layouts_check.c compile.  That check compiles them beside the internal
   headers of the interpreter the module is built for and fails the build
   when a size or an offset differs; at import, the module tries them once on
   a probe object and takes the generic lookups if any answer differs
   (layout_probe.cpp).  Included after Python.h. */
#ifndef PELM_LAYOUTS_H
#define PELM_LAYOUTS_H

#include <stdint.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    !defined(PELM_GENERIC_LOOKUPS)
#define PELM_LAYOUTS 1

/* The head of a table of names (PyDictKeysObject); its indices follow it,
   then the entries. */
typedef struct {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
} pelm_keys_head;

/* One entry of a table of str keys (PyDictUnicodeEntry). */
typedef struct {
    PyObject *key;
    PyObject *value;
} pelm_keys_entry;

/* The kind of a table shared by a class's instances (DICT_KEYS_SPLIT). */
#define PELM_SPLIT_KEYS_KIND 2

/* Where an instance of a class with a managed dictionary keeps it, counted
   in pointers from the object's head (before it): the dictionary pointer
   (3.11, 3.13), or the dictionary or the values' address less 1 (3.12). */
#define PELM_MANAGED_DICT_SLOT (-3)

#if PY_VERSION_HEX < 0x030C0000
/* 3.11: the pointer to the values, beside the dictionary's. */
#define PELM_VALUES_SLOT (-4)
#endif

#if PY_VERSION_HEX >= 0x030D0000
/* 3.13: the values kept in the object (PyDictValues), right after its head. */
typedef struct {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject *values[1];
} pelm_inline_values;
#define PELM_INLINE_VALUES_OFFSET ((Py_ssize_t)sizeof(PyObject))
#endif

#else
#define PELM_LAYOUTS 0
#endif

#endif /* PELM_LAYOUTS_H */

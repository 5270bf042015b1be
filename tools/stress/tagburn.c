/* Type version tags used up on purpose, for version_tags.py: a scratch type
   is changed and given a new tag until the interpreter's counter reaches a
   chosen value. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *name;  /* the attribute looked up to give a type a tag */

/* Gives `type` a tag if the interpreter can: 1 if it has a valid one. */
static int assign(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Type_AssignVersionTag(type);
#else
    (void)_PyType_Lookup(type, name);
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

/* tag(type) -> (tp_version_tag, whether the type's flag calls it valid) */
static PyObject *tag(PyObject *self, PyObject *arg) {
    (void)self;
    if (!PyType_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "a type");
        return NULL;
    }
    PyTypeObject *type = (PyTypeObject *)arg;
    return Py_BuildValue("(kO)", (unsigned long)type->tp_version_tag,
                         PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? Py_True : Py_False);
}

/* burn(scratch, last, then) -> how many tags were used: changes `scratch`
   and gives it a tag until its tag is `last`, or until no tag is to be had;
   then gives a tag to the type `then` at once, before any Python code can
   take the next one. */
static PyObject *burn(PyObject *self, PyObject *args) {
    (void)self;
    PyObject *scratch;
    PyObject *then;
    unsigned long last;
    if (!PyArg_ParseTuple(args, "O!kO!", &PyType_Type, &scratch, &last, &PyType_Type, &then)) {
        return NULL;
    }
    PyTypeObject *type = (PyTypeObject *)scratch;
    /* Before 3.12 a tag comes with a lookup: with the name in the scratch
       type's own dict, each one ends at the first dict of the MRO, and the
       burn takes about half the time. */
    if (PY_VERSION_HEX < 0x030C0000 && PyObject_SetAttr(scratch, name, Py_None) < 0) {
        return NULL;
    }
    unsigned long long used = 0;
    while (type->tp_version_tag != last) {
        PyType_Modified(type);
        /* Before 3.12 the wrap-around itself leaves the type without a
           valid tag once; from 3.12 on the tags are gone for good. */
        if (!assign(type) && PY_VERSION_HEX >= 0x030C0000) {
            break;
        }
        ++used;
    }
    assign((PyTypeObject *)then);
    return PyLong_FromUnsignedLongLong(used);
}

static PyMethodDef methods[] = {
    {"tag", tag, METH_O, NULL},
    {"burn", burn, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_tagburn", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__tagburn(void) {
    name = PyUnicode_InternFromString("_tagburn_probe");
    if (name == NULL) {
        return NULL;
    }
    return PyModule_Create(&module);
}

/* The C floor of each benchmark case, and a call loop that callgrind counts.
 *
 * A floor makes the framework calls of its case and nothing else, from C:
 * every host operation is looked up once, when the floor is made (a bound
 * method is taken apart into its function and instance, so that a call is
 * the function's own vector call with the instance in front), the request and
 * the run result (exact dicts) are read and written with dict operations,
 * and what does not depend on the call (the script path, the run request,
 * the refusal message) is prepared.  No host written in C can need less.
 *
 * Built by cfloor.py for the running interpreter, into a temporary directory.
 * count() runs a call loop with callgrind collecting (when the process runs
 * under callgrind; a no-op otherwise) and dumps the counts under a label.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define HAVE_CALLGRIND 1
#endif
#endif
#ifndef HAVE_CALLGRIND
#define HAVE_CALLGRIND 0
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label) ((void)(label))
#endif

/* A vector call with a spare slot before args[0], made as any C caller
 * makes it (the call loop of count(), the exception class). */
static PyObject *vcall(PyObject *callable, PyObject **args, Py_ssize_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, (size_t)nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, (size_t)nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#else
    return _PyObject_FastCall(callable, args, nargs);
#endif
}

/* A call of a host operation: a Python function is called through its own
 * vector entry, as the module calls it, without the generic call's checks
 * around it (on 3.13 PyObject_Vectorcall is out of line and checks the
 * result); anything else as any C caller calls it. */
static PyObject *op_vcall(PyObject *callable, PyObject **args, Py_ssize_t nargs) {
    if (PyFunction_Check(callable)) {
#if PY_VERSION_HEX >= 0x03090000
        return PyVectorcall_Function(callable)(callable, args, (size_t)nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#elif PY_VERSION_HEX >= 0x03080000
        return _PyVectorcall_Function(callable)(callable, args, (size_t)nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
#else
        return _PyFunction_FastCallKeywords(callable, args, nargs, NULL);
#endif
    }
    return vcall(callable, args, nargs);
}

/* A host operation: the function and the instance it is called with (or
 * none, for a callable that binds nothing). */
typedef struct {
    PyObject *func;
    PyObject *self;
} Op;

static int op_init(Op *op, PyObject *bound) {
    if (PyMethod_Check(bound)) {
        op->func = PyMethod_GET_FUNCTION(bound);
        op->self = PyMethod_GET_SELF(bound);
    } else {
        op->func = bound;
        op->self = NULL;
    }
    Py_INCREF(op->func);
    Py_XINCREF(op->self);
    return 0;
}

static void op_clear(Op *op) {
    Py_CLEAR(op->func);
    Py_CLEAR(op->self);
}

/* op(a[0], ..., a[n-1]), n <= 3. */
static PyObject *op_call(const Op *op, PyObject *a0, PyObject *a1, PyObject *a2, Py_ssize_t n) {
    PyObject *stack[5] = {NULL, op->self, a0, a1, a2};
    if (op->self != NULL) {
        return op_vcall(op->func, stack + 1, n + 1);
    }
    return op_vcall(op->func, stack + 2, n);
}

enum { KIND_DISPATCH, KIND_DELEGATION, KIND_REFUSAL };
enum { OP_CAN, OP_ACTIVATE, OP_DELETE, OP_CREATE, OP_WRITE, OP_RUN, OP_SPLIT, OP_INHERITED, OP_COUNT };

typedef struct {
    PyObject_HEAD
#if PY_VERSION_HEX >= 0x03080000
    vectorcallfunc vectorcall;
#endif
    int kind;
    Op ops[OP_COUNT];
    PyObject *path;        /* the script path */
    PyObject *run_params;  /* the run request */
    PyObject *empty;       /* the default of params.get("params", {}) */
    PyObject *exc_class;   /* the refusal's exception class and message */
    PyObject *message;
} Floor;

static PyObject *k_wrapper, *k_method, *k_params, *k_stdout, *k_stderr;

static PyObject *dict_get(PyObject *dict, PyObject *key, PyObject *dflt) {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (value == NULL) {
        if (PyErr_Occurred()) {
            return NULL;
        }
        value = dflt;
    }
    Py_INCREF(value);
    return value;
}

static int write_script(Floor *f, PyObject *script) {
    PyObject *r;
    if (PyList_CheckExact(script)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(script); ++i) {
            r = op_call(&f->ops[OP_WRITE], f->path, PyList_GET_ITEM(script, i), NULL, 2);
            if (r == NULL) {
                return -1;
            }
            Py_DECREF(r);
        }
        return 0;
    }
    PyObject *it = PyObject_GetIter(script), *line;
    if (it == NULL) {
        return -1;
    }
    while ((line = PyIter_Next(it)) != NULL) {
        r = op_call(&f->ops[OP_WRITE], f->path, line, NULL, 2);
        Py_DECREF(line);
        if (r == NULL) {
            Py_DECREF(it);
            return -1;
        }
        Py_DECREF(r);
    }
    Py_DECREF(it);
    return PyErr_Occurred() ? -1 : 0;
}

/* info[std] = split(info[std]) if info.get(std) else [] */
static int split_output(Floor *f, PyObject *info, PyObject *std) {
    PyObject *value = PyDict_GetItemWithError(info, std), *lines;
    if (value == NULL && PyErr_Occurred()) {
        return -1;
    }
    int present = value != NULL ? PyObject_IsTrue(value) : 0;
    if (present < 0) {
        return -1;
    }
    if (present) {
        Py_INCREF(value);
        lines = op_call(&f->ops[OP_SPLIT], value, NULL, NULL, 1);
        Py_DECREF(value);
    } else {
        lines = PyList_New(0);
    }
    if (lines == NULL) {
        return -1;
    }
    int rc = PyDict_SetItem(info, std, lines);
    Py_DECREF(lines);
    return rc;
}

/* The request's reads: wrapper, method, params; the answer of can(method). */
static PyObject *ask(Floor *f, PyObject *params, PyObject **wrapper, PyObject **raw) {
    *wrapper = *raw = NULL;
    if (!PyDict_CheckExact(params)) {
        PyErr_SetString(PyExc_TypeError, "the C floor takes exact dicts");
        return NULL;
    }
    PyObject *method = NULL, *answer = NULL;
    if ((*wrapper = dict_get(params, k_wrapper, Py_None)) == NULL ||
        (method = dict_get(params, k_method, Py_None)) == NULL ||
        (*raw = dict_get(params, k_params, f->empty)) == NULL) {
        goto done;
    }
    answer = op_call(&f->ops[OP_CAN], method, NULL, NULL, 1);
done:
    Py_XDECREF(method);
    if (answer == NULL) {
        Py_CLEAR(*wrapper);
        Py_CLEAR(*raw);
    }
    return answer;
}

static PyObject *dispatch(Floor *f, PyObject *params) {
    PyObject *wrapper, *raw, *script = NULL, *info = NULL, *r, *result = NULL;
    PyObject *answer = ask(f, params, &wrapper, &raw);
    if (answer == NULL) {
        return NULL;
    }
    int can = PyObject_IsTrue(answer);
    if (can <= 0) {
        if (can == 0) {
            PyErr_SetString(PyExc_RuntimeError, "the dispatch floor expects a true can()");
        }
        goto done;
    }
    if ((script = op_call(&f->ops[OP_ACTIVATE], answer, wrapper, raw, 3)) == NULL) {
        goto done;
    }
    if ((r = op_call(&f->ops[OP_DELETE], f->path, NULL, NULL, 1)) == NULL) {
        goto done;
    }
    Py_DECREF(r);
    if ((r = op_call(&f->ops[OP_CREATE], f->path, NULL, NULL, 1)) == NULL) {
        goto done;
    }
    Py_DECREF(r);
    if (write_script(f, script) < 0) {
        goto done;
    }
    if ((info = op_call(&f->ops[OP_RUN], f->run_params, NULL, NULL, 1)) == NULL) {
        goto done;
    }
    if (!PyDict_CheckExact(info)) {
        PyErr_SetString(PyExc_TypeError, "the C floor takes exact dicts");
        goto done;
    }
    if (split_output(f, info, k_stdout) < 0 || split_output(f, info, k_stderr) < 0) {
        goto done;
    }
    if ((result = PyList_New(1)) != NULL) {
        PyList_SET_ITEM(result, 0, info);
        info = NULL;
    }
done:
    Py_XDECREF(info);
    Py_XDECREF(script);
    Py_DECREF(answer);
    Py_DECREF(wrapper);
    Py_DECREF(raw);
    return result;
}

static PyObject *delegation(Floor *f, PyObject *params) {
    if (!PyDict_CheckExact(params)) {
        PyErr_SetString(PyExc_TypeError, "the C floor takes exact dicts");
        return NULL;
    }
    PyObject *wrapper = dict_get(params, k_wrapper, Py_None);
    if (wrapper == NULL) {
        return NULL;
    }
    Py_DECREF(wrapper);
    return op_call(&f->ops[OP_INHERITED], params, NULL, NULL, 1);
}

static PyObject *refusal(Floor *f, PyObject *params) {
    PyObject *wrapper, *raw;
    PyObject *answer = ask(f, params, &wrapper, &raw);
    if (answer == NULL) {
        return NULL;
    }
    Py_DECREF(wrapper);
    Py_DECREF(raw);
    int can = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (can != 0) {
        if (can > 0) {
            PyErr_SetString(PyExc_RuntimeError, "the refusal floor expects a false can()");
        }
        return NULL;
    }
    PyObject *stack[2] = {NULL, f->message};
    PyObject *exc = vcall(f->exc_class, stack + 1, 1);
    if (exc != NULL) {
        PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
        Py_DECREF(exc);
    }
    return NULL;
}

static PyObject *floor_call1(Floor *f, PyObject *params) {
    switch (f->kind) {
    case KIND_DISPATCH:
        return dispatch(f, params);
    case KIND_DELEGATION:
        return delegation(f, params);
    default:
        return refusal(f, params);
    }
}

#if PY_VERSION_HEX >= 0x03080000
static PyObject *floor_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || kwnames != NULL) {
        PyErr_SetString(PyExc_TypeError, "a floor takes one argument");
        return NULL;
    }
    return floor_call1((Floor *)self, args[0]);
}
#endif

static PyObject *floor_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 1 || (kwargs != NULL && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "a floor takes one argument");
        return NULL;
    }
    return floor_call1((Floor *)self, PyTuple_GET_ITEM(args, 0));
}

static void floor_dealloc(PyObject *self) {
    Floor *f = (Floor *)self;
    for (int i = 0; i < OP_COUNT; ++i) {
        op_clear(&f->ops[i]);
    }
    Py_XDECREF(f->path);
    Py_XDECREF(f->run_params);
    Py_XDECREF(f->empty);
    Py_XDECREF(f->exc_class);
    Py_XDECREF(f->message);
    PyObject_Free(self);
}

static PyTypeObject FloorType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    "_cfloor.Floor",        /* tp_name */
    sizeof(Floor),          /* tp_basicsize */
};

static Floor *new_floor(int kind) {
    Floor *f = PyObject_New(Floor, &FloorType);
    if (f == NULL) {
        return NULL;
    }
#if PY_VERSION_HEX >= 0x03080000
    f->vectorcall = floor_vectorcall;
#endif
    f->kind = kind;
    for (int i = 0; i < OP_COUNT; ++i) {
        f->ops[i].func = f->ops[i].self = NULL;
    }
    f->path = f->run_params = f->empty = f->exc_class = f->message = NULL;
    return f;
}

static PyObject *hold(PyObject *obj) {
    Py_XINCREF(obj);
    return obj;
}

/* dispatch(can, activate_can, delete_file, create_file, write_to_file, run, split, path, run_params, empty) */
static PyObject *make_dispatch(PyObject *module, PyObject *args) {
    PyObject *o[OP_SPLIT + 1], *path, *run_params, *empty;
    (void)module;
    if (!PyArg_ParseTuple(args, "OOOOOOOOO!O!", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &path,
                          &PyDict_Type, &run_params, &PyDict_Type, &empty)) {
        return NULL;
    }
    Floor *f = new_floor(KIND_DISPATCH);
    if (f == NULL) {
        return NULL;
    }
    for (int i = 0; i <= OP_SPLIT; ++i) {
        op_init(&f->ops[i], o[i]);
    }
    f->path = hold(path);
    f->run_params = hold(run_params);
    f->empty = hold(empty);
    return (PyObject *)f;
}

/* delegation(inherited) */
static PyObject *make_delegation(PyObject *module, PyObject *inherited) {
    (void)module;
    Floor *f = new_floor(KIND_DELEGATION);
    if (f != NULL) {
        op_init(&f->ops[OP_INHERITED], inherited);
    }
    return (PyObject *)f;
}

/* refusal(can, empty, exception_class, message) */
static PyObject *make_refusal(PyObject *module, PyObject *args) {
    PyObject *can, *empty, *exc_class, *message;
    (void)module;
    if (!PyArg_ParseTuple(args, "OO!OU", &can, &PyDict_Type, &empty, &exc_class, &message)) {
        return NULL;
    }
    Floor *f = new_floor(KIND_REFUSAL);
    if (f == NULL) {
        return NULL;
    }
    op_init(&f->ops[OP_CAN], can);
    f->empty = hold(empty);
    f->exc_class = hold(exc_class);
    f->message = hold(message);
    return (PyObject *)f;
}

/* count(callable, arg, n, exc, label): n calls of callable(arg), an exception
 * of class exc (or None) swallowed, with callgrind collecting only meanwhile;
 * the counts are then dumped under `label`. */
static PyObject *count(PyObject *module, PyObject *args) {
    PyObject *callable, *arg, *exc;
    Py_ssize_t n;
    const char *label;
    (void)module;
    if (!PyArg_ParseTuple(args, "OOnOs", &callable, &arg, &n, &exc, &label)) {
        return NULL;
    }
    PyObject *stack[2] = {NULL, arg};
    int failed = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *r = vcall(callable, stack + 1, 1);
        if (r != NULL) {
            Py_DECREF(r);
        } else if (exc != Py_None && PyErr_ExceptionMatches(exc)) {
            PyErr_Clear();
        } else {
            failed = 1;
            break;
        }
    }
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(label);
    if (failed) {
        return NULL;
    }
    Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"dispatch", make_dispatch, METH_VARARGS, "The floor of a dispatched call."},
    {"delegation", make_delegation, METH_O, "The floor of a delegated call."},
    {"refusal", make_refusal, METH_VARARGS, "The floor of a refused call."},
    {"count", count, METH_VARARGS, "n calls, counted by callgrind."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_cfloor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__cfloor(void) {
    FloorType.tp_dealloc = floor_dealloc;
    FloorType.tp_call = floor_call;
    FloorType.tp_flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x03080000
    FloorType.tp_vectorcall_offset = offsetof(Floor, vectorcall);
#if PY_VERSION_HEX >= 0x03090000
    FloorType.tp_flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#else
    FloorType.tp_flags |= _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
#endif
    if (PyType_Ready(&FloorType) < 0) {
        return NULL;
    }
    if ((k_wrapper = PyUnicode_InternFromString("wrapper")) == NULL ||
        (k_method = PyUnicode_InternFromString("method")) == NULL ||
        (k_params = PyUnicode_InternFromString("params")) == NULL ||
        (k_stdout = PyUnicode_InternFromString("stdout")) == NULL ||
        (k_stderr = PyUnicode_InternFromString("stderr")) == NULL) {
        return NULL;
    }
    PyObject *m = PyModule_Create(&module_def);
    if (m != NULL && PyModule_AddIntConstant(m, "HAVE_CALLGRIND", HAVE_CALLGRIND) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}

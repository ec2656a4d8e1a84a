/* noop.c: a C builtin that accepts any arguments and does nothing. Calling it
   is the floor of the Build workload: the cost of a fast C call from Python
   with the same arguments as a builder, and no work. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject* noop(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
  (void)self;
  (void)args;
  (void)nargsf;
  (void)kwnames;
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL | METH_KEYWORDS,
     "noop(*args, **kwargs)\n--\n\nDoes nothing and returns None."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_benchnoop", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__benchnoop(void) { return PyModule_Create(&module); }

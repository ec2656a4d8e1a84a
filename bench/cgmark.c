/* cgmark.c: marks around the operations whose instructions callgrind counts
   (icounts.py). start() zeroes the counters and turns collection on; stop(label)
   turns it off and writes the counts so far to a file named for the label.
   Outside valgrind both do nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject* start(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  Py_RETURN_NONE;
}

static PyObject* stop(PyObject* self, PyObject* label) {
  (void)self;
  CALLGRIND_TOGGLE_COLLECT;
  const char* text = PyUnicode_AsUTF8(label);
  if (text == NULL) return NULL;
  CALLGRIND_DUMP_STATS_AT(text);
  Py_RETURN_NONE;
}

static PyObject* running(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

static PyMethodDef methods[] = {
    {"start", start, METH_NOARGS, "start()\n--\n\nZeroes the counts and starts collecting."},
    {"stop", stop, METH_O, "stop(label)\n--\n\nStops collecting and writes the counts."},
    {"running", running, METH_NOARGS, "running()\n--\n\nWhether valgrind runs this process."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_benchcgmark", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__benchcgmark(void) { return PyModule_Create(&module); }

/* columns_c.c: the columns row's program (total = price * quantity - off)
   written by hand in C, over the same records as columns (a dict of three
   lists) and as dicts. Each record's result is built as evaluate_many builds
   it (a tuple of one int, in a list), so the ratio of the two is the floor
   under the ratio of the columns row: the part of a record's time that does
   not depend on how its values come in. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *k_price, *k_quantity, *k_off;

static PyObject *result(long price, long quantity, long off) {
  PyObject *total = PyLong_FromLong(price * quantity - off);
  if (total == NULL) return NULL;
  PyObject *t = PyTuple_New(1);
  if (t == NULL) {
    Py_DECREF(total);
    return NULL;
  }
  PyTuple_SET_ITEM(t, 0, total);
  PyObject_GC_UnTrack(t); /* an int only, as a prepared program's */
  return t;
}

static PyObject *fail(PyObject *out) {
  Py_DECREF(out);
  return NULL;
}

static PyObject *columns(PyObject *self, PyObject *columns) {
  (void)self;
  if (!PyDict_Check(columns)) return PyErr_Format(PyExc_TypeError, "columns must be a dict");
  PyObject *p = PyDict_GetItemWithError(columns, k_price);
  PyObject *q = PyDict_GetItemWithError(columns, k_quantity);
  PyObject *o = PyDict_GetItemWithError(columns, k_off);
  if (!p || !q || !o || !PyList_CheckExact(p) || !PyList_CheckExact(q) || !PyList_CheckExact(o) ||
      PyList_GET_SIZE(q) != PyList_GET_SIZE(p) || PyList_GET_SIZE(o) != PyList_GET_SIZE(p)) {
    return PyErr_Occurred() ? NULL : PyErr_Format(PyExc_ValueError, "three lists of one length");
  }
  const Py_ssize_t n = PyList_GET_SIZE(p);
  PyObject *out = PyList_New(n);
  if (out == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const long price = PyLong_AsLong(PyList_GET_ITEM(p, i));
    const long quantity = PyLong_AsLong(PyList_GET_ITEM(q, i));
    const long off = PyLong_AsLong(PyList_GET_ITEM(o, i));
    if (PyErr_Occurred()) return fail(out);
    PyObject *r = result(price, quantity, off);
    if (r == NULL) return fail(out);
    PyList_SET_ITEM(out, i, r);
  }
  return out;
}

static PyObject *records(PyObject *self, PyObject *records) {
  (void)self;
  if (!PyList_CheckExact(records)) return PyErr_Format(PyExc_TypeError, "records must be a list");
  const Py_ssize_t n = PyList_GET_SIZE(records);
  PyObject *out = PyList_New(n);
  if (out == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *d = PyList_GET_ITEM(records, i), *key, *value;
    if (!PyDict_Check(d)) {
      PyErr_SetString(PyExc_TypeError, "a record must be a dict");
      return fail(out);
    }
    Py_ssize_t pos = 0;
    long v[3] = {0, 0, 0};
    while (PyDict_Next(d, &pos, &key, &value)) {
      const int at = key == k_price ? 0 : key == k_quantity ? 1 : key == k_off ? 2 : -1;
      if (at >= 0) v[at] = PyLong_AsLong(value);
    }
    if (PyErr_Occurred()) return fail(out);
    PyObject *r = result(v[0], v[1], v[2]);
    if (r == NULL) return fail(out);
    PyList_SET_ITEM(out, i, r);
  }
  return out;
}

static PyMethodDef methods[] = {
    {"columns", columns, METH_O,
     "columns(c)\n--\n\nprice * quantity - off of each record of the columns c, as 1-tuples."},
    {"records", records, METH_O,
     "records(r)\n--\n\nprice * quantity - off of each record (a dict), as 1-tuples."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_benchcolumnsc", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__benchcolumnsc(void) {
  if ((k_price = PyUnicode_InternFromString("price")) == NULL ||
      (k_quantity = PyUnicode_InternFromString("quantity")) == NULL ||
      (k_off = PyUnicode_InternFromString("off")) == NULL) {
    return NULL;
  }
  return PyModule_Create(&module);
}

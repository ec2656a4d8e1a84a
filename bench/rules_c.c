/* rules_c.c: the Rules workload's checkout rules written by hand in C, run
   over a list of orders (dicts) as evaluate_many runs them. It does per order
   only what any evaluator inside CPython must still do through the C API,
   with no interpreting at all: read the order's items (PyDict_Next), call the
   two Python functions (the weight passed as the order's own int), read their
   results, and build the tuple of four results in a list. Its time is the
   floor under the Records rows: what a prepared program adds to it is the
   module's own work. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

enum { SUBTOTAL, ITEMS, WEIGHT, TIER, YEARS, EXPRESS, REGION, COUPON, ORDERS, CHARGEBACKS, N_INPUTS };
static const char *const INPUTS[N_INPUTS] = {"subtotal", "items",  "weight", "tier",   "years",
                                             "express",  "region", "coupon", "orders", "chargebacks"};
static PyObject *names[N_INPUTS];
static PyObject *s_gold, *s_silver, *s_domestic, *s_eu;

static int same_text(PyObject *a, PyObject *b) {
  return a == b || (PyUnicode_Check(a) && PyUnicode_Compare(a, b) == 0);
}

/* The order's value of each input, borrowed; 0 with an error set when one is
   missing. Keys are most often the interned names, in INPUTS order. */
static int read_order(PyObject *order, PyObject *v[N_INPUTS]) {
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  for (int j = 0; j < N_INPUTS; ++j) v[j] = NULL;
  if (!PyDict_Check(order)) {
    PyErr_SetString(PyExc_TypeError, "an order must be a dict");
    return 0;
  }
  while (PyDict_Next(order, &pos, &key, &value)) {
    if (k < N_INPUTS && key == names[k]) {
      v[k] = value;
    } else {
      for (int j = 0; j < N_INPUTS; ++j) {
        if (same_text(key, names[j])) {
          v[j] = value;
          break;
        }
      }
    }
    ++k;
  }
  for (int j = 0; j < N_INPUTS; ++j) {
    if (v[j] == NULL) {
      PyErr_Format(PyExc_KeyError, "%s", INPUTS[j]);
      return 0;
    }
  }
  return 1;
}

/* f(arg) as a C long; -1 with an error set when it fails. */
static long call_long(PyObject *f, PyObject *arg) {
  PyObject *r = PyObject_CallOneArg(f, arg);
  if (r == NULL) return -1;
  long x = PyLong_AsLong(r);
  Py_DECREF(r);
  return x;
}

static PyObject *results(long total, long discount, long shipping, int review) {
  PyObject *t = PyTuple_New(4);
  if (t == NULL) return NULL;
  PyObject *items[3] = {PyLong_FromLong(total), PyLong_FromLong(discount), PyLong_FromLong(shipping)};
  for (int i = 0; i < 3; ++i) {
    if (items[i] == NULL) {
      for (int j = 0; j < 3; ++j) Py_XDECREF(items[j]);
      Py_DECREF(t);
      return NULL;
    }
    PyTuple_SET_ITEM(t, i, items[i]);
  }
  PyTuple_SET_ITEM(t, 3, PyBool_FromLong(review));
  PyObject_GC_UnTrack(t); /* ints and a bool only, as a prepared program's */
  return t;
}

static PyObject *one_order(PyObject *order, PyObject *carrier_fee, PyObject *tax_rate) {
  PyObject *v[N_INPUTS];
  if (!read_order(order, v)) return NULL;
  const long subtotal = PyLong_AsLong(v[SUBTOTAL]), items = PyLong_AsLong(v[ITEMS]);
  const long years = PyLong_AsLong(v[YEARS]), coupon = PyLong_AsLong(v[COUPON]);
  const long orders = PyLong_AsLong(v[ORDERS]), chargebacks = PyLong_AsLong(v[CHARGEBACKS]);
  if (PyErr_Occurred()) return NULL;
  const int express = v[EXPRESS] == Py_True;
  long pct = (same_text(v[TIER], s_gold) ? 10 : same_text(v[TIER], s_silver) ? 5 : 0) +
             (years > 4 ? 3 : 0) + (items > 9 ? 4 : 0) + coupon;
  if (pct > 15) pct = 15;
  const long discount = subtotal * pct / 100, net = subtotal - discount;
  const long fee = call_long(carrier_fee, v[WEIGHT]);
  if (fee == -1 && PyErr_Occurred()) return NULL;
  const long zone = same_text(v[REGION], s_domestic) ? 1 : same_text(v[REGION], s_eu) ? 2 : 4;
  long shipping = zone == 1 ? (net > 7500 ? 0 : fee) : fee * zone;
  if (express) shipping += 900 * zone;
  const long rate = call_long(tax_rate, v[REGION]);
  if (rate == -1 && PyErr_Occurred()) return NULL;
  const long tax = (net + shipping) * rate / 10000, total = net + shipping + tax;
  long risk = chargebacks * 30;
  if (orders < 2) risk += 20;
  if (zone != 1) risk += 10;
  if (total > 40000) risk += 25;
  if (express && orders < 2) risk += 15;
  return results(total, discount, shipping, risk > 45);
}

static PyObject *evaluate_many(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self;
  if (nargs != 3 || !PyList_CheckExact(args[0])) {
    PyErr_SetString(PyExc_TypeError, "evaluate_many(orders: list, carrier_fee, tax_rate)");
    return NULL;
  }
  PyObject *orders = args[0];
  const Py_ssize_t n = PyList_GET_SIZE(orders);
  PyObject *out = PyList_New(n);
  if (out == NULL) return NULL;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *r = one_order(PyList_GET_ITEM(orders, i), args[1], args[2]);
    if (r == NULL) {
      Py_DECREF(out);
      return NULL;
    }
    PyList_SET_ITEM(out, i, r);
  }
  return out;
}

static PyMethodDef methods[] = {
    {"evaluate_many", (PyCFunction)(void (*)(void))evaluate_many, METH_FASTCALL,
     "evaluate_many(orders, carrier_fee, tax_rate)\n--\n\n"
     "The four results of each order (a dict of the inputs), as a list of tuples."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "_benchrulesc", NULL, -1, methods,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit__benchrulesc(void) {
  for (int i = 0; i < N_INPUTS; ++i) {
    if ((names[i] = PyUnicode_InternFromString(INPUTS[i])) == NULL) return NULL;
  }
  if ((s_gold = PyUnicode_InternFromString("gold")) == NULL ||
      (s_silver = PyUnicode_InternFromString("silver")) == NULL ||
      (s_domestic = PyUnicode_InternFromString("domestic")) == NULL ||
      (s_eu = PyUnicode_InternFromString("eu")) == NULL) {
    return NULL;
  }
  return PyModule_Create(&module);
}

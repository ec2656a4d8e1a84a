// prepared.h: prepared programs: Tav.prepare, and the class of what it returns.
#pragma once

#include <Python.h>

namespace tavexec {

// Tav.prepare(stmts, results, *, max_steps=None, max_size=None, timeout=None).
PyObject* tav_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames);

}  // namespace tavexec

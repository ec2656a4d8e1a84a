// standard.h: the Tav methods that bind native functions: the standard
// functions (bind_standard), constant lookup tables (bind_table), and the
// table of the standard functions' shapes (standard_functions).
#pragma once

#include <Python.h>

namespace tavexec {

PyObject* tav_bind_standard(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames);
PyObject* tav_bind_table(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames);
PyObject* tav_standard_functions(PyObject* type, PyObject* unused);

}  // namespace tavexec

// arrow.h: Prepared.evaluate_arrow, a prepared program run over the rows of
// Arrow columns (any object that exports the Arrow PyCapsule interface), its
// results written as Arrow columns, and the class of what it returns.
#pragma once

#include <Python.h>

namespace tavexec {

inline constexpr const char* kEvaluateArrowDoc =
    "evaluate_arrow($self, data, *, faults='collect', types=None, threads=None, "
    "error_column='error')\n--\n\n"
    "The results of each row of Arrow columns (a table, a record batch, a stream of\n"
    "batches, or a DataFrame that exports them), as Arrow columns: one per result,\n"
    "then the error column (the fault's message where the row faulted).";

PyObject* prepared_evaluate_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                  PyObject* kwnames);

}  // namespace tavexec

// prepared.h: prepared programs: Tav.prepare, and the class of what it returns.
#pragma once

#include <Python.h>

#include <vector>

#include "tav/budget.h"
#include "tav/flat.h"
#include "tav/names.h"
#include "tav/tree.h"

namespace tavexec {

// Tav.prepare(stmts, results, *, max_steps=None, max_size=None, timeout=None).
PyObject* tav_prepare(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames);

// What other runners of a prepared program (the Arrow columns path) read of
// it. Valid while the prepared object lives and is not cleared.
struct PreparedParts {
  PyObject* tav;                                   // the interpreter (borrowed)
  const tav::StatementList* program;
  const tav::FlatProgram* flat;                    // null: the tree walker runs it
  const std::vector<tav::Identifier>* result_names;
  std::vector<tav::SlotHint>* result_hints;        // the walker's, by result
  const tav::NameSet* used;                        // the names a record may bind
  tav::Limits limits;
  bool calls;  // whether the program calls a function (it may be a Python one)
};
// The parts of `obj`, a Prepared (else a TypeError is raised and PyErrorSet thrown).
PreparedParts prepared_parts(PyObject* obj);

}  // namespace tavexec

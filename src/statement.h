// statement.h: the Python class Statement: its instance layout, making one,
// and reading the node of a Statement given as an argument. Its builders,
// method table and type definition are in statement.cpp.
#pragma once

#include <Python.h>

#include "blocks.h"
#include "classes.h"
#include "tav/tree.h"

namespace tavexec {

struct StatementObject {
  PyObject_HEAD
  tav::StatementPtr node;
};

template <class Make>
PyObject* new_statement(Make&& make) {
  return new_node_object<StatementObject>(ClassId::Statement, make);
}

// The node of a Statement, or the TypeError "'T' object cannot be converted
// to 'Statement'" (raised as PyErrorSet).
inline tav::StatementPtr statement_from_python(PyObject* obj) {
  return as_instance<StatementObject>(obj, ClassId::Statement, "Statement")->node;
}

}  // namespace tavexec

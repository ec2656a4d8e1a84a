// expr.h: the Python class Expr: its instance layout, making one, and reading
// the node of an Expr given as an argument. Its builders, method table and
// type definition are in expr.cpp.
#pragma once

#include <Python.h>

#include "binder.h"
#include "blocks.h"
#include "classes.h"
#include "tav/tree.h"

namespace tavexec {

// Objects hold their nodes through shared pointers: nodes are immutable, so a
// builder links the nodes of its operands instead of copying them.
struct ExprObject {
  PyObject_HEAD
  tav::ExprPtr node;
};

template <class Make>
PyObject* new_expr(Make&& make) {
  return new_node_object<ExprObject>(ClassId::Expr, make);
}

// The node of an Expr, or the TypeError "'T' object cannot be converted to
// 'Expr'" (raised as PyErrorSet).
inline tav::ExprPtr expr_from_python(PyObject* obj) {
  return as_instance<ExprObject>(obj, ClassId::Expr, "Expr")->node;
}

// The node of the Expr given as parameter `name`; its error names the parameter.
inline tav::ExprPtr expr_arg(const char* name, PyObject* obj) {
  if (Py_IS_TYPE(obj, class_type(ClassId::Expr))) [[likely]] {
    return reinterpret_cast<const ExprObject*>(obj)->node;
  }
  return convert_arg(name, [&] { return expr_from_python(obj); });
}

}  // namespace tavexec

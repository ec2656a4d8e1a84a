// expr.cpp: the Python class Expr: its builders (static methods that make
// expression trees), method table, type definition and dealloc slot.
#include <string_view>

#include "binder.h"
#include "boundary.h"
#include "convert.h"
#include "expr.h"
#include "messages.h"

namespace tavexec {
namespace {

using Args = PyObject* const*;

// Builders of the shape f(a, b) -> Expr with two Expr operands.
template <tav::Expr (*Make)(tav::ExprPtr, tav::ExprPtr)>
PyObject* two_operands(Signature<2>& sig, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The argument checks and the node's construction all run inside guarded, because the helpers
  // report failure by throwing and an exception must not cross into the C code that called the
  // builder.
  return guarded([&] {
    auto [a, b] = bind(sig, args, nargsf, kwnames);
    // Operands are converted left to right, so when both are wrong the error names a.
    tav::ExprPtr left = expr_arg("a", a);
    tav::ExprPtr right = expr_arg("b", b);
    // The lambda moves the local links into the new node, so left and right must not be used after
    // this call.
    return new_expr([&] { return Make(std::move(left), std::move(right)); });
  });
}

// The Signature holds the name and the parameter names that bind works with; those names should
// match the ones passed to the conversions and the docstring in expr_builders.
Signature<1> literal_sig{"Expr.literal()", {"value"}};
PyObject* expr_literal(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [value] = bind(literal_sig, args, nargsf, kwnames);
    // The conversion can run Python code or fail, so it finishes before new_expr is called;
    // convert_arg ties a failure to the parameter.
    tav::Value v = convert_arg("value", [&] { return value_from_python(value); });
    return new_expr([&] { return tav::Expr::literal(std::move(v)); });
  });
}

Signature<1> ident_sig{"Expr.ident()", {"id"}};
PyObject* expr_ident(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [id] = bind(ident_sig, args, nargsf, kwnames);
    tav::Identifier name = ident_arg("id", id);
    return new_expr([&] { return tav::Expr::ident(std::move(name)); });
  });
}

// The operator text, checked only after every argument has been converted.
std::string_view operator_text(PyObject* o) {
  // Subclasses of str are accepted here, unlike in plain_value, which tests for the exact type.
  if (!PyUnicode_Check(o)) raise_mismatch(o, "PyString");
  // For ASCII the character count equals the byte count, so "+" gives a view of length 1 with no
  // encoding step that could fail.
  if (PyUnicode_IS_COMPACT_ASCII(o)) {  // its UTF-8 is its own data
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
  }
  // The UTF-8 form is cached in the str, so the view is valid only while o lives. A lone surrogate
  // cannot be encoded: null comes back with the Python error already set. The explicit length
  // keeps an embedded NUL, so "+\0" has length 2 and does not match "+".
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(o, &n);
  if (u == nullptr) throw_python_error();
  return std::string_view(u, static_cast<std::size_t>(n));
}

Signature<3> binary_op_sig{"Expr.binary_op()", {"a", "o", "b"}};
PyObject* expr_binary_op(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [a, o, b] = bind(binary_op_sig, args, nargsf, kwnames);
    tav::ExprPtr left = expr_arg("a", a);
    // Only the type and encoding of o are checked here. With o = "%" and b = 3, the TypeError for
    // b is raised before the unknown operator is noticed.
    std::string_view text = convert_arg("o", [&] { return operator_text(o); });
    tav::ExprPtr right = expr_arg("b", b);
    tav::BinaryOperator op;
    // The whole text must match: "", " +" and "**" all reach the last branch, which throws, so op
    // is never read unset.
    if (text == "+") {
      op = tav::BinaryOperator::Add;
    } else if (text == "-") {
      op = tav::BinaryOperator::Sub;
    } else if (text == "*") {
      op = tav::BinaryOperator::Mul;
    } else if (text == "/") {
      op = tav::BinaryOperator::Div;
    } else {
      PyErr_SetString(PyExc_ValueError, msg::kBadOperator);
      throw_python_error();
    }
    return new_expr([&] { return tav::Expr::binary_op(std::move(left), op, std::move(right)); });
  });
}

Signature<2> equals_sig{"Expr.equals()", {"a", "b"}};
PyObject* expr_equals(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The core function is a template argument, so each two-operand builder differs only in that
  // function and its signature.
  return two_operands<tav::Expr::equals>(equals_sig, args, nargsf, kwnames);
}

Signature<1> not_sig{"Expr.not_()", {"item"}};
PyObject* expr_not(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [item] = bind(not_sig, args, nargsf, kwnames);
    tav::ExprPtr operand = expr_arg("item", item);
    return new_expr([&] { return tav::Expr::not_(std::move(operand)); });
  });
}

Signature<2> greater_sig{"Expr.greater_than()", {"a", "b"}};
PyObject* expr_greater_than(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return two_operands<tav::Expr::greater_than>(greater_sig, args, nargsf, kwnames);
}

Signature<2> less_sig{"Expr.less_than()", {"a", "b"}};
PyObject* expr_less_than(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return two_operands<tav::Expr::less_than>(less_sig, args, nargsf, kwnames);
}

Signature<2> call_sig{"Expr.call()", {"ident", "args"}};
PyObject* expr_call(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [ident, arg] = bind(call_sig, args, nargsf, kwnames);
    tav::Identifier id = ident_arg("ident", ident);
    // The Python parameter args is one Expr, not a sequence; a list here raises the TypeError from
    // expr_arg. The local is called arg because args is already the C argument array.
    tav::ExprPtr argument = expr_arg("args", arg);
    return new_expr([&] { return tav::Expr::call(std::move(id), std::move(argument)); });
  });
}

Signature<1> vector_sig{"Expr.vector()", {"items"}};
PyObject* expr_vector(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [items] = bind(vector_sig, args, nargsf, kwnames);
    // The list holds links to the items' nodes, so changing the Python list afterwards does not
    // alter the vector.
    tav::ExprList list = convert_arg("items", [&] { return expr_list_from_python(items); });
    return new_expr([&] { return tav::Expr::vector(std::move(list)); });
  });
}

// The builders are added to the class as static methods by
// add_static_builders (classes.cpp), each wrapping a function whose flags are
// exactly fast call with keywords: CPython's specialised call path takes such
// a function, and not one flagged static.
#define TAV_BUILDER(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), \
   METH_FASTCALL | METH_KEYWORDS, doc}

}  // namespace

// CPython reads the text before "--" as the signature shown by introspection. The null entry ends
// the table.
PyMethodDef expr_builders[] = {
    TAV_BUILDER("literal", expr_literal, "literal(value)\n--\n\n"),
    TAV_BUILDER("ident", expr_ident, "ident(id)\n--\n\n"),
    TAV_BUILDER("binary_op", expr_binary_op, "binary_op(a, o, b)\n--\n\n"),
    TAV_BUILDER("equals", expr_equals, "equals(a, b)\n--\n\n"),
    TAV_BUILDER("not_", expr_not, "not_(item)\n--\n\n"),
    TAV_BUILDER("greater_than", expr_greater_than, "greater_than(a, b)\n--\n\n"),
    TAV_BUILDER("less_than", expr_less_than, "less_than(a, b)\n--\n\n"),
    TAV_BUILDER("call", expr_call, "call(ident, args)\n--\n\n"),
    TAV_BUILDER("vector", expr_vector, "vector(items)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef TAV_BUILDER

namespace {

// The node is a C++ shared pointer inside a Python object, so plain freeing of the memory would
// leave its link unreleased.
void expr_dealloc(PyObject* self) { release_node_object<ExprObject>(self); }

// Without its own tp_new the class would inherit object's, and Expr() could yield an instance
// whose node no builder had set.
PyType_Slot expr_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(expr_dealloc)},
    {0, nullptr},
};

}  // namespace

// Py_TPFLAGS_BASETYPE is absent, so Python code cannot subclass Expr, and the exact type test in
// expr_arg accepts every instance.
PyType_Spec expr_spec = {"builtins.Expr", sizeof(ExprObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                         expr_slots};

}  // namespace tavexec

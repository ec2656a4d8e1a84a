// statement.cpp: the Python class Statement: its builders (static methods
// that make statements), method table, type definition and dealloc slot.
#include "binder.h"
#include "boundary.h"
#include "convert.h"
#include "expr.h"
#include "pyfn.h"
#include "statement.h"

namespace tavexec {
namespace {

using Args = PyObject* const*;

Signature<2> let_sig{"Statement.let()", {"ident", "pxpr"}};
PyObject* statement_let(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [ident, pxpr] = bind(let_sig, args, nargsf, kwnames);
    tav::Identifier id = ident_arg("ident", ident);
    tav::ExprPtr value = expr_arg("pxpr", pxpr);
    return new_statement([&] { return tav::Statement::let(std::move(id), std::move(value)); });
  });
}

Signature<3> if_sig{"Statement.if_()", {"pxpr", "then", "otherwise"}};
PyObject* statement_if(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [pxpr, then, otherwise] = bind(if_sig, args, nargsf, kwnames);
    tav::ExprPtr condition = expr_arg("pxpr", pxpr);
    tav::StatementList a = convert_arg("then", [&] { return statement_list_from_python(then); });
    tav::StatementList b =
        convert_arg("otherwise", [&] { return statement_list_from_python(otherwise); });
    return new_statement(
        [&] { return tav::Statement::if_(std::move(condition), std::move(a), std::move(b)); });
  });
}

Signature<2> fn_sig{"Statement.fn()", {"ident", "item"}};
PyObject* statement_fn(PyObject*, Args args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&] {
    auto [ident, item] = bind(fn_sig, args, nargsf, kwnames);
    tav::Identifier id = ident_arg("ident", ident);
    auto fn = convert_arg("item", [&] { return function_from_python(item); });
    return new_statement([&] { return tav::Statement::fn(std::move(id), std::move(fn)); });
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

PyMethodDef statement_builders[] = {
    TAV_BUILDER("let", statement_let, "let(ident, pxpr)\n--\n\n"),
    TAV_BUILDER("if_", statement_if, "if_(pxpr, then, otherwise)\n--\n\n"),
    TAV_BUILDER("fn", statement_fn, "fn(ident, item)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef TAV_BUILDER

namespace {

void statement_dealloc(PyObject* self) { release_node_object<StatementObject>(self); }

PyType_Slot statement_slots[] = {
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_new, reinterpret_cast<void*>(refuse_construction)},
    {Py_tp_dealloc, reinterpret_cast<void*>(statement_dealloc)},
    {0, nullptr},
};

}  // namespace

PyType_Spec statement_spec = {"builtins.Statement", sizeof(StatementObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, statement_slots};
}  // namespace tavexec

// objects.h: the Python classes Expr, Statement and Tav (instance layouts and
// type objects), and the conversions of arguments into core trees and identifiers.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "blocks.h"
#include "bridge.h"
#include "gil.h"
#include "pyref.h"
#include "tav/machine.h"
#include "tav/tree.h"

namespace tavexec {

// Objects hold their nodes through shared pointers: nodes are immutable, so a
// builder links the nodes of its operands instead of copying them.
struct ExprObject {
  PyObject_HEAD
  tav::ExprPtr node;
};

struct StatementObject {
  PyObject_HEAD
  tav::StatementPtr node;
};

struct NameToEntry;  // interp.cpp: where `get` last found its names

struct TavObject {
  PyObject_HEAD
  tav::Machine machine;
  NameToEntry* names;  // made on the first `get`
};

enum class ClassId { Tav, Statement, Expr };

namespace detail {
// The type objects, each set once, when first needed (module.cpp).
extern std::atomic<PyObject*> g_class_types[3];
PyTypeObject* make_class_type(ClassId id);
}  // namespace detail

// The type object of a class, created on first need; throws PyErrorSet with
// the RuntimeError "An error occurred while initializing class ..." on failure.
inline PyTypeObject* class_type(ClassId id) {
  if (PyObject* t = detail::g_class_types[static_cast<int>(id)].load(std::memory_order_acquire)) {
    return reinterpret_cast<PyTypeObject*>(t);
  }
  return detail::make_class_type(id);
}

// `obj` as an instance of class `id`, or the TypeError "'T' object cannot be
// converted to '<kind>'" (raised as PyErrorSet).
template <class Object>
const Object* as_instance(PyObject* obj, ClassId id, const char* kind) {
  PyTypeObject* tp = class_type(id);
  if (!Py_IS_TYPE(obj, tp) && !PyType_IsSubtype(Py_TYPE(obj), tp)) [[unlikely]] {
    raise_mismatch(obj, kind);
  }
  return reinterpret_cast<const Object*>(obj);
}

// Slots and method tables, defined beside each class's code. The classes are
// immutable and cannot be subclassed: no Python code can replace a
// constructor, so every instance has its native part built.
extern PyType_Spec tav_spec;
extern PyType_Spec statement_spec;
extern PyType_Spec expr_spec;

// Conversions of arguments (each throws PyErrorSet with a TypeError). Trees
// come back as shared links to the objects' immutable nodes.
inline tav::ExprPtr expr_from_python(PyObject* obj) {
  return as_instance<ExprObject>(obj, ClassId::Expr, "Expr")->node;
}
inline tav::StatementPtr statement_from_python(PyObject* obj) {
  return as_instance<StatementObject>(obj, ClassId::Statement, "Statement")->node;
}
tav::ExprList expr_list_from_python(PyObject* obj);
tav::StatementList statement_list_from_python(PyObject* obj);
tav::Identifier identifier_from_python(PyObject* obj);
// A view of an exact int (0 to 2**64-1) or exact str (strict UTF-8) that
// borrows from `obj`; empty, with no error set, for anything else.
std::optional<tav::IdentifierView> identifier_view(PyObject* obj) noexcept;

// A new Python object of class `id` holding the node `make()` builds, made
// in the node's block.
template <class Object, class Make>
PyObject* new_node_object(ClassId id, Make&& make) {
  using Node = std::remove_cvref_t<decltype(make())>;
  using Block = NodeBlock<Object, Node>;
  PyTypeObject* tp = class_type(id);
  auto block = std::allocate_shared<Block>(BlockAllocator<Block>(), make);
  const Node* node = &block->node;
  Object* obj = new (block->object) Object;
  obj->node = std::shared_ptr<const Node>(std::move(block), node);
  return PyObject_Init(reinterpret_cast<PyObject*>(obj), tp);
}

template <class Make>
PyObject* new_expr(Make&& make) {
  return new_node_object<ExprObject>(ClassId::Expr, make);
}
template <class Make>
PyObject* new_statement(Make&& make) {
  return new_node_object<StatementObject>(ClassId::Statement, make);
}

// The body of the destructor slot of an instance made by tp_alloc (a Tav):
// destroys the held core value, then returns the memory and the instance's
// reference to its heap type.
template <class Object, class Field>
void destroy_instance(PyObject* self, Field Object::*member) {
  EntryScope entry;
  PyTypeObject* tp = Py_TYPE(self);
  std::destroy_at(&(reinterpret_cast<Object*>(self)->*member));
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The constructor installed on Expr and Statement: always refuses.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace tavexec

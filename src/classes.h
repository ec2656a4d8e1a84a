// classes.h: the module's Python classes as a set: their identities,
// their type objects (created on first need), the instance check every
// conversion of an argument makes, and what the classes share (the refusing
// constructor, the destructor body of an instance made by tp_alloc). Each
// class lives in its own file: expr.cpp, statement.cpp, interp.cpp and
// prepared.cpp.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

#include "convert.h"
#include "gil.h"

namespace tavexec {

// The first three are the module's names; Prepared is reached through Tav.prepare.
enum class ClassId { Tav, Statement, Expr, Prepared };

namespace detail {
// The type objects, each set once, when first needed (classes.cpp).
extern std::atomic<PyObject*> g_class_types[4];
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

// The name under which class `id` is added to the module.
const char* class_name(ClassId id) noexcept;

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

// The type definitions, beside each class's code. The classes are
// immutable and cannot be subclassed: no Python code can replace a
// constructor, so every instance has its native part built.
extern PyType_Spec tav_spec;
extern PyType_Spec statement_spec;
extern PyType_Spec expr_spec;
extern PyType_Spec prepared_spec;
// The builders of Expr and Statement (expr.cpp, statement.cpp), added to their
// classes as static methods when the classes are made.
extern PyMethodDef expr_builders[];
extern PyMethodDef statement_builders[];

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

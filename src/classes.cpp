// classes.cpp: the type objects of Tav, Statement, Expr and Prepared, created on first
// need, and the constructor that refuses to build an Expr or a Statement.
#include "classes.h"

#include <iterator>

#include "boundary.h"
#include "messages.h"

namespace tavexec {
namespace {

struct ClassInfo {
  const char* name;
  PyType_Spec* definition;
  PyMethodDef* builders;  // static methods added after the class is made, or null
};

const ClassInfo g_classes[] = {
    {"Tav", &tav_spec, nullptr},
    {"Statement", &statement_spec, statement_builders},
    {"Expr", &expr_spec, expr_builders},
    {"Prepared", &prepared_spec, nullptr},
};

// Adds each builder to the class's dictionary as a staticmethod wrapping a
// function with no receiver: `__self__` is None, and the function's flags
// are those CPython's specialised calls require (a method table entry
// flagged static would get other flags). Returns false with the error set.
bool add_static_builders(PyObject* type, PyMethodDef* builders) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type)->tp_dict;
  for (PyMethodDef* def = builders; def->ml_name != nullptr; ++def) {
    Ref function = Ref::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    Ref method = function ? Ref::steal(PyStaticMethod_New(function.get())) : Ref();
    if (!method || PyDict_SetItemString(dict, def->ml_name, method.get()) < 0) return false;
  }
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return true;
}
static_assert(std::size(g_classes) == std::size(detail::g_class_types));

}  // namespace

std::atomic<PyObject*> detail::g_class_types[4];

const char* class_name(ClassId id) noexcept { return g_classes[static_cast<int>(id)].name; }

PyTypeObject* detail::make_class_type(ClassId id) {
  std::atomic<PyObject*>& cell = g_class_types[static_cast<int>(id)];
  if (PyObject* t = cell.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(t);
  const ClassInfo& info = g_classes[static_cast<int>(id)];
  PyObject* made = PyType_FromSpec(info.definition);
  if (made != nullptr && info.builders != nullptr && !add_static_builders(made, info.builders)) {
    Py_CLEAR(made);
  }
  if (made == nullptr) {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    PyErr_Format(PyExc_RuntimeError, "%s%s", msg::kClassInitFailed, info.name);
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    throw_python_error();
  }
  return reinterpret_cast<PyTypeObject*>(store_once(cell, made));
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s<unknown>", msg::kNoConstructor);
    } else {
      PyErr_Format(PyExc_TypeError, "%s%U", msg::kNoConstructor, name.get());
    }
    return nullptr;
  });
}

}  // namespace tavexec

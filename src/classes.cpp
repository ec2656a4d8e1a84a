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
  PyType_Spec* spec;
};

const ClassInfo g_classes[] = {
    {"Tav", &tav_spec},
    {"Statement", &statement_spec},
    {"Expr", &expr_spec},
    {"Prepared", &prepared_spec},
};
static_assert(std::size(g_classes) == std::size(detail::g_class_types));

}  // namespace

std::atomic<PyObject*> detail::g_class_types[4];

const char* class_name(ClassId id) noexcept { return g_classes[static_cast<int>(id)].name; }

PyTypeObject* detail::make_class_type(ClassId id) {
  std::atomic<PyObject*>& cell = g_class_types[static_cast<int>(id)];
  if (PyObject* t = cell.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(t);
  const ClassInfo& info = g_classes[static_cast<int>(id)];
  PyObject* made = PyType_FromSpec(info.spec);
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

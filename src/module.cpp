// module.cpp: the module's entry point PyInit_tavexec, the one-interpreter rule,
// and the module's names.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include "boundary.h"
#include "messages.h"
#include "classes.h"
#include "report.h"
#include "tav/stack_guard.h"

namespace tavexec {
namespace {

std::atomic<std::int64_t> g_interpreter{-1};  // the interpreter that first imported us
std::atomic<PyObject*> g_module{nullptr};

void add_class(PyObject* module, ClassId id) {
  PyTypeObject* type = class_type(id);
  const char* name = class_name(id);
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_python_error();
  }
  Ref text = checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), text.get()) < 0) throw_python_error();
  if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    throw_python_error();
  }
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tavexec", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, msg::kNoExceptionSet);
    throw_python_error();
  }
  std::int64_t recorded = -1;
  if (!g_interpreter.compare_exchange_strong(recorded, id) && recorded != id) {
    PyErr_SetString(PyExc_ImportError, msg::kSubinterpreters);
    throw_python_error();
  }
  if (PyObject* m = g_module.load(std::memory_order_acquire)) return Py_NewRef(m);
  // The C++ runtime's per-thread exception state is allocated on its first use
  // in a thread; without memory left at that point the process would end
  // instead of raising MemoryError. Touch it now, while memory is plentiful,
  // for the importing thread.
  // (The call is declared pure: the volatile store keeps it.)
  [[maybe_unused]] volatile int touched = std::uncaught_exceptions();
  if (ensure_fault_exception_type() == nullptr) throw_python_error();
  install_report_sink();
  tav::set_poll_hook(&check_pending_signals);

  Ref module = checked(PyModule_Create2(&g_module_def, 1013));
  add_class(module.get(), ClassId::Tav);
  add_class(module.get(), ClassId::Statement);
  add_class(module.get(), ClassId::Expr);
  return Py_NewRef(store_once(g_module, module.release()));
}

}  // namespace

}  // namespace tavexec

PyMODINIT_FUNC PyInit_tavexec() {
  return tavexec::guarded([] { return tavexec::init_module(); });
}

// pyfn.cpp: calling Python functions from Tav code.
#include "pyfn.h"

#include <cxxabi.h>

#include <cstdio>

#include "boundary.h"
#include "bridge.h"
#include "gil.h"
#include "messages.h"

namespace tavexec {

PyTavFn::~PyTavFn() { release_ref(f_); }

std::unique_ptr<tav::TavFn> PyTavFn::duplicate() const {
  GilAcquire lock;
  return std::make_unique<PyTavFn>(Ref::borrow(f_));
}

void PyTavFn::format_debug(std::string& out) const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "(%p)", static_cast<void*>(f_));
  out += "PyTavFn { f: ";
  out += msg::kFunctionHandle;
  out += buf;
  out += " }";
}

tav::Value PyTavFn::invoke(tav::SharedValue argument) {
  Ref failure;            // the extraction error of the result, if any
  tav::Value result;
  {
    GilAcquire lock;
    Ref arg;
    try {
      arg = value_to_python(*argument);
    } catch (const PyErrorSet&) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;  // stays a MemoryError
      Ref error = fetch_error_or_system();
      fault_with_error(msg::kUnwrappedFailure, error.get());
    }
    argument.reset();
    PyObject* stack[2] = {nullptr, arg.get()};
    Ref returned;
    try {
      returned = Ref::steal(
          PyObject_Vectorcall(f_, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } catch (const abi::__forced_unwind&) {
      // The host ends this thread (see boundary.h) and no longer holds the
      // interpreter lock for it: the argument is left alive, not released.
      static_cast<void>(arg.release());
      throw;
    }
    arg = Ref();
    if (!returned) {
      Ref error = fetch_error_or_system();  // resumes a FaultException
      fault_with_error(msg::kCallFailed, error.get());
    }
    try {
      result = value_from_python(returned.get());
    } catch (const PyErrorSet&) {
      if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw;  // stays a MemoryError
      failure = fetch_error_or_system();
    }
  }
  if (failure) fault_with_error(msg::kLockedCallFailed, failure.get());
  return result;
}

std::unique_ptr<tav::TavFn> function_from_python(PyObject* obj) {
  if (!PyFunction_Check(obj)) raise_mismatch(obj, "PyFunction");
  return std::make_unique<PyTavFn>(Ref::borrow(obj));
}

}  // namespace tavexec

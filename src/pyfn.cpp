// pyfn.cpp: calling Python functions from Tav code.
#include "pyfn.h"

#include <algorithm>
#include <cstdio>

#include "boundary.h"
#include "convert.h"
#include "gil.h"
#include "messages.h"
#include "tav/stack_guard.h"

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

namespace {

// CPython limits nested native calls by count, not by bytes: its default of
// 10,000 levels assumes the default 8 MiB stack, about this much per level.
constexpr std::size_t kHostStackPerLevel = 8 * 1024 * 1024 / 10'000;

// At most this share of a thread's stack is demanded before a call into
// Python: a thread with a small stack still runs callbacks a few levels deep.
constexpr std::size_t kHostStackShare = 4;

// The native stack a call into Python may use within the host's own limits:
// its remaining levels, or a quarter of the thread's stack when that is
// smaller (on such a stack Python's own limit is not safe even at its start).
std::size_t python_call_stack() noexcept {
  const int levels = PyThreadState_GetUnchecked()->c_recursion_remaining;  // the lock is held
  const std::size_t bytes = levels > 0 ? static_cast<std::size_t>(levels) * kHostStackPerLevel : 0;
  // A thread's stack keeps its size: its share is found once.
  [[gnu::tls_model("initial-exec")]] static thread_local std::size_t share = 0;
  if (share == 0) share = tav::stack_size() / kHostStackShare;
  return std::min(bytes, share);
}

// Whether the pending error of a conversion around a call ends the run as
// itself instead of becoming a fault: a MemoryError or an interruption.
bool ends_the_call() noexcept {
  PyObject* exc = PyErr_Occurred();
  return exc != nullptr &&
         (PyErr_GivenExceptionMatches(exc, PyExc_MemoryError) || ends_as_itself(exc));
}

}  // namespace

tav::Value PyTavFn::invoke(tav::SharedValue argument) {
  Ref failure;            // the extraction error of the result, if any
  tav::Value result;
  {
    GilAcquire lock;
    // A callback starts only with the stack Python may use, else the run
    // faults here as any too deep structure does.
    if (!tav::stack_has_room(python_call_stack())) tav::StackGuard::fail();
    // Errors are taken after the handlers: describing one runs Python code.
    Ref arg;
    try {
      arg = value_to_python(*argument);
    } catch (const PyErrorSet&) {
    }
    if (!arg) {
      if (ends_the_call()) throw_python_error();
      Ref error = fetch_error_or_system();
      fault_with_error(msg::kUnwrappedFailure, error.get());
    }
    argument.reset();
    PyObject* stack[2] = {nullptr, arg.get()};
    Ref returned;
    try {
      returned = Ref::steal(
          PyObject_Vectorcall(f_, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } TAV_ON_FORCED_UNWIND(
      // The host ends this thread (see boundary.h) and no longer holds the
      // interpreter lock for it: the argument is left alive, not released.
      static_cast<void>(arg.release());)
    arg = Ref();
    if (!returned) {
      if (PyObject* raised = PyErr_Occurred(); raised != nullptr && ends_as_itself(raised)) {
        ++detail::t_interrupted_calls;
      }
      Ref error = fetch_error_or_system();  // resumes a FaultException
      fault_with_error(msg::kCallFailed, error.get());
    }
    bool converted = false;
    try {
      result = value_from_python(returned.get());
      converted = true;
    } catch (const PyErrorSet&) {
    }
    if (!converted) {
      if (ends_the_call()) throw_python_error();
      failure = fetch_error_or_system();
    }
  }
  if (failure) fault_with_error(msg::kLockedCallFailed, failure.get());
  return result;
}

constinit thread_local std::uint64_t detail::t_interrupted_calls = 0;

std::unique_ptr<tav::TavFn> function_from_python(PyObject* obj) {
  if (!PyFunction_Check(obj)) raise_mismatch(obj, "PyFunction");
  return std::make_unique<PyTavFn>(Ref::borrow(obj));
}

}  // namespace tavexec

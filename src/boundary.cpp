// boundary.cpp: FaultException, fault conversion, error fetching and resuming.
#include "boundary.h"

#include <atomic>
#include <string_view>

#include "messages.h"
#include "report.h"

namespace tavexec {
namespace {

std::atomic<PyObject*> g_fault_type{nullptr};

std::string str_or(PyObject* o, const char* fallback) {
  Ref s = Ref::steal(PyObject_Str(o));
  if (s) {
    Py_ssize_t n = 0;
    if (const char* u = PyUnicode_AsUTF8AndSize(s.get(), &n)) return std::string(u, n);
  }
  PyErr_Clear();
  return fallback;
}

// Writes the pending error with its traceback to sys.stderr and clears it.
// Unlike PyErr_Print it does not treat the error as uncaught: no
// sys.excepthook runs and a SystemExit does not end the process.
void display_error() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (exc && reports_on()) PyErr_DisplayException(exc.get());
}

[[noreturn]] void resume_from_python(Ref exc) {
  std::string message = str_or(exc.get(), msg::kUnwrappedFault);
  if (reports_on()) {
    write_report_text(msg::kResumeReport);
    // Displayed, not printed as uncaught: no sys.excepthook, no exit.
    PyErr_DisplayException(exc.get());
  }
  tav::resume_fault(std::move(message));
}

}  // namespace

PyObject* ensure_fault_exception_type() noexcept {
  if (PyObject* t = g_fault_type.load(std::memory_order_acquire)) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(msg::kFaultQualifiedName, msg::kFaultDoc,
                                             PyExc_BaseException, nullptr);
  if (made == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!g_fault_type.compare_exchange_strong(expected, made)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

PyObject* fault_exception_type() {
  if (PyObject* t = ensure_fault_exception_type()) return t;
  display_error();
  tav::raise_fault(msg::kFaultTypeFailed);
}

void set_fault_exception(const std::string& message) {
  PyObject* type = fault_exception_type();
  // No copy of the message: it may be as large as the memory left.
  const std::string_view text =
      message.empty() ? std::string_view(msg::kGenericFault) : std::string_view(message);
  Ref arg = Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!arg) return;  // the host's error (a MemoryError) stays set
  Ref exc = Ref::steal(PyObject_CallOneArg(type, arg.get()));
  if (!exc) return;
  PyErr_SetRaisedException(exc.release());
}

void check_pending_signals() {
  // Walks run with the interpreter lock held; a walk without it (none in the
  // module) must not touch Python.
  if (PyGILState_Check() && PyErr_CheckSignals() < 0) throw PendingSignal();
}

void abort_escaped_fault() noexcept {
  std::fputs(msg::kEscapedGuard, stderr);
  std::fflush(stderr);
  std::abort();
}

Ref fetch_error() {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return exc;
  // Until the class exists no instance of it can have been raised.
  PyObject* type = g_fault_type.load(std::memory_order_acquire);
  if (type != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(exc.get())) == type) {
    resume_from_python(std::move(exc));
  }
  return exc;
}

Ref fetch_error_or_system() {
  Ref exc = fetch_error();
  if (exc) return exc;
  PyErr_SetString(PyExc_SystemError, msg::kNoExceptionSet);
  return Ref::steal(PyErr_GetRaisedException());
}

void api_call_failed() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_python_error();
  display_error();
  tav::raise_fault(msg::kApiCallFailed);
}

}  // namespace tavexec

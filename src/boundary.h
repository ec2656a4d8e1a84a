// boundary.h: errors in both directions. Every entry point Python calls runs
// its body through `guarded`, which turns every C++ failure into a Python
// exception; and a Python error met inside a run becomes a fault: fetched
// (a FaultException that crossed Python code resumes as the fault it carries)
// and described in the fault's text.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <type_traits>

#include "gil.h"
#include "pyref.h"
#include "tav/fault.h"

namespace tavexec {

// Thrown by the check of pending signals that long walks of the core run: a
// signal handler raised (KeyboardInterrupt, say), and the error is set. Not a
// PyErrorSet, so that no conversion takes it for a failed alternative.
struct PendingSignal final : std::exception {
  const char* what() const noexcept override { return "Python signal handler raised"; }
};

// The core's poll hook: runs pending signal handlers; throws PendingSignal
// when one raised.
void check_pending_signals();

// Sets FaultException(message) as the current Python exception.
void set_fault_exception(const std::string& message);
// The FaultException class, created once per process: the module's
// initialisation creates it, so that converting a fault never has to create
// it at a depth where the host can no longer (at the recursion limit).
// ensure_... returns nullptr with the host's error set on failure;
// fault_exception_type faults instead.
PyObject* ensure_fault_exception_type() noexcept;
PyObject* fault_exception_type();
// Whether `exc` is a FaultException (exactly that class).
bool is_fault_exception(PyObject* exc) noexcept;
// Whether `exc` (an exception or its class, as PyErr_Occurred gives it) ends
// the call as itself wherever Python code the module runs
// raises it (KeyboardInterrupt, SystemExit, GeneratorExit): it is neither an
// Exception nor a fault, so it is never taken for one failure among others.
bool ends_as_itself(PyObject* exc) noexcept;

[[noreturn]] void abort_escaped_fault() noexcept;

// The one conversion of each kind of failure into a Python error, run at the
// entry point once the failure's handler has ended: a fault is reported (its
// report was kept for this moment, see report.h) and becomes FaultException,
// as does a FaultException raised by Python code the entry ran; a Python
// error set and a pending signal's exception stay as they are; a
// KeyboardInterrupt or SystemExit raised while reporting ends the call
// instead. No Python code runs inside a handler: CPython may end the thread
// in any call into Python with a forced unwind, and a forced unwind caught
// while another exception is being handled terminates the process.
//
// Nothing on the way from an entry point to CPython is noexcept, the report
// path included, and every catch-all lets a forced unwind pass: CPython
// ends a thread that wants the interpreter lock during finalization with
// pthread_exit, whose unwind must reach the thread's start (swallowing it
// leaves the thread running with no thread state; a noexcept frame in its way
// terminates the process).
void set_error_for(std::exception_ptr failure);

// Inside a catch-all: true when what was caught is no exception of this C++
// runtime, which is how both runtimes see a forced unwind (GNU's gives it the
// type abi::__forced_unwind, libc++ none); another language's exception is
// alike, and equally must be rethrown untouched, for it cannot become a
// Python error either.
inline bool unwinding_forced() noexcept { return !std::current_exception(); }

// A handler that runs its statements for a forced unwind only, then rethrows;
// other exceptions pass on as they are. Under GNU's runtime it catches the
// unwind's own type, so that other exceptions are not caught and rethrown.
#if defined(__GLIBCXX__)
#define TAV_ON_FORCED_UNWIND(...)          \
  catch (const abi::__forced_unwind&) {    \
    __VA_ARGS__                            \
    throw;                                 \
  }
#else
#define TAV_ON_FORCED_UNWIND(...)                          \
  catch (...) {                                            \
    if (::tavexec::unwinding_forced()) {                   \
      __VA_ARGS__                                          \
    }                                                      \
    throw;                                                 \
  }
#endif

// Runs `body` as an entry point from Python; returns the failure marker of
// its return type (null or -1) with the error set when it fails.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  using R = decltype(body());
  EntryScope entry;
  std::exception_ptr failure;
  try {
    return body();
  } catch (...) {
    failure = std::current_exception();
    if (!failure) throw;  // a forced unwind (see unwinding_forced)
  }
  set_error_for(std::move(failure));
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// Takes and clears the pending Python error. A FaultException (exactly that
// class) is resumed as a fault instead. Returns an empty Ref when none is set.
Ref fetch_error();
// As fetch_error, with a SystemError in place of a missing error.
Ref fetch_error_or_system();

// The debug form of a Python error: PythonError { type: ..., value: ..., traceback: ... }.
std::string python_error_debug(PyObject* exc);

// The fault "<prefix>: " + the debug form of a Python error.
[[noreturn]] void fault_with_error(const char* prefix, PyObject* exc);

// The host failed to create an object: a MemoryError propagates as itself;
// anything else is printed and becomes the fault "Python API call failed".
[[noreturn]] void api_call_failed();

}  // namespace tavexec

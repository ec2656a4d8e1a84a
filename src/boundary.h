// boundary.h: the fault boundary. Every entry point Python calls runs its body
// through `guarded`, which turns every C++ failure into a Python exception;
// and the fetching of Python errors, which resumes a fault that crossed Python.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "gil.h"
#include "pyref.h"
#include "tav/fault.h"

namespace tavexec {

Ref fetch_error();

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

[[noreturn]] void abort_escaped_fault() noexcept;

// The one conversion of each kind of failure into a Python error; returns the
// failure marker of the entry point's return type.
//
// Nothing on the way from an entry point to CPython is noexcept, and every
// catch-all lets abi::__forced_unwind pass: CPython ends a thread that wants
// the interpreter lock during finalization with pthread_exit, whose unwind
// must reach the thread's start (swallowing it leaves the thread running with
// no thread state; a noexcept frame in its way terminates the process).
template <class R>
R fail_with_current_exception() {
  try {
    try {
      throw;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (const PyErrorSet&) {
      // A FaultException raised by Python code this entry ran (an iterator,
      // an __index__ method) is resumed like one met by any other fetch.
      PyErr_SetRaisedException(fetch_error().release());
    }
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const PyErrorSet&) {
  } catch (const PendingSignal&) {
  } catch (const tav::Fault& f) {
    try {
      set_fault_exception(f.message());
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      abort_escaped_fault();
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "tavexec: unexpected native exception");
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "tavexec: failure without error");
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

// Runs `body` as an entry point from Python.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  using R = decltype(body());
  EntryScope entry;
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return fail_with_current_exception<R>();
  }
}

// Takes and clears the pending Python error. A FaultException (exactly that
// class) is resumed as a fault instead. Returns an empty Ref when none is set.
Ref fetch_error();
// As fetch_error, with a SystemError in place of a missing error.
Ref fetch_error_or_system();

// The host failed to create an object: a MemoryError propagates as itself;
// anything else is printed and becomes the fault "Python API call failed".
[[noreturn]] void api_call_failed();

}  // namespace tavexec

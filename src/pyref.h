// pyref.h: Ref, the one owner of a strong Python reference; ErrorScope, which
// keeps the pending Python error across work in between; and PyErrorSet, the
// C++ exception that carries "a Python error is set" to the boundary.
#pragma once

#include <Python.h>

#include <atomic>
#include <exception>
#include <utility>

namespace tavexec {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept { return Ref(Py_XNewRef(o)); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    Ref tmp(std::move(o));
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// Stores `made` (a new reference) in `cell` unless another caller got there
// first; returns the object the cell holds (borrowed, as the cell keeps it).
inline PyObject* store_once(std::atomic<PyObject*>& cell, PyObject* made) noexcept {
  PyObject* expected = nullptr;
  if (cell.compare_exchange_strong(expected, made)) return made;
  Py_DECREF(made);
  return expected;
}

// Thrown when a Python exception is set and the entry point must fail with it.
struct PyErrorSet final : std::exception {
  const char* what() const noexcept override { return "Python error set"; }
};

[[noreturn]] inline void throw_python_error() { throw PyErrorSet(); }

// Returns `o` as a Ref, or throws PyErrorSet when the host call failed.
inline Ref checked(PyObject* o) {
  if (o == nullptr) throw_python_error();
  return Ref::steal(o);
}

// Saves the pending Python error, if any, and sets it again however the scope
// ends, so that work in between (a report, the description of another error)
// neither replaces nor clears it.
class ErrorScope {
 public:
  ErrorScope() noexcept : saved_(PyErr_GetRaisedException()) {}
  ~ErrorScope() {
    if (saved_ != nullptr) PyErr_SetRaisedException(saved_);
  }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
  // The error set now stands instead of the saved one, which is released.
  void replace() noexcept { Py_CLEAR(saved_); }
  // For a thread the host ends (see boundary.h): the saved error is left
  // alive, not released without the interpreter lock.
  void abandon() noexcept { saved_ = nullptr; }

 private:
  PyObject* saved_;
};

}  // namespace tavexec

// pyfn.h: PyTavFn, a Python function as a Tav function value.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "pyref.h"
#include "tav/value.h"

namespace tavexec {

class PyTavFn final : public tav::TavFn {
 public:
  explicit PyTavFn(Ref f) noexcept : f_(f.release()) {}
  ~PyTavFn() override;
  PyTavFn(const PyTavFn&) = delete;
  PyTavFn& operator=(const PyTavFn&) = delete;

  std::unique_ptr<tav::TavFn> duplicate() const override;
  void format_debug(std::string& out) const override;
  tav::Value invoke(tav::SharedValue argument) override;

  // The Python function, borrowed: for the garbage collector's traversal.
  PyObject* callable() const noexcept { return f_; }

 private:
  PyObject* f_;  // owned; released by the module's release rule
};

// How many calls into Python this thread has seen end with an interruption
// (an error that is no Exception: KeyboardInterrupt, SystemExit), each made
// into the run's fault. A batch that keeps faults as results compares it
// around a record: such a fault is the user's stop, not the record's.
namespace detail {
extern constinit __attribute__((tls_model("initial-exec"))) thread_local std::uint64_t
    t_interrupted_calls;
}  // namespace detail
inline std::uint64_t interrupted_calls() noexcept { return detail::t_interrupted_calls; }

// The `item` conversion of Statement.fn: exactly the host's function type.
std::unique_ptr<tav::TavFn> function_from_python(PyObject* obj);

}  // namespace tavexec
